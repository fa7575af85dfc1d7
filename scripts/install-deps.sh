#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine, and
# says what it installs. Skips the package manager when everything is there.
# One group per use: a new need is a line in its group (or a new group).
# Packages named as arguments are installed too (scripts/install-browser-deps.sh).
set -euo pipefail

build=(cmake make gcc g++ binutils)                  # the libraries and tests; nm, readelf
clang=(clang libclang-rt-14-dev)                     # the clang build, sanitizers, libFuzzer
tests=(libgtest-dev python3 strace)                  # GoogleTest; the mpegidx stream tests; traces of syncs and kills
tool=(libcli11-dev nlohmann-json3-dev)               # mpegidx
streams=(ffmpeg)                                     # makes and checks the test streams
bench=(libbenchmark-dev time nginx-light)            # benchmarks; GNU time for tool_bench.sh; serve_bench.py beside nginx
packaging=(pkg-config dpkg-dev file groff-base)      # pkg-config; .deb (CPack needs file); man page
serve=(libmicrohttpd-dev openssl)                    # mpegidx serve; the checksum of hls.js
python=(python3-pytest python3-setuptools python3-wheel python3-pip mypy)  # the Python package: tests, install, wheel, type hints
packages=("${build[@]}" "${clang[@]}" "${tests[@]}" "${tool[@]}" "${streams[@]}"
  "${bench[@]}" "${packaging[@]}" "${serve[@]}" "${python[@]}")

packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present" >&2
  exit 0
fi
echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: installed ${missing[*]}" >&2
