#!/usr/bin/env bash
# Runs the README's demo command and checks the replies it prints.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(bash "$root/scripts/demo.sh" 2>&1) || { echo "$out"; echo "demo.sh failed"; exit 1; }
expected='sender=1 length=59 text=\x01Node=17,CALLNODE=17,KELMTYPE=2,KELMNODE=305,KELMTASKID=812
sender=1 length=59 text=\x01Node=17,CALLNODE=17,KELMTYPE=1,KELMNODE=306,KELMTASKID=813
sender=1 length=59 text=\x01Node=17,CALLNODE=17,KELMTYPE=4,KELMNODE=410,KELMTASKID=900
sender=2 length=60 text=\x01Node=18,CALLNODE=18,KELMTYPE=3,KELMNODE=501,KELMTASKID=1001
sender=3 length=8 text=\x01Node=99
sender=4 length=9 text=\x01Node=abc'
got=$(printf '%s\n' "$out" | grep '^sender=')
if [ "$got" != "$expected" ]; then
  printf '%s\n' "$out"
  echo "unexpected replies"
  exit 1
fi
printf '%s\n' "$out" | grep -q 'DBGetKELMListByCallNode(Node=17):: Count=3' || { printf '%s\n' "$out"; echo "no Count line"; exit 1; }
echo "demo: 6 replies as expected"
