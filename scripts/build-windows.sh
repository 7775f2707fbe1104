#!/usr/bin/env bash
# Builds the Windows module, its log-server library and the reference host
# for 32-bit and for 64-bit Windows with Debian's MinGW-w64 (posix threads),
# after installing what that needs (install-deps.sh win), and leaves
#   build/win32/bin/KELMSetup.dll, Vantrel.dll and kelm-host.exe   (i686)
#   build/win64/bin/KELMSetup.dll, Vantrel.dll and kelm-host.exe   (x86-64)
# with each build's Windows tests beside it in build/win32 and build/win64
# (run them with scripts/test.sh win, or ctest --test-dir build/win64).
#
#   scripts/build-windows.sh [--arch win32|win64] [CMAKE_ARG...]
#
# KELM_BUILD_ROOT sets the folder of the build folders (default build/),
# KELM_JOBS the number of parallel compile jobs (default: one per CPU).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
builds=${KELM_BUILD_ROOT:-$root/build}
archs=(win32 win64)
if [ "${1:-}" = --arch ]; then
  case "${2:-}" in
    win32|win64) archs=("$2") ;;
    *) echo "usage: $0 [--arch win32|win64] [CMAKE_ARG...]" >&2; exit 2 ;;
  esac
  shift 2
fi

"$root/scripts/install-deps.sh" win
for arch in "${archs[@]}"; do
  case "$arch" in
    win32) toolchain=mingw-w64-i686.cmake ;;
    win64) toolchain=mingw-w64-x86_64.cmake ;;
  esac
  build=$builds/$arch
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_WERROR=ON "$@" >/dev/null
  cmake --build "$build" -j"${KELM_JOBS:-$(nproc)}"
  echo "built $build/bin/KELMSetup.dll, $build/bin/Vantrel.dll and $build/bin/kelm-host.exe ($arch)"
done
