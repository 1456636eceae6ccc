#!/usr/bin/env bash
# A Windows tool as shipped: the GCC runtime linked in (no libstdc++, libgcc
# or winpthread DLL to carry along), nothing exported, ASLR and DEP, the
# project version in its VERSIONINFO, and, for kinetra.exe, the platform
# reached through Kinetra.dll's exports alone; built for MACHINE (x64 or
# x86).
#   check_tool_exe.sh OBJDUMP EXE VERSION MACHINE
set -euo pipefail
objdump=$1
exe=$2
version=$3
machine=$4
name=$(basename "$exe")
fail=0
problem() { echo "FAIL: $name $*"; fail=1; }
# shellcheck source=pe_machine.sh
. "$(dirname "$0")/pe_machine.sh"
check_machine "$exe" "$machine"

dump=$("$objdump" -p "$exe")
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | sort -f | xargs)
# The system DLLs a tool may import: Windows' own, present on every machine.
# kinetra.exe also reads the registry's list of ports (ADVAPI32) and serves
# HTTP for `kinetra serve` (Winsock: WS2_32, and MSWSOCK for AcceptEx, which
# Boost.Asio accepts connections with).
allowed="kernel32.dll msvcrt.dll"
if [ "$name" = kinetra.exe ]; then
  allowed="$allowed kinetra.dll advapi32.dll ws2_32.dll mswsock.dll"
fi
for dll in $imports; do
  case "${dll,,}" in
  libstdc++*.dll | libgcc*.dll | libwinpthread*.dll) problem "imports $dll: the runtime is not static" ;;
  *) grep -qwF -- "${dll,,}" <<<"$allowed" || problem "imports $dll, which is not among: $allowed" ;;
  esac
done
if [ "$name" = kinetra.exe ]; then
  grep -qix "kinetra.dll" <<<"${imports// /$'\n'}" || problem "does not import Kinetra.dll"
  # The axis_* calls are imports from Kinetra.dll, not a copy of the library.
  from_dll=$(sed -n '/DLL Name: Kinetra.dll/,/^$/p' <<<"$dump" | grep -c 'axis_' || true)
  [ "$from_dll" -gt 0 ] || problem "imports no axis_* function from Kinetra.dll"
  # A symbol axis_init (_axis_init on x86) may be the linker's import thunk,
  # a lone indirect jump through the import slot; any other body is a copy.
  first=$("$objdump" -d "$exe" | sed -n '/^[0-9a-f]* <_\?axis_init>:$/{n;p;}')
  if [ -n "$first" ] && ! grep -q 'jmp[[:space:]]*\*' <<<"$first"; then
    problem "holds its own axis_init: $first"
  fi
fi
if grep -q '^\[Ordinal/Name Pointer\] Table' <<<"$dump"; then
  problem "exports functions"
fi
for flag in DYNAMIC_BASE NX_COMPAT $(aslr_flags "$machine"); do
  grep -q "^[[:space:]]*$flag\$" <<<"$dump" || problem "lacks $flag"
done
strings=${objdump%objdump}strings
command -v "$strings" >/dev/null || strings=strings
resource=$("$strings" -el "$exe")
grep -qx "$version" <<<"$resource" || problem "the version $version is not in the VERSIONINFO"
grep -qx "$name" <<<"$resource" || problem "OriginalFilename is not $name"

[ "$fail" -eq 0 ] || exit 1
echo "$name ($machine): imports $imports; nothing exported; $(aslr_flags "$machine" | sed 's/HIGH_ENTROPY_VA/high-entropy /')ASLR, DEP; version $version"
