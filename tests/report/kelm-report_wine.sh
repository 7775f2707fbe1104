#!/usr/bin/env bash
# kelm-report.exe under Wine on a real log folder of the Windows module: the
# reference host kelm-host.exe loads KELMSetup.dll from a folder of its own
# (the tests' fbclient.dll beside it) and sends setup requests to the rows
# database of with-fbserver.sh's loopback server; kelm-report.exe then reads
# the Logs folder the module wrote beside the host, and its summary and JSON
# must count what the host was answered.
#   kelm-report_wine.sh WINE_RUN BIN_DIR FBCLIENT_PLACEHOLDER
set -euo pipefail
wine_run=$1 bin=$2 fbclient=$3
fail() { echo "kelm-report_wine.sh: $*" >&2; exit 1; }

folder=$(mktemp -d "$bin/../kelm-report-run-XXXXXX")
trap 'rm -rf "$folder"' EXIT
cp "$bin/kelm-host.exe" "$bin/KELMSetup.dll" "$bin/kelm-report.exe" "$fbclient" "$folder/"
printf '[DB]\r\nDBFile=%s\r\nDBUser=%s\r\nDBPass=%s\r\n' \
  "$KELM_TEST_ROWS_DB" "$KELM_TEST_DB_USER" "$KELM_TEST_DB_PASSWORD" >"$folder/KELMSetup.ini"

# Four rows for any node of the rows database; "Seq=1" names no node.
output=$(cd "$folder" && "$wine_run" kelm-host.exe --timeout 60 KELMSetup.dll 'Node=-5' 'Node=7' 'Seq=1') ||
  fail "kelm-host.exe ended with status $?"
rows=$(printf '%s\n' "$output" | grep -c ',CALLNODE=' || true)
[ "$rows" -eq 12 ] || fail "expected 12 rows, got $rows: $output"
ls "$folder"/Logs/*/*_KELMSetup.dll.log >/dev/null || fail "no log of the module beside the host"

status=0
summary=$(cd "$folder" && "$wine_run" kelm-report.exe --json report.json Logs) || status=$?
printf '%s\n' "$summary"
[ "$status" -eq 0 ] || fail "kelm-report.exe ended with status $status"
printf '%s\n' "$summary" | grep -q '^setup requests 3: answered 3 (12 rows), echoed 0' ||
  fail "the summary does not count what the host was answered"
grep -q '"modules":\[{"name":"KELMSetup.dll"' "$folder/report.json" || fail "the JSON names no KELMSetup.dll"
grep -q '"not_understood":{"total":0' "$folder/report.json" || fail "lines not understood in $folder/report.json"
echo "kelm-report.exe: 3 requests, 12 rows, from the Windows module's own log"
