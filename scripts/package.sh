#!/usr/bin/env bash
# Builds the packages, after installing what that needs:
#   build/pkg/kelm-setup_<version>-1_<arch>.deb    the Linux build (Release)
#   build/win32-pkg/KELMSetup-<version>-win32.zip  with --windows: the 32-bit
#   build/win64-pkg/KELMSetup-<version>-win64.zip  and 64-bit Windows builds
#                                                  (MinGW)
#
#   scripts/package.sh [--windows]
#
# KELM_BUILD_ROOT sets the folder of the build folders (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
builds=${KELM_BUILD_ROOT:-$root/build}
windows=0
case "${1:-}" in
  "") ;;
  --windows) windows=1 ;;
  *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
esac

if [ "$windows" -eq 1 ]; then
  "$root/scripts/install-deps.sh" win
else
  "$root/scripts/install-deps.sh" package
fi

deb_build=$builds/pkg
cmake -S "$root" -B "$deb_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_TESTS=OFF \
      -DKELM_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$deb_build" -j"$(nproc)"
rm -f "$deb_build"/*.deb
(cd "$deb_build" && cpack -G DEB >/dev/null)
echo "built $(ls "$deb_build"/*.deb)"

if [ "$windows" -eq 1 ]; then
  for arch in win32 win64; do
    case "$arch" in
      win32) toolchain=mingw-w64-i686.cmake ;;
      win64) toolchain=mingw-w64-x86_64.cmake ;;
    esac
    zip_build=$builds/$arch-pkg
    cmake -S "$root" -B "$zip_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
          -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_TESTS=OFF -DKELM_WERROR=ON >/dev/null
    cmake --build "$zip_build" -j"$(nproc)"
    rm -f "$zip_build"/*.zip
    (cd "$zip_build" && cpack -G ZIP >/dev/null)
    echo "built $(ls "$zip_build"/*.zip)"
  done
fi
