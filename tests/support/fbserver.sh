#!/usr/bin/env bash
# A private Firebird server for the tests, needing nothing of the machine's
# own Firebird configuration or of a server already running.
#
#   fbserver.sh setup ROOT PORT PASSWORD
#       Makes the server's root folder ROOT: firebird.conf (loopback port PORT
#       only), plugins.conf, the message file, copies of the character-set
#       library and its configuration, a folder for lock files, a folder for
#       databases and a security database with the user SYSDBA / PASSWORD.
#   fbserver.sh port ROOT PORT
#       Moves the server of ROOT (set up, not running) to the port PORT, for
#       a server that could not listen on the port it had.
#   fbserver.sh run ROOT
#       Replaces itself with the server, which runs in the foreground until it
#       is signalled (SIGTERM stops it gracefully).
#   fbserver.sh version
#       Prints the version of the server installation that setup and run use
#       (3.0 or 4.0).
#
# The server installation is that of the system whose root folder is
# KELM_FBSERVER_SYSROOT (default /, this system): another Debian system's
# root with its Firebird server packages, whose programs run with chroot
# into it. ROOT must then have the same path inside that system as outside
# (a folder under /tmp, with the host's /tmp bind-mounted there), so that
# databases, logs and the server's process id mean the same on both sides.
# KELM_FBSERVER_VERSION chooses among several versions in one system
# (default: the newest).
#
# Firebird 3.0's configuration allows the older authentication (Srp256, Srp)
# as Debian 12's host has always been tested with. Firebird 4.0's is the
# package's own firebird.conf with only the port, the address, the security
# database and the server mode changed: authentication (Srp256 only) and wire
# encryption (required) stay as the package ships them.
#
# FIREBIRD and FIREBIRD_LOCK are set for the server and for the isql-fb call
# that builds the security database, nowhere else.
set -euo pipefail

fail() { echo "fbserver.sh: $*" >&2; exit 1; }

sysroot=${KELM_FBSERVER_SYSROOT:-/}
sysroot=${sysroot%/}

# Runs a command of the server's system: in it, through chroot, when that is
# another system's root.
in_system() {
  if [ -z "$sysroot" ]; then
    "$@"
  else
    chroot "$sysroot" "$@"
  fi
}

# The version (3.0 or 4.0) and the folders of the installation, set as
# fbversion, fbroot (the folder of libfbintl.so and firebird.msg), fbserver
# (the server program) and fbisql (its isql), all as paths inside the system.
find_installation() {
  local versions=(4.0 3.0) version dir
  [ -z "${KELM_FBSERVER_VERSION:-}" ] || versions=("$KELM_FBSERVER_VERSION")
  [ -z "$sysroot" ] || [ -d "$sysroot/usr/lib" ] || fail "$sysroot holds no system (no usr/lib)"
  for version in "${versions[@]}"; do
    for dir in "$sysroot"/usr/lib/*/firebird/"$version" "$sysroot/usr/lib/firebird/$version"; do
      [ -f "$dir/intl/libfbintl.so" ] || continue
      fbversion=$version
      fbroot=${dir#"$sysroot"}
      # Debian 13 keeps each version's programs in a folder of their own and
      # puts wrappers on the path; Debian 12 has 3.0's programs on the path.
      if [ -x "$sysroot/usr/lib/firebird/$version/bin/firebird" ]; then
        fbserver=/usr/lib/firebird/$version/bin/firebird
        fbisql=/usr/lib/firebird/$version/bin/isql-fb
      else
        fbserver=/usr/sbin/firebird
        fbisql=/usr/bin/isql-fb
      fi
      return
    done
  done
  fail "no Firebird ${KELM_FBSERVER_VERSION:-3.0 or 4.0} installation (libfbintl.so) found under ${sysroot:-/}/usr/lib"
}

# A folder given to the server must be the same folder inside its system.
check_visible() { # FOLDER
  [ -z "$sysroot" ] && return
  [ -d "$sysroot$1" ] && [ "$(stat -c %d:%i "$1")" = "$(stat -c %d:%i "$sysroot$1")" ] ||
    fail "$1 is not the same folder inside $sysroot (bind-mount the host's /tmp there)"
}

setup() {
  local root=$1 port=$2 password=$3
  find_installation
  local security_sql=/usr/share/firebird/$fbversion/security.sql
  local security_db=$root/security${fbversion%%.*}.fdb
  [ -x "$sysroot$fbisql" ] || fail "${sysroot}$fbisql not found (package firebird$fbversion-utils)"
  [ -f "$sysroot$security_sql" ] || fail "${sysroot}$security_sql not found"
  [ -x "$sysroot$fbserver" ] || fail "${sysroot}$fbserver not found (package firebird$fbversion-server)"

  mkdir -p "$root/intl" "$root/lock" "$root/data"
  check_visible "$root"
  # Copies, not links: the server and its character sets live in ROOT alone.
  # Copied inside the system, where the package's links lead.
  in_system cp -L "$fbroot/intl/libfbintl.so" "$root/intl/libfbintl.so"
  in_system cp -L "$fbroot/intl/fbintl.conf" "$root/intl/fbintl.conf"
  in_system cp -L "$fbroot/firebird.msg" "$root/firebird.msg"
  if [ "$fbversion" = 3.0 ]; then
    in_system cp -L "$fbroot/plugins.conf" "$root/plugins.conf"
  else
    # Firebird 4.0 looks for its plugins (the engine, authentication, wire
    # encryption) in the plugins folder of its root folder, and loads none
    # through a link: each is named here by its path in the installation.
    local plugins=$fbroot/plugins module name
    in_system cat "$fbroot/plugins.conf" | sed "s|\$(dir_plugins)|$plugins|g" > "$root/plugins.conf"
    for module in "$sysroot$plugins"/lib*.so; do
      name=${module##*/lib}
      name=${name%.so}
      printf '\nPlugin = %s {\n\tModule = %s/lib%s\n}\n' "$name" "$plugins" "$name" >> "$root/plugins.conf"
    done
  fi
  : > "$root/databases.conf"
  case "$fbversion" in
    3.0)
      cat > "$root/firebird.conf" <<CONF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $security_db
