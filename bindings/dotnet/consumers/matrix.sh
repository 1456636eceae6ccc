#!/usr/bin/env bash
# Kinetra.Net as users' own projects meet it: each project here is copied to a scratch folder
# outside the repository (no Directory.Build.props of ours above it), restored from the packed
# nupkg in a local folder feed, and built with the .NET SDK's MSBuild; check_output.py then says
# which Kinetra.dll files landed where, and their PE machine type. Last, self-contained Windows
# publishes run on Windows' own .NET runtime under Wine against kinetra-sim on a COM port.
#
# Usage: matrix.sh FEED_DIR VERSION KINETRA_SIM STATE_DIR
#   STATE_DIR keeps the NuGet packages folder and the Wine prefix between runs.
# Prints a table of the consumers and ends with "consumers: N passed, N failed".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
feed=$(cd "$1" && pwd)
version=$2
sim=$3
state=$4
nupkg=$feed/Kinetra.Net.$version.nupkg
mkdir -p "$state"
state=$(cd "$state" && pwd)
work=$(mktemp -d /tmp/kinetra-consumers.XXXXXX)
passed=0
failed=0
note() { if [ "$1" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "consumers: FAILED: $2" >&2; fi; }

pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ ! -d "${WINEPREFIX:-/nonexistent}" ] || wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop EXIT
cp -r "$here"/. "$work"/
# The package under test, never one left in the packages folder by an earlier run.
rm -rf "$state/packages/kinetra.net"
cat >"$work/nuget.config" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <packageSources>
    <add key="kinetra-local" value="$feed" />
  </packageSources>
  <config>
    <add key="globalPackagesFolder" value="$state/packages" />
  </config>
</configuration>
EOF
log=$work/build.log
table=()
# consumer NAME DIR OUTDIR TFM EXPECTED... -- BUILD ARGS: builds, then checks OUTDIR.
consumer() {
  local name=$1 dir=$2 outdir=$3 tfm=$4
  shift 4
  local expected=()
  while [ "$1" != "--" ]; do expected+=("$1"); shift; done
  shift
  echo "--- consumer $name: $*"
  if ! (cd "$work" && "$@") >>"$log" 2>&1; then
    note 1 "$name did not build (see the log below)"
    tail -n 30 "$log" >&2
    table+=("| $name | | build failed | |")
    return
  fi
  local row rc=0
  row=$(/usr/bin/python3 "$here/check_output.py" "$name" "$work/$outdir" "$nupkg" "$tfm" "${expected[@]}") || rc=$?
  table+=("$row")
  note $rc "$name: $row"
}

p="-p:KinetraVersion=$version"
both=(x86/Kinetra.dll=x86 x64/Kinetra.dll=x64)
for platform in AnyCPU x86 x64; do
  cp -r "$work/Net48App" "$work/Net48App-$platform"
  if [ $platform = AnyCPU ]; then want=("${both[@]}"); else want=(Kinetra.dll=$platform); fi
  consumer "net48 exe $platform" Net48App-$platform out/net48-$platform net462 "${want[@]}" -- \
    dotnet build Net48App-$platform -c Release -o out/net48-$platform $p -p:PlatformTarget=$platform
done
consumer "net48 exe using a net48 library" Net48LibApp Net48LibApp/bin/Release/net48 net462 "${both[@]}" -- \
  dotnet build Net48LibApp -c Release $p

