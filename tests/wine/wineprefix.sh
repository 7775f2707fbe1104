#!/usr/bin/env bash
# The Windows tests' Wine prefixes.
#   wineprefix.sh start PREFIX ARCH  makes the prefix PREFIX for ARCH (win32
#                                    or win64) when it is missing, and starts
#                                    its wineserver and Wine's own background
#                                    programs when none runs; they stay for a
#                                    minute after the last program, so that
#                                    each program starts in tens of
#                                    milliseconds instead of seconds
#   wineprefix.sh stop PREFIX        ends that wineserver and its programs
# Wine's loader of the prefix's bits is called directly: /usr/bin/wine and
# wineboot take the 32-bit loader whenever it is installed, and a machine
# that cannot run 32-bit programs must still start a 64-bit prefix.
set -euo pipefail
fail() { echo "wineprefix.sh: $*" >&2; exit 1; }
usage="usage: $0 start PREFIX win32|win64 | stop PREFIX"
[ $# -ge 2 ] || fail "$usage"
export WINEPREFIX=$2 WINEDEBUG=${WINEDEBUG:--all}

case "$1" in
  start)
    [ $# -eq 3 ] || fail "$usage"
    case "$3" in
      win32) loader=/usr/lib/wine/wine package=wine32:i386 ;;
      win64) loader=/usr/lib/wine/wine64 package=wine64 ;;
      *) fail "$usage" ;;
    esac
    [ -x "$loader" ] || fail "$loader not found (package $package)"
    export WINEARCH=$3 WINELOADER=$loader
    mkdir -p "$(dirname "$WINEPREFIX")"
    # Test programs that start at once make the prefix once.
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      rm -rf "$WINEPREFIX"
      "$loader" wineboot -i >"$WINEPREFIX.log" 2>&1 || { cat "$WINEPREFIX.log" >&2; fail "wineboot failed ($3)"; }
      wineserver -w
      [ -f "$WINEPREFIX/system.reg" ] || { cat "$WINEPREFIX.log" >&2; fail "wineboot made no prefix ($3)"; }
    fi
    # A second wineserver for the same prefix sees the first and ends with
    # status 2. A new one gets Wine's background programs (services,
    # devices) at once, started here with no terminal or pipe of the caller:
    # started by the first test program they would hold its output open
    # until the server ends.
    if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
      "$loader" wineboot </dev/null >/dev/null 2>&1 9>&- || true
    fi
    ;;
  stop)
    [ $# -eq 2 ] || fail "$usage"
    [ -d "$WINEPREFIX" ] && wineserver -k >/dev/null 2>&1 || true
    ;;
  *) fail "$usage" ;;
esac
