#!/usr/bin/env bash
# Builds the packages, after installing what that needs:
#   build/pkg/kelm-setup_<version>-1_<arch>.deb    the Linux build (Release)
#   build/win32-pkg/KELMSetup-<version>-win32.zip  with --windows: the 32-bit
#                                                  Windows build (MinGW)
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
  zip_build=$builds/win32-pkg
  cmake -S "$root" -B "$zip_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DKELM_BUILD_TESTS=OFF -DKELM_WERROR=ON >/dev/null
  cmake --build "$zip_build" -j"$(nproc)"
  rm -f "$zip_build"/*.zip
  (cd "$zip_build" && cpack -G ZIP >/dev/null)
  echo "built $(ls "$zip_build"/*.zip)"
fi
