#!/usr/bin/env bash
# The Windows tests' Wine prefix.
#   wineprefix.sh start PREFIX   makes the 32-bit prefix PREFIX when it is
#                                missing, and starts its wineserver and Wine's
#                                own background programs when none runs; they
#                                stay for a minute after the last program, so
#                                that each program starts in tens of
#                                milliseconds instead of seconds
#   wineprefix.sh stop PREFIX    ends that wineserver and its programs
set -euo pipefail
fail() { echo "wineprefix.sh: $*" >&2; exit 1; }
[ $# -eq 2 ] || fail "usage: $0 start|stop PREFIX"
export WINEPREFIX=$2 WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all}

case "$1" in
  start)
    mkdir -p "$(dirname "$WINEPREFIX")"
    # Test programs that start at once make the prefix once.
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      rm -rf "$WINEPREFIX"
      wineboot -i >"$WINEPREFIX.log" 2>&1 || { cat "$WINEPREFIX.log" >&2; fail "wineboot failed"; }
      wineserver -w
    fi
    # A second wineserver for the same prefix sees the first and ends with
    # status 2. A new one gets Wine's background programs (services,
    # devices) at once, started here with no terminal or pipe of the caller:
    # started by the first test program they would hold its output open
    # until the server ends.
    if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
      wineboot </dev/null >/dev/null 2>&1 9>&- || true
    fi
    ;;
  stop)
    [ -d "$WINEPREFIX" ] && wineserver -k >/dev/null 2>&1 || true
    ;;
  *) fail "usage: $0 start|stop PREFIX" ;;
esac
