# The release packages, made by CPack (cmake/Packaging.cmake) and tested as
# their users use them (tests/package, ctest label "package"): the .debs and
# the tarball from the release build (manifests, lintian, Depends, shlibs,
# SONAME, consumers through find_package and pkg-config against the packaged
# kinetra-sim), then the Windows zips from the cross-builds, win64 and win32
# (manifest, the DLL's and tools' checks, MinGW consumers run under Wine
# against a scripted far end). A missing tool fails here rather than
# skipping a test. The release build is configured with KINETRA_DOCS=ON,
# so the HTML documentation is built and packaged.
set -euo pipefail
export KINETRA_REQUIRE_PACKAGE_TOOLS=1
# shellcheck source=../../tests/windows/wine-prefixes.sh
. tests/windows/wine-prefixes.sh
cmake --preset release -DKINETRA_DOCS=ON >/dev/null   # the HTML in the tarball and kinetra-doc
cmake --workflow --preset package
WINEPREFIX=${prefixes[0]} cmake --workflow --preset windows-package
WINEPREFIX=${prefixes[1]} cmake --workflow --preset windows-x86-package
bash tests/windows/no_wine_left.sh "${prefixes[@]}"
