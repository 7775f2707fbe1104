#!/usr/bin/env bash
# A private Firebird server for the tests, needing nothing of the machine's
# own Firebird configuration or of a server already running.
#
#   fbserver.sh setup ROOT PORT PASSWORD
#       Makes the server's root folder ROOT: firebird.conf (loopback port PORT
#       only), plugins.conf, the message file, copies of the character-set
#       library and its configuration, a folder for lock files, a folder for
#       databases and a security database with the user SYSDBA / PASSWORD.
#   fbserver.sh run ROOT
#       Replaces itself with the server, which runs in the foreground until it
#       is signalled (SIGTERM stops it gracefully).
#
# FIREBIRD and FIREBIRD_LOCK are set for the server and for the isql-fb call
# that builds the security database, nowhere else.
set -euo pipefail

fail() { echo "fbserver.sh: $*" >&2; exit 1; }

find_fbroot() {
  local dir
  for dir in /usr/lib/*/firebird/3.0 /usr/lib/firebird/3.0; do
    [ -f "$dir/intl/libfbintl.so" ] && { echo "$dir"; return; }
  done
  fail "no Firebird 3.0 installation (libfbintl.so) found under /usr/lib"
}

setup() {
  local root=$1 port=$2 password=$3
  local fbroot; fbroot=$(find_fbroot)
  local security_sql=/usr/share/firebird/3.0/security.sql
  local isql; isql=$(command -v isql-fb || true)
  [ -n "$isql" ] || fail "isql-fb not found (package firebird3.0-utils)"
  [ -f "$security_sql" ] || fail "$security_sql not found"
  [ -x /usr/sbin/firebird ] || fail "/usr/sbin/firebird not found (package firebird3.0-server)"

  mkdir -p "$root/intl" "$root/lock" "$root/data"
  # Copies, not links: the server and its character sets live in ROOT alone.
  cp -L "$fbroot/intl/libfbintl.so" "$root/intl/libfbintl.so"
  cp -L "$fbroot/intl/fbintl.conf" "$root/intl/fbintl.conf"
  cp -L "$fbroot/plugins.conf" "$root/plugins.conf"
  cp -L "$fbroot/firebird.msg" "$root/firebird.msg"
  : > "$root/databases.conf"
  cat > "$root/firebird.conf" <<CONF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $root/security3.fdb
AuthServer = Srp256, Srp
UserManager = Srp
ServerMode = Super
IpcName = KELM_TEST_FIREBIRD_$port
CONF

  local quoted=${password//\'/\'\'}
  cat > "$root/security.sql" <<SQL
CREATE DATABASE '$root/security3.fdb';
INPUT '$security_sql';
CREATE OR ALTER USER SYSDBA PASSWORD '$quoted' USING PLUGIN Srp;
COMMIT;
SQL
  rm -f "$root/security3.fdb"
  FIREBIRD="$root" FIREBIRD_LOCK="$root/lock" "$isql" -q -b -user SYSDBA -i "$root/security.sql"
}

run() {
  local root=$1
  [ -f "$root/firebird.conf" ] || fail "$root has not been set up"
  FIREBIRD="$root" FIREBIRD_LOCK="$root/lock" exec /usr/sbin/firebird
}

case "${1:-}" in
  setup) [ $# -eq 4 ] || fail "usage: $0 setup ROOT PORT PASSWORD"; setup "$2" "$3" "$4" ;;
  run)   [ $# -eq 2 ] || fail "usage: $0 run ROOT"; run "$2" ;;
  *)     fail "usage: $0 setup ROOT PORT PASSWORD | run ROOT" ;;
esac
