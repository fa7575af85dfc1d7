#!/usr/bin/env bash
# Fetches hls.js (the player of the page of `mpegidx serve`) from the npm
# registry at the pinned version, checks the package against the pinned
# checksum and writes its dist/hls.min.js to OUT, by default
# third_party/hls.js/hls.min.js, where the build takes it from (VZ_HLSJS).
# The build itself never fetches: scripts/test.sh, demo.sh and check_install.sh
# (which builds the package) run this first.
#   fetch-hlsjs.sh [OUT]
# An OUT of the pinned version (OUT.version) is kept without asking npm.
# Without npm or the registry it says so and exits 0: the build goes on and
# serve tells how to get the player. A checksum mismatch fails.
set -euo pipefail

version=1.7.4
integrity="sha512-3GlxGdPvT2YHvQYOt+yOzT/DEior/qJVNIylHA77kgeoBTdQQqi70GwefNEUmHQeNGyjC8U62+bruqW/Tpm+tg=="

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/third_party/hls.js/hls.min.js}
if [ -s "$out" ] && [ "$(cat "$out.version" 2>/dev/null)" = "$version" ]; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "fetch-hlsjs.sh: npm not found; mpegidx serve will have no player (apt-get install npm)" >&2
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && npm pack --silent "hls.js@${version}" >pack.log 2>&1); then
  echo "fetch-hlsjs.sh: npm could not fetch hls.js@${version}; mpegidx serve will have no player:" >&2
  cat "$work/pack.log" >&2
  exit 0
fi
tarball="$work/hls.js-${version}.tgz"
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$integrity" ]; then
  echo "fetch-hlsjs.sh: hls.js-${version}.tgz has checksum $actual, not the pinned $integrity" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$work" package/dist/hls.min.js
mkdir -p "$(dirname "$out")"
mv "$work/package/dist/hls.min.js" "$out.tmp"
mv "$out.tmp" "$out"
echo "$version" >"$out.version"
echo "fetch-hlsjs.sh: hls.js ${version} -> $out" >&2
