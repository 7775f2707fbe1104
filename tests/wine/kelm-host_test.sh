#!/usr/bin/env bash
# kelm-host.exe, the reference host built for Windows, under Wine against the
# loopback server of with-fbserver.sh: it loads KELMSetup.dll from a folder
# of its own (the tests' fbclient.dll beside it), prints the four rows of a
# setup request and ends with status 0; the module's log is beside the host.
# The user value is the largest the build's pointers hold.
#   kelm-host_test.sh WINE_RUN BIN_DIR FBCLIENT_PLACEHOLDER win32|win64
set -euo pipefail
wine_run=$1 bin=$2 fbclient=$3 arch=$4
fail() { echo "kelm-host_test.sh: $*" >&2; exit 1; }

folder=$(mktemp -d "$bin/../kelm-host-run-XXXXXX")
trap 'rm -rf "$folder"' EXIT
cp "$bin/kelm-host.exe" "$bin/KELMSetup.dll" "$fbclient" "$folder/"
printf '[DB]\r\nDBFile=%s\r\nDBUser=%s\r\nDBPass=%s\r\n' \
  "$KELM_TEST_ROWS_DB" "$KELM_TEST_DB_USER" "$KELM_TEST_DB_PASSWORD" >"$folder/KELMSetup.ini"

# The module named as a Windows host names it: a bare file name, beside
# the host, loaded from the current folder.
case "$arch" in
  win32) user_value=4294967295 ;;
  win64) user_value=18446744073709551615 ;;
  *) fail "unknown architecture $arch" ;;
esac
status=0
output=$(cd "$folder" && "$wine_run" kelm-host.exe --timeout 60 --user-value "$user_value" KELMSetup.dll 'Node=-5') ||
  status=$?
printf '%s\n' "$output"
[ "$status" -eq 0 ] || fail "kelm-host.exe ended with status $status"
rows=$(printf '%s\n' "$output" | grep -c '^sender=1 length=[0-9]* text=\\x01Node=-5,CALLNODE=-5,KELMTYPE=' || true)
[ "$rows" -eq 4 ] || fail "expected 4 rows, got $rows"
grep -q 'Finalize_Plugin' "$folder"/Logs/*/*_KELMSetup.dll.log || fail "no Finalize_Plugin line in the module's log"
echo "kelm-host.exe: 4 rows, log beside the host"
