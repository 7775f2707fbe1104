#!/usr/bin/env bash
# Finds out whether this machine executes 32-bit x86 programs, by building
# a small one and running it: prints "yes" or "no". Some x86-64 kernels
# execute none (every i386 ELF file ends with "Exec format error"), and
# 32-bit Wine cannot start there. Exits non-zero, with the reason, when the
# program cannot be built or ends in any other way than those two.
#   runs-i386.sh
set -euo pipefail
fail() { echo "runs-i386.sh: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/kelm-i386-XXXXXX)
trap 'rm -rf "$work"' EXIT
printf 'int main(void) { return 42; }\n' >"$work/probe.c"
gcc -m32 -static -o "$work/probe" "$work/probe.c" 2>"$work/build.log" ||
  { cat "$work/build.log" >&2; fail "cannot build a 32-bit program (package gcc-multilib)"; }
status=0
"$work/probe" 2>"$work/run.log" || status=$?
case "$status" in
  42) echo yes ;;
  126) grep -q 'Exec format error' "$work/run.log" && echo no ||
         { cat "$work/run.log" >&2; fail "the 32-bit program could not be executed"; } ;;
  *) cat "$work/run.log" >&2; fail "the 32-bit program ended with status $status" ;;
esac
