#!/usr/bin/env bash
# Checks the face of a built DLL: it exports exactly the names given,
# undecorated, and imports only DLLs of the system (none of MinGW's runtime
# libraries, which are linked in statically).
#   check-exports.sh OBJDUMP DLL NAME...
set -euo pipefail
objdump=$1 dll=$2; shift 2
dump=$("$objdump" -p "$dll")

exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
expected=$(printf '%s\n' "$@" | sort)
status=0
if [ "$exports" != "$expected" ]; then
  echo "exports of $dll:"; printf '  %s\n' $exports
  echo "expected:"; printf '  %s\n' $expected
  status=1
fi

# The DLLs that every Windows since XP has in its system folder.
system='^(kernel32|advapi32|msvcrt|ntdll|user32|ws2_32|shell32|ole32)\.dll$'
while read -r name; do
  if ! printf '%s\n' "$name" | tr 'A-Z' 'a-z' | grep -Eq "$system"; then
    echo "$dll imports $name, which is not a system DLL"
    status=1
  fi
done < <(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')

[ $status -eq 0 ] && echo "$dll: exports $(printf '%s ' $exports)and imports system DLLs only"
exit $status
