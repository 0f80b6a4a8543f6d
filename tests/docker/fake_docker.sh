#!/bin/sh
# A stand-in for the docker client, copied into a test's folder and started
# from there. It appends its arguments to "args" (one a line, then "--end--"),
# then acts on the files beside it:
#   ps    prints ps.out, writes ps.err to standard error, exits with ps.exit
#         (0 when absent); with ps.hang it never ends. With ps.flood it prints
#         that many NUL bytes and exits 0, or without end when the file is
#         empty, after writing its process id to ps.pid and starting a helper
#         in its process group; with ps.flood.err as well it prints them to
#         standard error instead and exits 1.
#   exec  writes its process id to exec.pid and becomes /bin/sh, unless
#         exec.err exists: then it prints that to standard error and exits 1.
here=$(dirname "$0")
{
  for a in "$@"; do printf '%s\n' "$a"; done
  printf '%s\n' '--end--'
} >>"$here/args"
if [ "$1" = "-H" ]; then shift 2; fi
case "$1" in
  ps)
    [ -f "$here/ps.hang" ] && exec sleep 600
    if [ -f "$here/ps.flood" ]; then
      n=$(cat "$here/ps.flood")
      if [ -f "$here/ps.flood.err" ]; then head -c "$n" /dev/zero >&2; exit 1; fi
      echo $$ >"$here/ps.pid"
      sleep 600 >/dev/null 2>&1 &
      if [ -n "$n" ]; then head -c "$n" /dev/zero; exit 0; fi
      exec cat /dev/zero
    fi
    [ -f "$here/ps.err" ] && cat "$here/ps.err" >&2
    [ -f "$here/ps.out" ] && cat "$here/ps.out"
    exit "$(cat "$here/ps.exit" 2>/dev/null || echo 0)"
    ;;
  exec)
    echo $$ >"$here/exec.pid"
    if [ -f "$here/exec.err" ]; then
      cat "$here/exec.err" >&2
      exit 1
    fi
    exec /bin/sh
    ;;
esac
echo "fake docker: unknown command $1" >&2
exit 2
