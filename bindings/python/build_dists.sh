#!/usr/bin/env bash
# Builds the Python package's sdist and its wheels into OUT from the CMake
# builds that exist (build/release for the manylinux wheel, build/windows and
# build/windows-x86 for win_amd64 and win32), each wheel made from the sdist.
# Prints "platform=build-folder" for every wheel made, one a line.
# Usage: bindings/python/build_dists.sh OUT   (from the repository's top)
set -euo pipefail
out=$1
top=$PWD
py=/usr/bin/python3 # Debian's, with python3-build, -setuptools, -wheel
export PYTHONDONTWRITEBYTECODE=1 # keep the source tree clean
mkdir -p "$out" "$out/.sdist"
rm -rf "$out"/kinetra-* "$out"/.sdist/*
KINETRA_BUILD_DIR=$top/build/release "$py" -m build --no-isolation --outdir "$out" bindings/python >&2
echo "manylinux_2_17_x86_64=$top/build/release"
tar -xzf "$out"/kinetra-*.tar.gz -C "$out/.sdist"
for pair in win_amd64=windows win32=windows-x86; do
  build=$top/build/${pair#*=}
  [ -f "$build/bin/Kinetra.dll" ] || continue
  KINETRA_BUILD_DIR=$build "$py" -m build --no-isolation --wheel --outdir "$out" "$out"/.sdist/kinetra-*/ >&2
  echo "${pair%=*}=$build"
done
rm -rf "$out/.sdist"
