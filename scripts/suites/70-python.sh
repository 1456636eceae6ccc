# The Python package (bindings/python): an sdist and a manylinux_2_17_x86_64
# wheel built offline with Debian's setuptools around the release build's
# libKinetra.so.1 and static kinetra-sim, and win_amd64 and win32 wheels
# around the cross-built Kinetra.dll (when the mingw-w64 compilers and the
# presets are there), all made from the sdist (bindings/python/build_dists.sh);
# the package's type hints checked with mypy --strict; the Linux wheel
# installed into a fresh venv and its pytest suite run there against the
# bundled kinetra-sim (with the sdist installed against the libkinetra1
# .deb's library, and a user's script checked by mypy --strict); bench/python_compare.py run briefly, to
# prove that it still runs (no figure is judged here).
set -euo pipefail
export PYTHONDONTWRITEBYTECODE=1 # keep the source tree clean
py=/usr/bin/python3 # Debian's, with python3-build, -pytest, -setuptools, -wheel
top=$PWD
out=$top/build/python
werror=()
if grep -qs 'KINETRA_WERROR' CMakeLists.txt cmake/*.cmake; then werror=(-DKINETRA_WERROR=ON); fi

cmake --preset release "${werror[@]}" >/dev/null
cmake --build --preset release -j 2 --target Kinetra kinetra-sim kinetra-sim-static
if command -v x86_64-w64-mingw32-g++ >/dev/null; then
  cmake --preset windows "${werror[@]}" >/dev/null
  cmake --build --preset windows --target Kinetra kinetra-sim
else
  echo "x86_64-w64-mingw32-g++ not installed: no win_amd64 wheel (scripts/packages/windows.txt)"
fi
if grep -qs '"windows-x86"' CMakePresets.json cmake/presets/*.json && command -v i686-w64-mingw32-g++ >/dev/null; then
  cmake --preset windows-x86 "${werror[@]}" >/dev/null
  cmake --build --preset windows-x86 --target Kinetra kinetra-sim
fi
# The .debs the package suite made, for installing the sdist against them.
debs=$top/build/release/packages
version=$(sed -nE 's/^project\(Kinetra VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
if [ ! -f "$debs/libkinetra1_${version}_amd64.deb" ]; then
  cmake --build --preset release -j 2 --target package
fi

rm -rf "$out"
mkdir -p "$out"
built=$(bindings/python/build_dists.sh "$out/dist")
wheels=$(sed 's/=.*//' <<<"$built" | tr '\n' ' ')
build_dirs=$(tr '\n' ' ' <<<"$built")
echo "wheels: $wheels"

"$py" -m mypy --strict --cache-dir "$out/mypy-cache" bindings/python/src/kinetra

"$py" -m venv --system-site-packages "$out/venv"
"$out/venv/bin/pip" install --no-index --no-build-isolation --quiet "$out"/dist/kinetra-*-manylinux_2_17_x86_64.whl
cd "$out" # not the source tree, so that only the installed package is importable
KINETRA_DIST_DIR=$out/dist KINETRA_WHEELS=$wheels KINETRA_BUILD_DIRS=$build_dirs KINETRA_DEB_DIR=$debs \
  "$out/venv/bin/python" -m pytest -p no:cacheprovider -c "$top/bindings/python/pyproject.toml" \
  --rootdir "$top/bindings/python" "$top/bindings/python/tests" -q -rs
cd "$top"
"$out/venv/bin/python" bench/python_compare.py --lib build/release/libKinetra.so.1 \
  --repetitions 1 --moves 2000 >/dev/null
