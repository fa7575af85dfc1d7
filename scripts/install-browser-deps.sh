#!/usr/bin/env bash
# Installs what the browser test of `mpegidx serve` needs: Debian's
# Chromium, Node.js with npm when there is none, and the pinned npm packages
# of tests/browser (puppeteer-core, which drives the installed Chromium and
# downloads no browser; hls.js) exactly as package-lock.json names them.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(chromium)
command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Nothing to do when the installed tree matches the lock file.
if ! cmp -s tests/browser/package-lock.json tests/browser/node_modules/.package-lock.json 2>/dev/null; then
  (cd tests/browser && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi
