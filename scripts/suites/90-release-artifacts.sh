# The release folder made by scripts/release.sh from the builds the suites
# before this one made (only what is stale is rebuilt), checked against
# scripts/release/manifest.txt with its checksums; then the check itself is
# shown to report a damaged release (a flipped byte, an artifact of another
# version, a missing, a stray or an unlisted file).
set -euo pipefail
scripts/release.sh build/release-artifacts
/usr/bin/python3 scripts/release/check.py --self-test build/release-artifacts
