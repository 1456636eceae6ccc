#!/usr/bin/env bash
# The release, made by one command: builds what is not built yet and puts
# every artifact of this version into one folder (build/release-artifacts,
# or the folder given), with SHA256SUMS, then checks the set
# (scripts/release/check.py against scripts/release/manifest.txt):
#   Kinetra-<v>-win64.zip, -win32.zip        the Windows install trees (CPack)
#   libkinetra1, libkinetra-dev, kinetra-tools, kinetra-doc .debs,
#   Kinetra-<v>-Linux.tar.gz (with the man pages and the HTML documentation)
#   kinetra-<v>.tar.gz and the kinetra wheels  the Python package
#   Kinetra.Net.<v>.nupkg (and .snupkg)        the .NET package
# The builds are the presets' own (build/release, build/windows,
# build/windows-x86): what the test suites built is reused, not rebuilt.
# Usage: scripts/release.sh [FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=${1:-$top/build/release-artifacts}
version=$(sed -nE 's/^project\(Kinetra VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no project(Kinetra VERSION x.y.z) in CMakeLists.txt" >&2; exit 1; }
has_preset() { grep -qs "\"name\": \"$1\"" CMakePresets.json cmake/presets/*.json; }
step() { echo "--- release $version: $*"; }

rm -rf "$out"
mkdir -p "$out"

# What the packages install; CPack fails on a missing one, so a target that
# starts being installed must be added here. Tests are not built for this.
installed=(Kinetra kinetra kinetra-sim kinetra-spy)
# package PRESET [TARGET...]: brings the installed targets up to date and
# runs CPack.
package() {
  cmake --build --preset "$1" --target "${installed[@]}" "${@:2}"
  (cd "build/$1" && cpack >/dev/null)
}

step "Linux packages (.debs, tarball)"
# The Linux packages carry the man pages and the HTML documentation.
cmake --preset release -DKINETRA_DOCS=ON >/dev/null
package release kinetra-sim-static kinetra-man kinetra-sim-man kinetra-spy-man docs
cp "build/release/packages/Kinetra-$version-Linux.tar.gz" \
  "build/release/packages/libkinetra1_${version}_amd64.deb" \
  "build/release/packages/libkinetra-dev_${version}_amd64.deb" \
  "build/release/packages/kinetra-tools_${version}_amd64.deb" \
  "build/release/packages/kinetra-doc_${version}_all.deb" "$out/"

windows_zip() { # preset, CPack system name
  step "Windows zip ($1)"
  cmake --preset "$1" >/dev/null
  package "$1"
  cp "build/$1/packages/Kinetra-$version-$2.zip" "$out/"
}
windows_zip windows win64
if has_preset windows-x86; then windows_zip windows-x86 win32; fi

step "Python sdist and wheels"
bindings/python/build_dists.sh "$out/.python" >/dev/null
mv "$out"/.python/kinetra-* "$out/"
rm -rf "$out/.python"

step "Kinetra.Net package"
export DOTNET_NOLOGO=1 DOTNET_CLI_TELEMETRY_OPTOUT=1
x86=()
if [ -f build/windows-x86/bin/Kinetra.dll ]; then x86=(-p:KinetraWindowsX86Native="$top/build/windows-x86/bin/Kinetra.dll"); fi
dotnet pack bindings/dotnet/src/Kinetra.Net -c Release -o "$out/.nuget" \
  -p:KinetraLinuxNative="$top/build/release/libKinetra.so" \
  -p:KinetraWindowsNative="$top/build/windows/bin/Kinetra.dll" "${x86[@]}"
mv "$out"/.nuget/Kinetra.Net.* "$out/"
rm -rf "$out/.nuget"

step "SHA256SUMS"
(cd "$out" && sha256sum -- * >SHA256SUMS.tmp && mv SHA256SUMS.tmp SHA256SUMS)

step "check"
/usr/bin/python3 scripts/release/check.py "$out"
ls -l "$out"
