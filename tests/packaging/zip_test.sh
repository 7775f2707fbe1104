#!/usr/bin/env bash
# Checks a Windows ZIP of the build ARCH (win32 or win64): it holds the three
# programs, the example settings file and the text on where each goes,
# nothing else, and the DLLs' faces are right (exports, system imports,
# the 32-bit stdcall returns). Unpacked into a folder, its kelm-host.exe
# loads its KELMSetup.dll under Wine (the tests' fbclient.dll bridge of the
# same bits beside them), against the demo database on the loopback server
# of tests/wine/with-fbserver.sh, and prints the demo's replies; run under
# with-fbserver.sh. With --static only the files are checked, nothing is run.
#
# The ZIP's DLLs are stripped: their stdcall returns are read from the
# unstripped files they were made from, in BIN_DIR, after checking that both
# hold the same code.
#
#   tests/wine/with-fbserver.sh tests/packaging/zip_test.sh PACKAGE.zip ARCH BIN_DIR WINE_RUN FBCLIENT_PLACEHOLDER
#   tests/packaging/zip_test.sh --static PACKAGE.zip ARCH BIN_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
usage="usage: zip_test.sh PACKAGE.zip ARCH BIN_DIR WINE_RUN FBCLIENT_PLACEHOLDER | --static PACKAGE.zip ARCH BIN_DIR"
fail() { echo "zip_test.sh: $*" >&2; exit 1; }
static=0
if [ "${1:-}" = --static ]; then
  static=1
  shift
  [ $# -eq 3 ] || fail "$usage"
else
  [ $# -eq 5 ] || fail "$usage"
fi
zip=$1 arch=$2 bin=$3 wine_run=${4:-} fbclient=${5:-}
case "$arch" in
  win32) triplet=i686-w64-mingw32 ;;
  win64) triplet=x86_64-w64-mingw32 ;;
  *) fail "$usage" ;;
esac

work=$(mktemp -d /tmp/kelm-zip-XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$zip")
folder=$(find "$work" -name KELMSetup.dll -printf '%h\n')
[ -n "$folder" ] || fail "no KELMSetup.dll in $(basename "$zip")"
got_files=$(cd "$folder" && ls | sort | tr '\n' ' ')
want_files="KELMSetup.dll KELMSetup.ini.example README-windows.txt Vantrel.dll kelm-host.exe kelm-report.exe "
[ "$got_files" = "$want_files" ] || fail "the ZIP holds $got_files, not $want_files"
grep -q "^KELMSetup for ${arch#win}-bit Windows" "$folder/README-windows.txt" ||
  fail "README-windows.txt is not the ${arch#win}-bit build's"

checks=$root/tests/wine
objdump=$triplet-objdump
bash "$checks/check-exports.sh" "$objdump" "$folder/KELMSetup.dll" Command_Plugin Finalize_Plugin GetName_Plugin Init_Plugin
bash "$checks/check-exports.sh" "$objdump" "$folder/Vantrel.dll" DLL_Finalize DLL_Initialize DLL_MessageToLogServer
bash "$checks/check-exports.sh" "$objdump" "$folder/kelm-host.exe"
bash "$checks/check-exports.sh" "$objdump" "$folder/kelm-report.exe"
if [ "$arch" = win32 ]; then
  for dll in KELMSetup.dll Vantrel.dll; do
    "$triplet-objcopy" -O binary --only-section=.text "$folder/$dll" "$work/zip.text"
    "$triplet-objcopy" -O binary --only-section=.text "$bin/$dll" "$work/bin.text"
    cmp -s "$work/zip.text" "$work/bin.text" || fail "$dll of the ZIP holds other code than $bin/$dll"
  done
  bash "$checks/check-stdcall.sh" "$objdump" "$bin/KELMSetup.dll" \
    Init_Plugin=12 GetName_Plugin=4 Command_Plugin=12 Finalize_Plugin=0
  bash "$checks/check-stdcall.sh" "$objdump" "$bin/Vantrel.dll" DLL_Initialize=8 DLL_MessageToLogServer=24 DLL_Finalize=0
fi
if [ "$static" -eq 1 ]; then
  echo "package: the $arch ZIP's files and their faces as expected (not run)"
  exit 0
fi

cp "$fbclient" "$folder/"
{
  printf '[DB]\r\n'
  printf 'DBFile=%s\r\nDBUser=%s\r\nDBPass=%s\r\n' "$KELM_TEST_DEMO_DB" "$KELM_TEST_DB_USER" "$KELM_TEST_DB_PASSWORD"
  printf 'DBLang=WIN1251\r\nDBTime=1200000\r\nProtocol=1\r\n'
} >"$folder/KELMSetup.ini"

echo "-- kelm-host.exe with KELMSetup.dll from the $arch ZIP, under Wine"
output=$(cd "$folder" && "$wine_run" kelm-host.exe --timeout 60 KELMSetup.dll 'Node=17' 'Node=18' 'Node=99' 'Node=abc') ||
  { printf '%s\n' "$output"; fail "kelm-host.exe failed"; }
got=$(printf '%s\n' "$output" | tr -d '\r' | grep '^sender=')
if [ "$got" != "$(cat "$root/tests/demo-replies.txt")" ]; then
  printf '%s\n' "$output"
  fail "unexpected replies from the ZIP's files"
fi
echo "package: the $arch ZIP's files, 6 replies as expected under Wine"
