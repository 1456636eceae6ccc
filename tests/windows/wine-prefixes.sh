# Sourced by the suites that run Windows programs: the Wine prefix of each
# cross-build (x64, then the 32-bit x86 one) in $prefixes, and their Wine
# servers stopped when the suite ends, however it ends.
export WINEDEBUG=-all
prefixes=("$PWD/build/windows/wine/prefix" "$PWD/build/windows-x86/wine/prefix")
stop_wine() {
  local prefix
  for prefix in "${prefixes[@]}"; do
    [ ! -d "$prefix" ] || WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
  done
}
trap stop_wine EXIT
