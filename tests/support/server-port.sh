# Loopback ports for the test servers that scripts start with a port named
# in their configuration; sourced by them (bash). The twin of
# support/ServerPort.h, with the same rules, so that test programs and
# scripts never take the same port:
# - a port comes from outside the range that the system hands out for the
#   local end of connections and for sockets bound to port 0
#   (/proc/sys/net/ipv4/ip_local_port_range): below it from 10000 (when the
#   range leaves room there), and above it;
# - it is reserved by a lock (flock) on the file /tmp/kelm-test-ports/PORT,
#   held on a descriptor of the calling shell for as long as the port is in
#   use, and given up with that descriptor or the shell's end;
# - no TCP or UDP socket holds it in any state when it is chosen.
#
#   server_port_reserve    sets server_port and server_port_fd (the locked
#                          file's descriptor); false when none was found
#   server_port_release    closes server_port_fd
#   server_port_listener PID PORT
#                          true when the process PID listens on
#                          127.0.0.1:PORT
#   server_port_held_elsewhere PID PORT
#                          true when a TCP socket that the process PID does
#                          not hold listens on PORT (a socket that is only
#                          bound is not listed by the system: a server gives
#                          up on such a port by itself, after a while)
# Commands that outlive the port's use (a server left running, a daemon that
# a command starts) should be run with {server_port_fd}>&- so that they do
# not hold the lock.

server_port_lock_dir=/tmp/kelm-test-ports
server_port=
server_port_fd=

# The ports outside the system's range, as "FIRST LAST" lines.
server_port_ranges() {
  local low=32768 high=60999 range first
  if read -r range </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null; then
    read -r low high <<<"$range"
  fi
  first=1024
  [ "$low" -le 11000 ] || first=10000
  [ $((low - 1)) -lt "$first" ] || echo "$first $((low - 1))"
  [ "$high" -ge 65535 ] || echo "$((high + 1)) 65535"
}

# True when no TCP or UDP socket of this system holds port $1 (local end,
# any address, any state).
server_port_unused() {
  local hex
  hex=$(printf '%04X' "$1")
  ! cat /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 2>/dev/null |
    awk -v port=":$hex" '$2 ~ port "$" { found = 1 } END { exit !found }'
}

server_port_reserve() {
  local ranges=() count=0 line first last index candidate fd try
  while read -r line; do
    [ -n "$line" ] || continue
    ranges+=("$line")
    read -r first last <<<"$line"
    count=$((count + last - first + 1))
  done < <(server_port_ranges)
  [ "$count" -gt 0 ] || { echo "server-port.sh: no port outside the system's range for local ports" >&2; return 1; }
  mkdir -p "$server_port_lock_dir" && chmod 1777 "$server_port_lock_dir" 2>/dev/null || true
  for try in $(seq 1 500); do
    index=$(( (RANDOM * 32768 + RANDOM) % count ))
    for line in "${ranges[@]}"; do
      read -r first last <<<"$line"
      if [ "$index" -le $((last - first)) ]; then
        candidate=$((first + index))
        break
      fi
      index=$((index - (last - first + 1)))
    done
    exec {fd}>>"$server_port_lock_dir/$candidate" || continue
    if flock -n "$fd" && server_port_unused "$candidate"; then
      server_port=$candidate
      server_port_fd=$fd
      return 0
    fi
    exec {fd}>&-
  done
  echo "server-port.sh: no loopback port for a test server found in 500 tries" >&2
  return 1
}

server_port_release() {
  [ -z "$server_port_fd" ] || exec {server_port_fd}>&-
  server_port_fd=
}

# The inodes of the sockets on local port $1 (any address) whose lines in
# /proc/net/tcp* also match the awk condition $2 on the state ($4).
server_port_inodes() { # PORT CONDITION
  local hex
  hex=$(printf '%04X' "$1")
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    awk -v port=":$hex" '$2 ~ port "$" && $10 != 0 && ('"$2"') { print $10 }'
}

# True when the process $1 holds the socket with inode $2.
server_port_holds() { # PID INODE
  find "/proc/$1/fd" -lname "socket:\\[$2\\]" 2>/dev/null | grep -q .
}

server_port_listener() { # PID PORT
  local inode
  for inode in $(server_port_inodes "$2" '$4 == "0A" && $2 == "0100007F" port'); do
    server_port_holds "$1" "$inode" && return 0
  done
  return 1
}

server_port_held_elsewhere() { # PID PORT
  local inode
  for inode in $(server_port_inodes "$2" '$4 == "0A"'); do
    server_port_holds "$1" "$inode" || return 0
  done
  return 1
}
