#!/usr/bin/env bash
# Checks, from the disassembly of a built 32-bit DLL (with its symbol
# table: the functions' ends are read from it), that each exported
# stdcall function named returns with `ret` of its own argument bytes, so
# that it removes from a Windows caller's stack exactly what the caller
# pushed: every return of the function (its cold part included) is
# `ret $BYTES`, or a plain `ret` for 0 bytes.
#   check-stdcall.sh OBJDUMP DLL NAME=BYTES...
set -euo pipefail
objdump=$1 dll=$2; shift 2
fail() { echo "check-stdcall.sh: $*" >&2; exit 1; }
headers=$("$objdump" -p "$dll")
base=$(printf '%s\n' "$headers" | awk '$1 == "ImageBase" { print $2 }')
[ -n "$base" ] || fail "$dll: no ImageBase"

# RVA of the export named $1: its index in the name table, then that
# index's entry of the address table.
export_rva() {
  local index
  index=$(printf '%s\n' "$headers" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          sed -n "s/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*$1\$/\1/p")
  [ -n "$index" ] || return 1
  printf '%s\n' "$headers" | sed -n '/^Export Address Table --/,/^$/p' |
    sed -n "s/^[[:space:]]*\[[[:space:]]*$index\][[:space:]]*+base\[[[:space:]]*[0-9]*\][[:space:]]*\([0-9a-f]*\) Export RVA.*/\1/p"
}

# The instructions of the function that starts at address $1 (hex), up to
# the next symbol; its name on the first line.
function_at() {
  local listing
  listing=$("$objdump" -d --no-show-raw-insn --start-address="0x$1" --stop-address="$(printf '0x%x' $((0x$1 + 0x10000)))" "$dll")
  awk '/^[0-9a-f]+ <.*>:$/ { if (!seen++) print; next } seen == 1 && /:\t/ { print }' <<<"$listing"
}

status=0
for entry in "$@"; do
  name=${entry%=*} bytes=${entry#*=}
  rva=$(export_rva "$name") || { echo "$dll does not export $name"; status=1; continue; }
  start=$(printf '%x' $((0x$base + 0x$rva)))
  body=$(function_at "$start")
  symbol=$(printf '%s\n' "$body" | sed -n '1s/^[0-9a-f]* <\(.*\)>:$/\1/p')
  # Without its symbol table the function's end is not known.
  case "$symbol" in
    ""|.text*) fail "$dll has no symbol for $name (stripped?): check the file it was made from" ;;
  esac
  # The function's cold part, which GCC splits off into a symbol of its own.
  cold=$("$objdump" -d --no-show-raw-insn --disassemble="$symbol.cold" "$dll" | grep -P ':\t' || true)
  rets=$(printf '%s\n%s\n' "$body" "$cold" | grep -P '\tret[lw]?\b' | sed 's/.*\tret[lw]\? *//; s/ *$//' || true)
  want=$([ "$bytes" -eq 0 ] && echo "" || printf '$0x%x' "$bytes")
  if [ -z "$(printf '%s\n' "$body" | grep -P '\tret')" ]; then
    echo "$name ($symbol): no ret found"; status=1
  elif printf '%s\n' "$rets" | grep -qvxF -- "$want"; then
    found=$(printf '%s\n' "$rets" | sort -u | sed 's/^/ret /; s/ $//' | paste -sd, -)
    echo "$name ($symbol): returns with $found instead of $(echo "ret $want" | sed 's/ $//')"
    status=1
  else
    echo "$name ($symbol): every return removes $bytes bytes of arguments"
  fi
done
exit $status
