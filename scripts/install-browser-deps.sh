#!/usr/bin/env bash
# Installs what the browser test of `mpegidx serve` needs: Debian's
# Chromium, Node.js with npm when there is none, and the pinned npm packages
# of tests/browser (puppeteer-core, which drives the installed Chromium and
# downloads no browser; hls.js) exactly as package-lock.json names them.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(chromium)
command -v npm >/dev/null || packages+=(nodejs npm)
bash scripts/install-deps.sh "${packages[@]}"

# Nothing to do when the installed tree was made from this lock file.
stamp=tests/browser/node_modules/.installed-from-lock
if ! cmp -s tests/browser/package-lock.json "$stamp" 2>/dev/null; then
  (cd tests/browser && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  cp tests/browser/package-lock.json "$stamp"
fi
