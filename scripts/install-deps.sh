#!/usr/bin/env bash
# Installs the Debian packages that building and running need.
#   install-deps.sh demo     build tools, the Firebird client, embedded engine and isql
#   install-deps.sh package  the above, and what the Debian package is built with
#                            (dpkg-dev, file) and checked with (lintian)
#   install-deps.sh test     the above, GoogleTest, the Firebird server, rsyslog, and
#                            valgrind and clang with its sanitizer and fuzzer runtimes,
#                            and Chromium, which opens kelm-report's page headless
#   install-deps.sh win      the above, and the 32-bit and 64-bit Windows cross builds
#                            and their tests: i686 and x86-64 MinGW (posix threads),
#                            Wine with its 32-bit and 64-bit loaders and winegcc for
#                            both, and the i386 Firebird client that the 32-bit
#                            tests' fbclient.dll bridge forwards to (the 64-bit one
#                            forwards to the amd64 client of the Linux tests)
#   install-deps.sh compat   the test set, and debootstrap, which makes the compat
#                            stage's Debian 13 root (its own packages are installed
#                            inside it, by tests/compat/debian13-root.sh)
# Several sets may be named at once (install-deps.sh win compat).
set -euo pipefail

packages=(cmake ninja-build g++ binutils pkg-config libc-ares-dev libfbclient2 firebird-dev firebird3.0-server-core firebird3.0-utils)
package_packages=(dpkg-dev file lintian)
test_packages=("${package_packages[@]}" libgtest-dev firebird3.0-server rsyslog valgrind clang libclang-rt-14-dev chromium)
# wine32-tools:i386 would conflict with wine64-tools, whose winegcc -m32
# builds both Winelib bridges; googletest brings the sources that the
# Windows tests cross-build; gcc-multilib the small 32-bit program by which
# the win stage finds out whether this machine can execute 32-bit code.
win_packages=(wine wine32:i386 wine64 wine64-tools libwine-dev:i386 libwine-dev libfbclient2:i386 gcc-multilib
              g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix googletest)
compat_packages=(debootstrap)
[ $# -gt 0 ] || set -- demo
for set in "$@"; do
  case "$set" in
    demo) ;;
    package) packages+=("${package_packages[@]}") ;;
    test) packages+=("${test_packages[@]}") ;;
    win) packages+=("${test_packages[@]}" "${win_packages[@]}") ;;
    compat) packages+=("${test_packages[@]}" "${compat_packages[@]}") ;;
    *) echo "usage: $0 demo|package|test|win|compat..." >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
case " ${missing[*]}" in
  *:i386*)
    # The i386 packages need the architecture; installing them upgrades the
    # amd64 halves of shared libraries to the same versions.
    dpkg --print-foreign-architectures | grep -qx i386 || "${sudo[@]}" dpkg --add-architecture i386 ;;
esac
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
# The server package's own service is not wanted: the tests start private servers.
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
