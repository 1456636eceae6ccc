#!/usr/bin/env bash
# After the Windows tests: no program they started may still run in their
# Wine prefix. Wine's own processes, which live as long as the prefix's
# server (wineserver, services.exe, winedevice.exe, plugplay.exe, svchost.exe,
# rpcss.exe, explorer.exe), are not counted; the suite stops the server
# afterwards. A process belongs to the prefix when its environment names it.
#   no_wine_left.sh WINEPREFIX...
set -uo pipefail
left=0
for prefix in "$@"; do
  prefix=$(realpath -m "$prefix")
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$pid" != $$ ] || continue
    # Zombies and processes that are gone by now have no environment to read.
    env=$({ tr '\0' '\n' <"$dir/environ"; } 2>/dev/null) || continue
    grep -qxF "WINEPREFIX=$prefix" <<<"$env" || grep -qxF "WINEPREFIX=$prefix/" <<<"$env" || continue
    cmd=$({ tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null)
    [ -n "$cmd" ] || continue
    program=${cmd%% *}
    program=${program##*[\\/]}
    case "${program,,}" in
    wineserver* | services.exe | winedevice.exe | plugplay.exe | svchost.exe | rpcss.exe | explorer.exe) continue ;;
    esac
    case "$(ps -o stat= -p "$pid" 2>/dev/null)" in
    Z* | "") continue ;;
    esac
    echo "FAIL: still running in $prefix: pid $pid: $cmd"
    left=$((left + 1))
  done
done
[ "$left" -eq 0 ] || exit 1
echo "no test program left running in $*"
