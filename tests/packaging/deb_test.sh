#!/usr/bin/env bash
# Checks the Debian package: lintian finds no errors in it, and its files,
# unpacked into a scratch root, work: the installed kelm-host loads the
# installed module, whose settings point at a demo database on the embedded
# engine, and prints the demo's replies.
#
#   tests/packaging/deb_test.sh PACKAGE.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
deb=${1:?usage: deb_test.sh PACKAGE.deb}

echo "-- lintian $(basename "$deb")"
lintian --fail-on error --tag-display-limit 0 "$deb"

work=$(mktemp -d /tmp/kelm-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
host=$work/root/usr/bin/kelm-host
module=$(find "$work/root/usr/lib" -path '*/kelm/KELMSetup.so')
for file in "$host" "$module" "$work/root/usr/include/kelm/plugin.h" \
            "$work/root/usr/share/doc/kelm-setup/examples/KELMSetup.ini.example"; do
  [ -f "$file" ] || { echo "not in the package: ${file#"$work"/root}"; exit 1; }
done
if [ -e "${module%.so}.ini" ]; then
  echo "the package holds a live settings file: ${module#"$work"/root}"
  exit 1
fi
pc_dir=$(dirname "$(find "$work/root/usr/lib" -name kelm-plugin.pc)")
cflags=$(PKG_CONFIG_SYSROOT_DIR=$work/root PKG_CONFIG_LIBDIR=$pc_dir pkg-config --cflags kelm-plugin)
echo "-- pkg-config --cflags kelm-plugin: $cflags"
echo '#include <kelm/plugin.h>' | g++ -std=c++20 -fsyntax-only $cflags -x c++ -

export FIREBIRD_LOCK=$work/firebird-lock
echo "CREATE DATABASE '$work/demo.fdb' USER 'SYSDBA';" | isql-fb -q
isql-fb -q "$work/demo.fdb" -user SYSDBA -i "$root/examples/kelm-demo.sql"
# The module makes its settings file at its first start; this one is the
# example with the demo database filled in.
sed -e "s|^DBFile=.*|DBFile=$work/demo.fdb|" -e 's|^DBPass=.*|DBPass=|' \
    "$work/root/usr/share/doc/kelm-setup/examples/KELMSetup.ini.example" > "${module%.so}.ini"
chmod 600 "${module%.so}.ini"

echo "-- installed kelm-host with the installed module"
got=$("$host" "$module" 'Node=17' 'Node=18' 'Node=99' 'Node=abc' | grep '^sender=')
if [ "$got" != "$(cat "$root/tests/demo-replies.txt")" ]; then
  printf '%s\n' "$got"
  echo "unexpected replies from the installed files"
  exit 1
fi
echo "package: lintian without errors, 6 replies as expected from the installed files"
