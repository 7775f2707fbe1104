#!/usr/bin/env bash
# Checks the Windows ZIP: it holds the three programs, the example settings
# file and the text on where each goes, nothing else; unpacked into a
# folder, its kelm-host.exe loads its KELMSetup.dll under Wine (the tests'
# fbclient.dll bridge beside them), against the demo database on the
# loopback server of tests/wine/with-fbserver.sh, and prints the demo's
# replies. Run under with-fbserver.sh:
#
#   tests/wine/with-fbserver.sh tests/packaging/zip_test.sh PACKAGE.zip WINE_RUN FBCLIENT_PLACEHOLDER
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
zip=${1:?usage: zip_test.sh PACKAGE.zip WINE_RUN FBCLIENT_PLACEHOLDER} wine_run=${2:?} fbclient=${3:?}
fail() { echo "zip_test.sh: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/kelm-zip-XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$zip")
folder=$(find "$work" -name KELMSetup.dll -printf '%h\n')
[ -n "$folder" ] || fail "no KELMSetup.dll in $(basename "$zip")"
got_files=$(cd "$folder" && ls | sort | tr '\n' ' ')
want_files="KELMSetup.dll KELMSetup.ini.example README-windows.txt Vantrel.dll kelm-host.exe "
[ "$got_files" = "$want_files" ] || fail "the ZIP holds $got_files, not $want_files"

cp "$fbclient" "$folder/"
{
  printf '[DB]\r\n'
  printf 'DBFile=%s\r\nDBUser=%s\r\nDBPass=%s\r\n' "$KELM_TEST_DEMO_DB" "$KELM_TEST_DB_USER" "$KELM_TEST_DB_PASSWORD"
  printf 'DBLang=WIN1251\r\nDBTime=1200000\r\nProtocol=1\r\n'
} >"$folder/KELMSetup.ini"

echo "-- kelm-host.exe with KELMSetup.dll from the ZIP, under Wine"
output=$(cd "$folder" && "$wine_run" kelm-host.exe --timeout 60 KELMSetup.dll 'Node=17' 'Node=18' 'Node=99' 'Node=abc') ||
  { printf '%s\n' "$output"; fail "kelm-host.exe failed"; }
got=$(printf '%s\n' "$output" | tr -d '\r' | grep '^sender=')
if [ "$got" != "$(cat "$root/tests/demo-replies.txt")" ]; then
  printf '%s\n' "$output"
  fail "unexpected replies from the ZIP's files"
fi
echo "package: the ZIP's files, 6 replies as expected under Wine"
