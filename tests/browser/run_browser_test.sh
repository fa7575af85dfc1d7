#!/usr/bin/env bash
# Runs browser_test.js when Chromium, Node.js and the npm packages are
# there (scripts/install-browser-deps.sh installs them). Without them it
# fails under CI and is skipped (77) elsewhere.
#   run_browser_test.sh MPEGIDX WORKDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=()
command -v node >/dev/null || missing+=(node)
command -v ffmpeg >/dev/null || missing+=(ffmpeg)
[ -x "${CHROMIUM:-/usr/bin/chromium}" ] || missing+=(chromium)
[ -d "$here/node_modules/puppeteer-core" ] || missing+=("npm packages of tests/browser")
if [ "${#missing[@]}" -gt 0 ]; then
  echo "missing ${missing[*]}: run scripts/install-browser-deps.sh" >&2
  if [ "${CI:-}" = "true" ]; then exit 1; fi
  exit 77
fi
exec node "$here/browser_test.js" "$@"
