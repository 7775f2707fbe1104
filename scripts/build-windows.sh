#!/usr/bin/env bash
# Builds the 32-bit Windows module, its log-server library and the reference
# host with Debian's i686 MinGW (posix threads),
# after installing what that needs (install-deps.sh win), and leaves
#   build/win32/bin/KELMSetup.dll, Vantrel.dll and kelm-host.exe
# with the Windows tests beside it in build/win32 (run them with
# scripts/test.sh win, or ctest --test-dir build/win32).
#
#   scripts/build-windows.sh [CMAKE_ARG...]
#
# KELM_BUILD_ROOT sets the folder of the build folders (default build/),
# KELM_JOBS the number of parallel compile jobs (default: one per CPU).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELM_BUILD_ROOT:-$root/build}/win32

"$root/scripts/install-deps.sh" win
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"${KELM_JOBS:-$(nproc)}"
echo "built $build/bin/KELMSetup.dll, $build/bin/Vantrel.dll and $build/bin/kelm-host.exe"
