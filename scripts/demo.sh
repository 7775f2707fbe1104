#!/usr/bin/env bash
# The main job: builds the module and the reference host, creates the demo
# task database, points the module's settings at it and sends a few setup
# requests through kelm-host; then kelm-report reads the module's log folder
# and prints its summary and the path of its page.
#
#   scripts/demo.sh                      a demo database on the embedded engine
#   scripts/demo.sh --dbfile SERVER:PATH --user USER --password PASS [--no-create]
#                                        your own server: the demo schema is
#                                        created there (unless --no-create,
#                                        for a database that has it already)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

dbfile="" user="SYSDBA" password="" create=1
while [ $# -gt 0 ]; do
  case "$1" in
    --dbfile) dbfile=$2; shift 2 ;;
    --user) user=$2; shift 2 ;;
    --password) password=$2; shift 2 ;;
    --no-create) create=0; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "demo.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

"$root/scripts/install-deps.sh" demo

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target KELMSetup kelm-host kelm-report >/dev/null

module="$build/src/KELMSetup.so"
host="$build/host/kelm-host"
work="$root/build/demo"
mkdir -p "$work"
# The embedded engine keeps its lock files in /tmp/firebird, which only root
# and the firebird group may write; the demo gives it a folder of its own.
export FIREBIRD_LOCK="$work/firebird-lock"

if [ -z "$dbfile" ]; then
  dbfile="$work/kelm-demo.fdb"
  rm -f "$dbfile"
  echo "CREATE DATABASE '$dbfile' USER '$user';" | isql-fb -q
  isql-fb -q "$dbfile" -user "$user" -i "$root/examples/kelm-demo.sql"
elif [ "$create" -eq 1 ]; then
  echo "CREATE DATABASE '$dbfile' USER '$user' PASSWORD '$password';" | isql-fb -q
  isql-fb -q "$dbfile" -user "$user" -password "$password" -i "$root/examples/kelm-demo.sql"
fi

# The module's settings file lies beside the module; it holds the password,
# so only its owner may read it.
ini="${module%.so}.ini"
umask 077
cat > "$ini" <<INI
[DB]
DBFile=$dbfile
DBUser=$user
DBPass=$password
DBLang=WIN1251
DBTime=1200000
Protocol=1
INI
umask 022

echo "== Settings: $ini"
grep -v '^DBPass=' "$ini"
echo
echo "== Requests: Node=17 (three entries), Node=18 (one), Node=99 (none), Node=abc (not a number)"
"$host" "$module" 'Node=17' 'Node=18' 'Node=99' 'Node=abc'
echo
log=$(ls -t "$build"/host/Logs/*/*_KELMSetup.so.log | head -1)
echo "== The module's log: $log (last lines)"
tail -n 25 "$log"
echo
# Every demo run adds its lines to the same folder, so the report covers
# them all; status 2 (lines it could not read) still writes the report.
page="$work/kelm-report.html"
echo "== kelm-report $build/host/Logs"
status=0
"$build/report/kelm-report" --html "$page" --json "$work/kelm-report.json" "$build/host/Logs" || status=$?
[ "$status" -le 2 ] || exit "$status"
echo "page: $page"
