#!/usr/bin/env bash
# Fetches the libraries named in libraries.txt from the npm registry (npm pack, no install
# scripts run) and copies the chosen files to bench/data/jsshrink/src/<package>/.
# Nothing fetched is committed: bench/data/ is ignored by git. Safe to run again.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
data="$here/../data/jsshrink"
# shellcheck source=SCRIPTDIR/../corpus.sh
source "$here/../corpus.sh"
# The files named, each straight into the package's folder.
copy_named() {
  local f
  for f in $2; do cp "$f" "$1/"; done
}
fetch_packages "$here/libraries.txt" "$data" copy_named
