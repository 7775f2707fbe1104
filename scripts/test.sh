#!/usr/bin/env bash
# Installs what the tests need, then runs every stage of the test command;
# exits non-zero at the first stage that fails:
#   build     the normal build with warnings as errors, and the whole suite
#   valgrind  kelm-host under valgrind memcheck against the embedded demo
#             database, from load to unload
#   asan      an AddressSanitizer + UndefinedBehaviorSanitizer build of the
#             module, the host and every test, and the whole suite
#   tsan      a ThreadSanitizer build of the same, and the whole suite
#   fuzz      the libFuzzer targets (clang), each for a bounded time
#   win       the 64-bit and 32-bit Windows builds (scripts/build-windows.sh)
#             and their tests under Wine, each in a private prefix, against
#             a loopback server. The 64-bit suite runs on every x86-64
#             machine; the 32-bit one where this machine executes 32-bit
#             programs (tests/wine/runs-i386.sh finds out), and elsewhere
#             only its checks of the built files, with a line saying so
#   package   the Debian package and the Windows ZIPs (scripts/package.sh):
#             lintian on the package, the installed host and module run from
#             a scratch root (tests/packaging/deb_test.sh), each ZIP's run
#             under Wine (tests/packaging/zip_test.sh; the 32-bit one by the
#             same rule as the 32-bit suite)
#   compat    the end-to-end tests between the Firebird clients and servers
#             of Debian 12 (3.0) and Debian 13 (4.0): a Debian 13 root made
#             with debootstrap (or reused while fresh), the module built in
#             it, four client/server pairs (tests/compat/compat.sh); needs
#             root, about four minutes with the root reused
# The tests start their own Firebird servers. A sanitizer report of any
# process, a test's child processes included, fails its stage.
#
#   scripts/test.sh [STAGE...]   (default: all stages, in this order)
#
# KELM_FUZZ_SECONDS sets the time of each fuzz target (default 30);
# KELM_BUILD_ROOT the folder of the build folders (default build/);
# KELM_JOBS the number of parallel build and test jobs (default: one per CPU).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
builds=${KELM_BUILD_ROOT:-$root/build}
jobs=${KELM_JOBS:-$(nproc)}
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(build valgrind asan tsan fuzz win package compat)

sets=(test)
case " ${stages[*]} " in *" win "*) sets=(win) ;; esac # what the other stages need, and more
case " ${stages[*]} " in *" compat "*) sets+=(compat) ;; esac
"$root/scripts/install-deps.sh" "${sets[@]}"

configure_and_build() { # BUILD_DIR CMAKE_ARGS...
  local build=$1; shift
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELM_WERROR=ON "$@" >/dev/null
  cmake --build "$build" -j"$jobs"
}

