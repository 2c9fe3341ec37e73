#!/bin/sh
# Fetches the two browser libraries that write_html() pages embed, from the npm registry,
# into inst/js/ with their licences. Run from the package root: sh inst/js/fetch.sh
# sigma's browser bundle carries its own dependencies (events, graphology-utils; MIT).
# sigma 3: the 4.0 bundle drew every node over the whole canvas in headless Chromium.
set -eu
SIGMA_VERSION=3.0.3
GRAPHOLOGY_VERSION=0.26.0
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
npm pack --silent "sigma@$SIGMA_VERSION" "graphology@$GRAPHOLOGY_VERSION" >/dev/null
mkdir sigma graphology
tar xzf "sigma-$SIGMA_VERSION.tgz" -C sigma
tar xzf "graphology-$GRAPHOLOGY_VERSION.tgz" -C graphology
cp sigma/package/dist/sigma.min.js "$here/sigma.min.js"
cp sigma/package/LICENSE.txt "$here/LICENSE-sigma.txt"
cp graphology/package/dist/graphology.umd.min.js "$here/graphology.umd.min.js"
cp graphology/package/LICENSE.txt "$here/LICENSE-graphology.txt"
printf 'sigma %s\ngraphology %s\n' "$SIGMA_VERSION" "$GRAPHOLOGY_VERSION" > "$here/VERSIONS"
# A page embeds the files inside <script> elements: neither may contain "</script".
if grep -qi '</script' "$here/sigma.min.js" "$here/graphology.umd.min.js"; then
  echo "fetch.sh: a library holds </script and cannot be embedded as it is" >&2
  exit 1
fi
