#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
# Skips the package manager when everything is already there.
set -euo pipefail

packages=(
  cmake g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg nlohmann-json3-dev libcli11-dev libdvbpsi-dev
  clang-format
  gcc binutils pkg-config dpkg-dev file groff-base
  python3 time  # mpegidx stream tests; GNU time for tool_bench.sh
  python3-pytest python3-setuptools python3-wheel python3-pip mypy  # the Python package: tests, install, wheel, type hints
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