AuthServer = Srp256, Srp
UserManager = Srp
ServerMode = Super
IpcName = KELM_TEST_FIREBIRD_$port
CONF
      ;;
    *)
      # The package's settings less those made here (and its include of the
      # system's port file), then the private ones.
      in_system cat "$fbroot/firebird.conf" |
        sed -E '/^[[:space:]]*(include[[:space:]]|(RemoteServicePort|RemoteBindAddress|SecurityDatabase|ServerMode|IpcName)[[:space:]]*=)/s/^/# (private server) /' \
        > "$root/firebird.conf"
      cat >> "$root/firebird.conf" <<CONF

# The private server's own settings.
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $security_db
ServerMode = Super
IpcName = KELM_TEST_FIREBIRD_$port
CONF
      ;;
  esac

  local quoted=${password//\'/\'\'}
  cat > "$root/security.sql" <<SQL
CREATE DATABASE '$security_db';
INPUT '$security_sql';
CREATE OR ALTER USER SYSDBA PASSWORD '$quoted' USING PLUGIN Srp;
COMMIT;
SQL
  rm -f "$security_db"
  in_system env FIREBIRD="$root" FIREBIRD_LOCK="$root/lock" "$fbisql" -q -b -user SYSDBA -i "$root/security.sql"
  echo "$fbversion" > "$root/version"
}

# The port lines are the private ones that setup wrote: the package's own
# are commented out.
move_port() {
  local root=$1 port=$2
  [ -f "$root/firebird.conf" ] || fail "$root has not been set up"
  sed -i -E "s/^RemoteServicePort = .*/RemoteServicePort = $port/; s/^IpcName = .*/IpcName = KELM_TEST_FIREBIRD_$port/" \
    "$root/firebird.conf"
  grep -qx "RemoteServicePort = $port" "$root/firebird.conf" || fail "$root/firebird.conf names no port"
}

run() {
  local root=$1
  [ -f "$root/firebird.conf" ] || fail "$root has not been set up"
  find_installation
  check_visible "$root"
  if [ -z "$sysroot" ]; then
    FIREBIRD="$root" FIREBIRD_LOCK="$root/lock" exec "$fbserver"
  fi
  exec chroot "$sysroot" /usr/bin/env FIREBIRD="$root" FIREBIRD_LOCK="$root/lock" "$fbserver"
}

case "${1:-}" in
  setup)   [ $# -eq 4 ] || fail "usage: $0 setup ROOT PORT PASSWORD"; setup "$2" "$3" "$4" ;;
  port)    [ $# -eq 3 ] || fail "usage: $0 port ROOT PORT"; move_port "$2" "$3" ;;
  run)     [ $# -eq 2 ] || fail "usage: $0 run ROOT"; run "$2" ;;
  version) [ $# -eq 1 ] || fail "usage: $0 version"; find_installation; echo "$fbversion" ;;
  *)       fail "usage: $0 setup ROOT PORT PASSWORD | port ROOT PORT | run ROOT | version" ;;
esac
