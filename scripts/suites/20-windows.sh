# Kinetra.dll, kinetra.exe, kinetra-sim.exe and kinetra-spy.exe cross-built
# with mingw-w64 for x64 and for x86, and the whole test suite run under Wine
# for each (the x86 build in a 32-bit prefix of its own): the library's Win32
# serial path against COM ports that Wine maps onto socat-linked ptys
# (tests/windows/wine-run.sh). The Windows tools are tested against the
# native ones on the other end of a pair, so those are built first (the
# release suite has usually built them already). Each Wine prefix lives in
# its build folder (build/windows/wine, build/windows-x86/wine). Every test
# stops the programs it started and waits for their exit; that none is left
# running is checked at the end, then the prefixes' servers are stopped.
set -euo pipefail
cmake --preset release >/dev/null
cmake --build --preset release --target kinetra kinetra-sim
export KINETRA_NATIVE_TOOLS=$PWD/build/release/tools
# shellcheck source=../../tests/windows/wine-prefixes.sh
. tests/windows/wine-prefixes.sh
WINEPREFIX=${prefixes[0]} cmake --workflow --preset windows
WINEPREFIX=${prefixes[1]} cmake --workflow --preset windows-x86
bash tests/windows/no_wine_left.sh "${prefixes[@]}"
