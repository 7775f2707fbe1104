#!/usr/bin/env bash
# Installs the Debian packages that building and running need.
#   install-deps.sh demo   build tools, the Firebird client, embedded engine and isql
#   install-deps.sh test   the above, GoogleTest, the Firebird server, rsyslog, and
#                          valgrind and clang with its sanitizer and fuzzer runtimes
set -euo pipefail

packages=(cmake ninja-build g++ binutils libfbclient2 firebird-dev firebird3.0-server-core firebird3.0-utils)
case "${1:-demo}" in
  demo) ;;
  test) packages+=(libgtest-dev firebird3.0-server rsyslog valgrind clang libclang-rt-14-dev) ;;
  *) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
# The server package's own service is not wanted: the tests start private servers.
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
