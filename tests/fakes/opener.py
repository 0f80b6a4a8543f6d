#!/usr/bin/python3
"""Stands in for the system browser in tests: the core runs it with the
address to open as its only argument. It appends the address to the file named
by MORVANE_OPENER_LOG (when set) and then fetches it, as a browser showing the
page would, trusting the test CA in MORVANE_CA_FILE and following redirects
(also to a plain http address on this machine, as an OAuth redirect goes). It
writes the last page it was shown to the file named by MORVANE_OPENER_PAGE
(when set) and exits 0 once the page was fetched; MORVANE_OPENER_FAIL makes it
exit 3 without doing anything."""
import os
import ssl
import sys
import urllib.request


def main():
    if os.environ.get("MORVANE_OPENER_FAIL"):
        print("no browser here", file=sys.stderr)
        return 3
    url = sys.argv[1]
    log = os.environ.get("MORVANE_OPENER_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(url + "\n")
    context = ssl.create_default_context(cafile=os.environ.get("MORVANE_CA_FILE") or None)
    with urllib.request.urlopen(url, context=context, timeout=40) as answer:
        page = answer.read()
    shown = os.environ.get("MORVANE_OPENER_PAGE")
    if shown:
        with open(shown + ".tmp", "wb") as f:
            f.write(page)
        os.replace(shown + ".tmp", shown)
    return 0


if __name__ == "__main__":
    sys.exit(main())
