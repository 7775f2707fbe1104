#!/usr/bin/env bash
# Runs the README's demo command and checks the replies it prints.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(bash "$root/scripts/demo.sh" 2>&1) || { echo "$out"; echo "demo.sh failed"; exit 1; }
# The replies to Node=17, Node=18, Node=99 and Node=abc on the demo database.
expected=$(cat "$root/tests/demo-replies.txt")
got=$(printf '%s\n' "$out" | grep '^sender=')
if [ "$got" != "$expected" ]; then
  printf '%s\n' "$out"
  echo "unexpected replies"
  exit 1
fi
printf '%s\n' "$out" | grep -q 'DBGetKELMListByCallNode(Node=17):: Count=3' || { printf '%s\n' "$out"; echo "no Count line"; exit 1; }
echo "demo: 6 replies as expected"
