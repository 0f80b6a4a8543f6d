#!/usr/bin/env python3
"""The floor check refuses a public header that includes a private one of its
own folder, and passes the same tree once the header includes a public one."""
import os
import subprocess
import sys
import tempfile

NOTE = """\
| floor | folders | owns |
|---|---|---|
| core | `core/` | the ground |
| subsystems | `a/` | one subsystem |

| step | subsystem | public header | builds on |
|---|---|---|---|
| 1 | `a/` | `a/a.hpp`, `a/b.hpp` | — |
"""

FILES = {
    "core/c.hpp": "#pragma once\n",
    "a/b.hpp": "#pragma once\n",
    "a/detail.hpp": "#pragma once\n",
    "a/a.cpp": '#include "a/detail.hpp"\n',
}


def floors(root):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "floors.py")
    # An empty list of allowed statics: the tree holds none.
    allowed = os.path.join(root, "allowed.txt")
    open(allowed, "w", encoding="utf-8").close()
    return subprocess.run([sys.executable, script, root, allowed], capture_output=True, text=True)


def tree(root, public_includes):
    src = os.path.join(root, "src")
    for rel, text in {**FILES, "README.md": NOTE, "a/a.hpp": "#pragma once\n" + public_includes}.items():
        os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
        with open(os.path.join(src, rel), "w", encoding="utf-8") as f:
            f.write(text)


def main():
    cases = [
        ('#include "a/detail.hpp"\n', 1, "src/a/a.hpp:2: the public header includes a/detail.hpp, a private one"),
        ('#include "a/b.hpp"\n#include "core/c.hpp"\n', 0, "floors: 2 folders on 2 floors, 1 subsystems in order"),
    ]
    failed = 0
    for includes, code, text in cases:
        with tempfile.TemporaryDirectory() as root:
            tree(root, includes)
            r = floors(root)
            if r.returncode != code or text not in r.stdout:
                failed += 1
                print(f"with {includes!r}: expected exit {code} and {text!r}, got {r.returncode}:\n{r.stdout}{r.stderr}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
