# The documentation: the site in docs/ built offline with every warning an
# error (Doxygen's over include/kinetra.h included); then scripts/check_docs.py
# follows every link and anchor between its pages and checks the docs against
# the code: the tools' options (their --help), KINETRA_* names, the CMake
# options, the package manifests and the README's quick start. Uses the
# release build's tools and man pages (built here if the release suite did not).
set -euo pipefail
build=build/release
[ -f $build/CMakeCache.txt ] || cmake --preset release >/dev/null
cmake --build --preset release --target kinetra kinetra-sim kinetra-spy \
  kinetra-man kinetra-sim-man kinetra-spy-man >/dev/null

rm -rf build/docs
/usr/bin/python3 -m sphinx -W --keep-going -q -b html docs build/docs/html
/usr/bin/python3 scripts/check_docs.py . build/docs/html $build/tools

# The man pages render without a complaint from groff.
for page in $build/man/*.1.gz; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$out" ] || { echo "FAIL: $page: $out"; exit 1; }
done
echo "docs: site built without warnings; $(ls $build/man/*.1.gz | wc -l) man pages"