# packages.config: what NuGet's restore does for it, each listed package unpacked into
# packages/<id>.<version>/ (no nuget.exe here), then the classic project built with MSBuild.
sed -i "s/KINETRA_VERSION/$version/g" "$work/Legacy/Legacy.csproj" "$work/Legacy/packages.config"
refs=$(ls "$state"/packages/microsoft.netframework.referenceassemblies.net48/1.0.3/*.nupkg 2>/dev/null || true)
/usr/bin/python3 - "$work" "$nupkg" "$refs" <<'EOF'
import sys, zipfile, xml.etree.ElementTree as ET
work, ours, refs = sys.argv[1:4]
found = {"Kinetra.Net": ours, "Microsoft.NETFramework.ReferenceAssemblies.net48": refs}
for p in ET.parse(work + "/Legacy/packages.config").getroot():
    with zipfile.ZipFile(found[p.get("id")]) as z:
        z.extractall("%s/packages/%s.%s" % (work, p.get("id"), p.get("version")))
EOF
consumer "legacy csproj, packages.config" Legacy Legacy/bin/Release net462 "${both[@]}" -- \
  dotnet msbuild Legacy/Legacy.csproj -p:Configuration=Release -v:m

consumer "net8.0 AnyCPU" Net8App out/net8-any net8.0 runtimes/win-x64/native/Kinetra.dll=x64 \
  runtimes/win-x86/native/Kinetra.dll=x86 runtimes/linux-x64/native/libKinetra.so=linux-x64 -- \
  dotnet build Net8App -c Release -o out/net8-any $p
for arch in x64 x86; do
  cp -r "$work/Net8App" "$work/Net8App-$arch"
  consumer "net8.0 -r win-$arch" Net8App-$arch out/net8-win-$arch net8.0 Kinetra.dll=$arch -- \
    dotnet build Net8App-$arch -c Release -r win-$arch -o out/net8-win-$arch $p
  cp -r "$work/Net8App" "$work/Net8App-sc-$arch"
  consumer "net8.0 self-contained win-$arch publish" Net8App-sc-$arch out/sc-win-$arch net8.0 Kinetra.dll=$arch -- \
    dotnet publish Net8App-sc-$arch -c Release -r win-$arch --self-contained -o out/sc-win-$arch $p
done

# The raw P/Invoke listing of the .NET API page (docs/reference/dotnet-api.md): built for
# .NET Framework 4.8 (so it uses nothing newer), then run on Mono against the package's
# libKinetra.so and kinetra-sim.
/usr/bin/python3 - "$here/../../../docs/reference/dotnet-api.md" "$work/ReadmePInvoke/Listing.cs" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
after = text[text.index("For a program that wants no wrapper"):]
open(sys.argv[2], "w", encoding="utf-8").write(re.search(r"```csharp\n(.*?)```", after, re.S).group(1))
EOF
consumer "README P/Invoke listing, net48" ReadmePInvoke ReadmePInvoke/bin/Release/net48 none -- \
  dotnet build ReadmePInvoke -c Release
readme=$work/ReadmePInvoke/bin/Release/net48
rc=1
if [ -f "$readme/ReadmePInvoke.exe" ]; then
  /usr/bin/python3 -c 'import sys, zipfile; open(sys.argv[2], "wb").write(zipfile.ZipFile(sys.argv[1]).read("runtimes/linux-x64/native/libKinetra.so"))' \
    "$nupkg" "$readme/libKinetra.so"
  "$sim" --rate 20 >"$work/readme.port" 2>"$work/readme.sim" &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$work/readme.port" ] && break; sleep 0.1; done
  rc=0
  mono "$readme/ReadmePInvoke.exe" "$(head -n 1 "$work/readme.port")" || rc=1
fi
note $rc "the README's P/Invoke listing did not run on Mono"
table+=("| README P/Invoke listing on Mono (net48 build) | | libKinetra.so from the package | $([ $rc -eq 0 ] && echo 'moved, refusal text decoded, upload read' || echo FAILED) |")

echo "--- Windows' own .NET under Wine"
# A prefix of our own. mscoree must stay enabled: with it disabled, Wine's loader refuses the
# runtime's IL-only DLLs ("Could not load file or assembly ...System.Runtime.dll. Module not found").
export WINEPREFIX=$state/wine WINEDEBUG=-all WINEDLLOVERRIDES="mshtml="
ports=$state/ports
mkdir -p "$ports"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i </dev/null >/dev/null 2>&1
fi
printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n"COM21"="%s/com21"\n' "$ports" >"$state/ports.reg"
wine regedit /S "Z:${state//\//\\}\\ports.reg" </dev/null >/dev/null 2>&1
wineserver -w # the port mapping is read when the next server starts

# wine_run NAME EXE: runs EXE on \\.\COM21, linked by a fresh socat pair to a fresh
# kinetra-sim; its output lands in $work/NAME.out, the simulator's log in $work/NAME.sim.
wine_run() {
  local name=$1 exe=$2
  rm -f "$ports/com21" "$ports/sim21"
  socat pty,raw,echo=0,link="$ports/com21" pty,raw,echo=0,link="$ports/sim21" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -e "$ports/sim21" ] && break; sleep 0.1; done
  "$sim" --port "$ports/sim21" --rate 20 >/dev/null 2>"$work/$name.sim" &
  pids+=($!)
  sleep 0.3
  wine "$exe" '\\.\COM21' </dev/null 2>&1 | tr -d '\r' >"$work/$name.out" || true
  kill "${pids[@]: -2}" 2>/dev/null || true
  sed 's/^/    /' "$work/$name.out"
  return 0
}

for arch in x64 x86; do
  exe=$work/out/sc-win-$arch/Net8App.exe
  [ -f "$exe" ] || { note 1 "no win-$arch publish to run under Wine"; continue; }
  bits=$([ $arch = x64 ] && echo 64 || echo 32)
  wine_run "wine-$arch" "$exe"
  out=$work/wine-$arch.out
  rc=0
  { grep -q "^process: $bits-bit on Microsoft Windows" "$out" && grep -q '^read back: X 250$' "$out" &&
    grep -q '^refused: Y Y轴超出限位$' "$out" && grep -q '^consumer: done$' "$out" &&
    grep -q 'move X (0xA1) len 6 X\[target 250 aux1 1 aux2 2\] CRC good' "$work/wine-$arch.sim"; } || rc=1
  note $rc "the win-$arch publish under Wine did not move, read back and get the refusal"
  table+=("| Wine: self-contained win-$arch on .NET's Windows runtime | | $(grep -m1 '^process:' "$out" | sed 's/^process: //') | $([ $rc -eq 0 ] && echo 'moved, read X 250 back, LimitException' || echo FAILED) |")
done

# The netstandard2.0 build's own loading (LoadLibraryEx, as on .NET Framework) on Windows' loader,
# in a 32-bit process with both DLLs in x86\ and x64\, the AnyCPU layout: it must take x86\.
pkgdir=$state/packages/kinetra.net/$version
consumer "netstandard2.0 assembly, x86\\ and x64\\ (self-contained win-x86)" NetstdApp out/netstd-x86 netstandard2.0 \
  "${both[@]}" -- dotnet publish NetstdApp -c Release -r win-x86 --self-contained -o out/netstd-x86 \
  -p:KinetraPackageDir="$pkgdir"
if [ -f "$work/out/netstd-x86/NetstdApp.exe" ]; then
  wine_run wine-netstd "$work/out/netstd-x86/NetstdApp.exe"
  rc=0
  { grep -q '^process: 32-bit on Microsoft Windows' "$work/wine-netstd.out" &&
    grep -q '^read back: X 250$' "$work/wine-netstd.out" && grep -q '^consumer: done$' "$work/wine-netstd.out"; } || rc=1
  note $rc "the netstandard2.0 assembly did not load x86\\Kinetra.dll in a 32-bit process under Wine"
  table+=("| Wine: netstandard2.0 assembly (LoadLibraryEx path), 32-bit, x86\\ and x64\\ present | lib/netstandard2.0 | x86\\Kinetra.dll loaded | $([ $rc -eq 0 ] && echo 'moved, read X 250 back, LimitException' || echo FAILED) |")
fi

# The resolver's own search, on Windows' loader: the DLL moved into x64\ is found there; a DLL of
# the wrong bitness there, and none beside the program, gives the message naming both places.
sc=$work/out/sc-win-x64
if [ -f "$sc/Kinetra.dll" ] && [ -f "$work/out/sc-win-x86/Kinetra.dll" ]; then
  mkdir -p "$sc/x64"
  mv "$sc/Kinetra.dll" "$sc/x64/Kinetra.dll"
  wine_run wine-subfolder "$sc/Net8App.exe"
  rc=0
  grep -q '^consumer: done$' "$work/wine-subfolder.out" || rc=1
  note $rc "Kinetra.dll in x64\\ beside the program was not found"
  cp "$work/out/sc-win-x86/Kinetra.dll" "$sc/x64/Kinetra.dll"
  wine_run wine-wrong-bitness "$sc/Net8App.exe"
  rc=0
  { grep -q '^not loaded: Kinetra.dll for this x64 process could not be loaded' "$work/wine-wrong-bitness.out" &&
    grep -qF 'sc-win-x64\x64\Kinetra.dll: present, but would not load' "$work/wine-wrong-bitness.out" &&
    grep -qF 'sc-win-x64\Kinetra.dll: no such file' "$work/wine-wrong-bitness.out"; } || rc=1
  note $rc "an x86 DLL in x64\\ did not give the message naming the places tried"
fi

echo
echo "| Consumer | Kinetra.Net.dll | Native files in the output (PE machine) | Result |"
echo "|---|---|---|---|"
printf '%s\n' "${table[@]}"
echo "consumers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
