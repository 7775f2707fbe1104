#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#
#   fuzz/run.sh [BUILD_DIR] [SECONDS]    (defaults: build/fuzz, 30)
#
# First every kept input is run once: the seeds in fuzz/corpus/TARGET and
# the inputs that once crashed, in fuzz/regressions/TARGET. Then each target
# fuzzes for SECONDS from those seeds and what earlier runs found (kept in
# BUILD_DIR/work/TARGET). Any crash, leak, time-out or sanitizer report
# fails the run; its input is left in BUILD_DIR/artifacts/TARGET/, to be
# kept in fuzz/regressions/TARGET once the fault is fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/fuzz}
seconds=${2:-30}
targets=(request ini datetime command report)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKELM_SANITIZE=fuzzer -DKELM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_request fuzz_ini fuzz_datetime fuzz_command fuzz_report

# The dynamic thread-local storage of the Firebird client library cannot be
# scanned by this LeakSanitizer: see tests/sanitizers/lsan.supp.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=0
for target in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$target"
  work="$build/work/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  # The command target's module logs beside the program that loads it.
  rm -rf "$build/fuzz/Logs"

  kept=("$root/fuzz/corpus/$target"/*)
  if compgen -G "$root/fuzz/regressions/$target/*" >/dev/null; then
    kept+=("$root/fuzz/regressions/$target"/*)
  fi
  echo "-- $target: ${#kept[@]} kept inputs"
  if ! "$program" -runs=1 "${kept[@]}" >"$build/$target.regressions.log" 2>&1; then
    tail -n 60 "$build/$target.regressions.log"
    echo "fuzz target $target fails on a kept input"
    failed=1
    continue
  fi

  echo "-- $target: fuzzing for $seconds s"
  if ! "$program" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "$root/fuzz/corpus/$target" >"$build/$target.log" 2>&1; then
    tail -n 80 "$build/$target.log"
    echo "fuzz target $target failed; the input is in $artifacts"
    failed=1
    continue
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$build/$target.log" | sed 's/^/   /'
done
rm -rf "$build/fuzz/Logs"
exit "$failed"
