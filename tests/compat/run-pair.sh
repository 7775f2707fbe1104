#!/usr/bin/env bash
# One client/server pair of the compat stage: the end-to-end tests of a
# build (its module and the client library of the system it runs on)
# against the Firebird server that KELM_FBSERVER_SYSROOT names (see
# tests/support/fbserver.sh), each program's output in LOGDIR.
#
#   run-pair.sh TITLE BUILD_DIR LOGDIR
#
# What runs: setup requests with rows and echo (embedded and over the
# server), the settings round trip, the module's words for the client's
# messages, a server killed in the middle of a stream and started again, a
# frozen server (the watchdog's abort of a connection test and of a query),
# a given-up attach (in the server's ON CONNECT trigger, and to a full
# queue) beside the host's own connections and at the host's exit,
# the load test through the server with its figures, and, against a 4.0
# server, Firebird4_test. Against another server, Firebird4_test must refuse
# it. Prints one line per program and the figures; exits non-zero when any
# program failed.
set -uo pipefail

[ $# -eq 3 ] || { echo "usage: $0 TITLE BUILD_DIR LOGDIR" >&2; exit 2; }
title=$1 build=$2 logs=$3
here=$(cd "$(dirname "$0")" && pwd)
tests=$build/tests
server_version=$(bash "$here/../support/fbserver.sh" version) || exit 1
# Load figures through a server take about ten seconds per thousand commands.
load_commands=${KELM_COMPAT_LOAD_COMMANDS:-1000}

export FIREBIRD_LOCK=$build/firebird-lock
mkdir -p "$FIREBIRD_LOCK" "$logs"
rm -f "$logs"/*.log
failed=0

# Runs one test program with a filter; EXPECT is "pass" or "refuse".
run() { # NAME EXPECT FILTER [VAR=VALUE...]
  local name=$1 expect=$2 filter=$3; shift 3
  local log=$logs/$name.log start status
  start=$(date +%s)
  env "$@" GTEST_FILTER="$filter" timeout 900 "$tests/$name" > "$log" 2>&1
  status=$?
  local took=$(( $(date +%s) - start )) result
  if [ "$expect" = refuse ]; then
    if [ "$status" -ne 0 ] && grep -q "these tests need a Firebird 4.0 server" "$log"; then
      result="refuses this server, as it must"
    else
      result="FAILED: did not refuse the server (exit $status)"
      failed=1
    fi
  elif [ "$status" -eq 0 ]; then
    result=passed
  else
    result="FAILED (exit $status)"
    failed=1
  fi
  printf '[%s] %-20s %s in %d s (%s)\n' "$title" "$name" "$result" "$took" "$log"
  # The figures the programs print, and the first failures.
  grep -E '^\[ (client|server|load|faults|stalls|firebird4) *\]' "$log" |
    grep -Ev '^\[ load     \] (after warm-up|resident|heap|stop)' | sed "s/^/[$title]   /"
  if [ "$result" != passed ] && [ "$expect" = pass ]; then
    grep -E -A12 'Failure$|FAILED  \]|Error|error' "$log" | head -n 40 | sed "s/^/[$title]   ! /"
  fi
}

echo "[$title] server: Firebird $server_version (system at ${KELM_FBSERVER_SYSROOT:-/}); build: $build"
run IBErrorText_test pass '*'
run KELMSettings_test pass '*'
run SetupRequest_test pass '*'
run ServerRestart_test pass '*'
run ServerFaults_test pass 'ServerFaults.AFrozenServerHasEveryRequestEchoedWithinItsDeadline:ServerFaults.AServerFrozenDuringAQueryHasTheQueryAbandoned'
run ConnectFaults_test pass 'ConnectFaults.AGivenUpAttachLeavesTheHostsConnectionsAlone:ConnectFaults.AnAttemptStillConnectingHoldsNeitherTheExitNorAPlace'
run Load_test pass '*' KELM_LOAD_SERVER=1 KELM_LOAD_COMMANDS="$load_commands"
case "$server_version" in
  4.*) run Firebird4_test pass '*' ;;
  *)   run Firebird4_test refuse '*' ;;
esac
exit "$failed"
