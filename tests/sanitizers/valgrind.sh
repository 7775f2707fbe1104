#!/usr/bin/env bash
# kelm-host under valgrind memcheck, from load to unload of the module,
# against the demo database on the embedded engine: a few hundred commands,
# every setup request answered, no memory error, nothing lost.
#
#   tests/sanitizers/valgrind.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: valgrind.sh BUILD_DIR}

work=$(mktemp -d /tmp/kelm-valgrind-XXXXXX)
trap 'rm -rf "$work"' EXIT
# Private copies: the host's folder receives the module's log.
cp "$build/host/kelm-host" "$build/src/KELMSetup.so" "$work/"
echo "CREATE DATABASE '$work/demo.fdb' USER 'SYSDBA';" | isql-fb -q
isql-fb -q "$work/demo.fdb" -user SYSDBA -i "$root/examples/kelm-demo.sql"
cat > "$work/KELMSetup.ini" <<INI
[DB]
DBFile=$work/demo.fdb
DBUser=SYSDBA
DBPass=
DBLang=WIN1251
DBTime=1200000
Protocol=1
INI

# 250 setup requests (nodes 17, 18, 20, 99 and one that does not convert)
# with commands of types 2 and 7 between them.
args=()
expected=0
for i in $(seq 1 50); do
  args+=(--type 1 "Node=17,Seq=$i" "Node=18" "Node=20" "Node=99" "Node=q$i" --type 2 "skip $i" --type 7 "seven $i")
  expected=$((expected + 3 + 1 + 50 + 1 + 1))
done

supp=()
[ -f "$root/tests/sanitizers/valgrind.supp" ] && supp=(--suppressions="$root/tests/sanitizers/valgrind.supp")
status=0
(cd "$work" && valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --num-callers=40 "${supp[@]}" --log-file="$work/memcheck.log" \
    ./kelm-host --timeout 600 ./KELMSetup.so "${args[@]}" >"$work/replies.txt") || status=$?

replies=$(grep -c '^sender=' "$work/replies.txt" || true)
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost' "$work/memcheck.log" | sed 's/^==[0-9]*== /   /'
echo "   replies: $replies of $expected"
if [ "$status" -ne 0 ] || [ "$replies" -ne "$expected" ]; then
  cat "$work/memcheck.log"
  echo "valgrind memcheck of kelm-host failed (exit $status, $replies of $expected replies)"
  exit 1
fi
