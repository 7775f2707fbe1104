#!/usr/bin/env bash
# Runs a command (a Windows test program under wine-run) against a private
# Firebird server on loopback, made with tests/support/fbserver.sh and
# stopped when the command ends. The server holds four databases:
#   KELM_TEST_DEMO_DB   the demo schema (examples/kelm-demo.sql)
#   KELM_TEST_ROWS_DB   four fixed rows for any node (tests/sql/kelm_rows.sql)
#   KELM_TEST_SLOW_DB   one row after about two seconds (tests/sql/kelm_slow.sql)
#   KELM_TEST_BUSY_DB   one row after NODE milliseconds (tests/sql/kelm_busy.sql)
# each as inet://127.0.0.1:PORT/path, reached with KELM_TEST_DB_USER and
# KELM_TEST_DB_PASSWORD; these are exported to the command.
#
# KELM_TEST_SERVER_CONTROL, also exported, names a folder in Windows form
# (Wine's Z: drive) through which the command may kill the server and start
# it again: a file "kill" created there has the server ended with SIGKILL,
# a file "start" has it started again on the same port; the file is removed
# once that is done (the server gone, or listening again). A start that
# fails leaves its file, writes the end of the server's log to a file
# "start.failed" there and ends the watching of the folder.
#   with-fbserver.sh COMMAND [ARG...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(cd "$here/../.." && pwd)
fbserver=$source_root/tests/support/fbserver.sh
password=kelm-wine-secret

fail() { echo "with-fbserver.sh: $*" >&2; exit 1; }
[ $# -ge 1 ] || fail "usage: $0 COMMAND [ARG...]"

root=$(mktemp -d /tmp/kelm-wine-fbserver-XXXXXX)
server_pid=
control_pid=
cleanup() {
  if [ -n "$control_pid" ]; then
    kill -TERM "$control_pid" 2>/dev/null || true
    wait "$control_pid" 2>/dev/null || true
  fi
  # A server started again by the control loop is not this shell's child.
  [ ! -s "$root/server.pid" ] || server_pid=$(cat "$root/server.pid")
  if [ -n "$server_pid" ]; then
    # A graceful stop, and the end of it when that takes too long.
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

# The server's port, reserved for this script (support/server-port.sh): one
# that the system never hands out for another socket and that no other test
# takes, so that it stays free while the server is killed and started again.
source "$source_root/tests/support/server-port.sh"
server_port_reserve || fail "no loopback port for the server"
port=$server_port

bash "$fbserver" setup "$root" "$port" "$password" >"$root/setup.log" 2>&1 ||
  { cat "$root/setup.log" >&2; fail "server setup failed"; }

# Starts the server (its process number in server_pid and server.pid) and
# waits until it listens; false, with its log, when it does not. Status 2
# when its port is in use by another program: the server, which would wait
# for the port for a while before it gives up, is then ended at once.
start_server() {
  local lines
  lines=$({ wc -l <"$root/server.log"; } 2>/dev/null || echo 0)
  bash "$fbserver" run "$root" >>"$root/server.log" 2>&1 {server_port_fd}>&- &
  server_pid=$!
  echo "$server_pid" >"$root/server.pid"
  for _ in $(seq 1 600); do
    server_port_listener "$server_pid" "$port" && return 0
    if server_port_held_elsewhere "$server_pid" "$port"; then
      kill -KILL "$server_pid" 2>/dev/null || true
      wait "$server_pid" 2>/dev/null || true
      echo "with-fbserver.sh: port $port is in use by another program" >&2
      return 2
    fi
    if ended "$server_pid"; then
      wait "$server_pid" 2>/dev/null || true
      cat "$root/server.log" >&2
      echo "with-fbserver.sh: the server ended at start (port $port)" >&2
      tail -n +"$((lines + 1))" "$root/server.log" | grep -q "Address already in use" && return 2
      return 1
    fi
    sleep 0.1
  done
  cat "$root/server.log" >&2
  echo "with-fbserver.sh: the server did not listen on port $port" >&2
  return 1
}

# True when process $1 has ended (a zombie has: its files and its port are
# closed).
ended() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

# The first start moves to another port while the one it has is in use (by
# a program of the machine that is not a test); a start again later keeps
# the port that the tests know.
for attempt in $(seq 1 10); do
  status=0
  start_server || status=$?
  [ "$status" -eq 0 ] && break
  [ "$status" -eq 2 ] && [ "$attempt" -lt 10 ] || exit 1
  old_fd=$server_port_fd
  server_port_reserve || fail "no loopback port for the server"
  exec {old_fd}>&-
  port=$server_port
  echo "with-fbserver.sh: trying port $port" >&2
  bash "$fbserver" port "$root" "$port"
done

url() { echo "inet://127.0.0.1:$port/$root/data/$1"; }
create_database() { # NAME SQL_FILE
  { echo "CREATE DATABASE '$(url "$1")' USER 'SYSDBA' PASSWORD '$password';"
    cat "$2"
    echo "COMMIT;"
  } >"$root/$1.sql"
  isql-fb -q -b -i "$root/$1.sql" >"$root/$1.log" 2>&1 ||
    { cat "$root/$1.log" >&2; fail "creating $1 failed"; }
}
create_database demo.fdb "$source_root/examples/kelm-demo.sql"
create_database rows.fdb "$source_root/tests/sql/kelm_rows.sql"
create_database slow.fdb "$source_root/tests/sql/kelm_slow.sql"
create_database busy.fdb "$source_root/tests/sql/kelm_busy.sql"

export KELM_TEST_DEMO_DB=$(url demo.fdb)
export KELM_TEST_ROWS_DB=$(url rows.fdb)
export KELM_TEST_SLOW_DB=$(url slow.fdb)
export KELM_TEST_BUSY_DB=$(url busy.fdb)
export KELM_TEST_DB_USER=SYSDBA
export KELM_TEST_DB_PASSWORD=$password
control=$root/control
mkdir "$control"
watch_control() {
  while :; do
    if [ -e "$control/kill" ]; then
      echo "with-fbserver.sh: killing the server (process $server_pid), as the command asked" >&2
      kill -KILL "$server_pid" 2>/dev/null || true
      until ended "$server_pid"; do sleep 0.02; done
      wait "$server_pid" 2>/dev/null || true # reaped here when this loop started it
      rm -f "$control/kill"
    fi
    if [ -e "$control/start" ]; then
      if ended "$server_pid" && ! start_server; then
        echo "with-fbserver.sh: starting the server again failed" >&2
        tail -n 20 "$root/server.log" >"$control/start.failed"
        return 1
      fi
      rm -f "$control/start"
    fi
    sleep 0.05
  done
}
watch_control &
control_pid=$!
export KELM_TEST_SERVER_CONTROL="Z:${control//\//\\}"

status=0
# Without the port's lock: a program that the command leaves running (Wine's
# wineserver) must not hold it.
"$@" {server_port_fd}>&- || status=$?
exit $status