# Runs the suite of BUILD_DIR with the sanitizer's reports written to files
# of their own, then fails when the suite failed or any report was written.
# The demo test is left out: it runs the release build of scripts/demo.sh.
# LeakSanitizer's own tracer sometimes crashes at a process's exit while
# another thread is starting or ending ("Tracer caught signal 11", a fault
# of the sanitizer, with no leak report); when that is all the reports say,
# the tests that failed are run once more, and their new reports decide.
run_sanitized_suite() { # BUILD_DIR
  local build=$1 reports=$1/sanitizer-reports status=0
  sanitized_ctest "$build" "$reports" -E '^demo$' || status=$?
  if compgen -G "$reports/*" >/dev/null && only_tracer_crashes "$reports"; then
    echo "LeakSanitizer's tracer crashed (a fault of the sanitizer, not a leak report) in:"
    grep -l "LeakSanitizer has encountered a fatal error" "$reports"/* | sed 's/^/  /'
    echo "running the failed tests once more"
    status=0
    sanitized_ctest "$build" "$reports" --rerun-failed || status=$?
  fi
  if compgen -G "$reports/*" >/dev/null; then
    for report in "$reports"/*; do
      echo "---- $report"
      head -n 200 "$report"
    done
    echo "sanitizer reports in $reports"
    status=1
  fi
  return "$status"
}

sanitized_ctest() { # BUILD_DIR REPORTS CTEST_ARGS...
  local build=$1 reports=$2; shift 2
  rm -rf "$reports"
  mkdir -p "$reports"
  ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
  TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp:second_deadlock_stack=1:log_path=$reports/tsan" \
    ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
}

# True when every report in REPORTS is a crash of LeakSanitizer's tracer and
# nothing else.
only_tracer_crashes() { # REPORTS
  local report
  for report in "$1"/*; do
    grep -q "LeakSanitizer has encountered a fatal error" "$report" || return 1
    ! grep -v -e "Tracer caught signal" -e "LeakSanitizer has encountered a fatal error" -e "HINT:" -e '^$' \
      "$report" | grep -q . || return 1
  done
}

# "yes" when this machine executes 32-bit x86 programs, "no" when it does
# not; asked once, when a stage needs it.
i386_runs=
runs_i386() {
  if [ -z "$i386_runs" ]; then
    i386_runs=$(bash "$root/tests/wine/runs-i386.sh") ||
      { echo "test.sh: cannot tell whether this machine executes 32-bit x86 programs" >&2; exit 1; }
  fi
  [ "$i386_runs" = yes ]
}
not_run_i386() { # WHAT
  echo "win32: not run: this machine cannot execute 32-bit x86 programs ($1)"
}

# Runs the Windows suite of the build ARCH (its tests under Wine, or with
# --static only those that read the built files), then ends the prefix's
# wineserver and Wine's background programs at once, not a minute later.
windows_suite() { # ARCH [--static]
  local arch=$1 status=0 only=()
  [ "${2:-}" != --static ] || only=(-L static)
  ctest --test-dir "$builds/$arch" --output-on-failure -j"$jobs" "${only[@]}" || status=$?
  bash "$root/tests/wine/wineprefix.sh" stop "$builds/$arch/wineprefix"
  return "$status"
}

# The ZIP of ARCH checked (tests/packaging/zip_test.sh), run under Wine
# against the loopback server unless --static is given.
windows_zip() { # ARCH [--static]
  local arch=$1 status=0 zip
  zip=$(ls "$builds/$arch-pkg"/*.zip)
  if [ "${2:-}" = --static ]; then
    bash "$root/tests/packaging/zip_test.sh" --static "$zip" "$arch" "$builds/$arch-pkg/bin"
    return
  fi
  bash "$root/tests/wine/with-fbserver.sh" bash "$root/tests/packaging/zip_test.sh" "$zip" "$arch" \
    "$builds/$arch-pkg/bin" "$builds/$arch/wine-run" "$builds/$arch/tests/wine/fbclient.dll" || status=$?
  bash "$root/tests/wine/wineprefix.sh" stop "$builds/$arch/wineprefix"
  return "$status"
}

for stage in "${stages[@]}"; do
  start=$(date +%s)
  echo "== stage $stage"
  case "$stage" in
    build)
      configure_and_build "$builds/test"
      ctest --test-dir "$builds/test" --output-on-failure -j"$jobs"
      ;;
    valgrind)
      configure_and_build "$builds/test"
      bash "$root/tests/sanitizers/valgrind.sh" "$builds/test"
      ;;
    asan)
      configure_and_build "$builds/asan" -DKELM_SANITIZE=address
      KELM_LOAD_COMMANDS=20000 run_sanitized_suite "$builds/asan"
      ;;
    tsan)
      # The load test's eight host threads run under the sanitizer too, with
      # 2,000 commands each instead of 20,000.
      configure_and_build "$builds/tsan" -DKELM_SANITIZE=thread
      KELM_LOAD_COMMANDS=2000 run_sanitized_suite "$builds/tsan"
      ;;
    fuzz)
      bash "$root/fuzz/run.sh" "$builds/fuzz" "${KELM_FUZZ_SECONDS:-30}"
      ;;
    package)
      # The ZIPs are run with the Windows tests' Wine prefixes and
      # fbclient.dll bridges, which the Windows builds make.
      KELM_BUILD_ROOT=$builds bash "$root/scripts/build-windows.sh"
      KELM_BUILD_ROOT=$builds bash "$root/scripts/package.sh" --windows
      bash "$root/tests/packaging/deb_test.sh" "$(ls "$builds"/pkg/*.deb)"
      windows_zip win64
      if runs_i386; then
        windows_zip win32
      else
        windows_zip win32 --static
        not_run_i386 "the ZIP's static checks passed"
      fi
      ;;
    win)
      KELM_BUILD_ROOT=$builds bash "$root/scripts/build-windows.sh"
      windows_suite win64
      if runs_i386; then
        windows_suite win32
      else
        windows_suite win32 --static
        not_run_i386 "static checks passed"
      fi
      ;;
    compat)
      configure_and_build "$builds/test"
      bash "$root/tests/compat/compat.sh" "$builds/test" "$builds/compat"
      ;;
    *)
      echo "unknown stage $stage (build, valgrind, asan, tsan, fuzz, package, win, compat)" >&2
      exit 2
      ;;
  esac
  echo "== stage $stage passed in $(( $(date +%s) - start )) s"
done
