#!/usr/bin/env bash
# Makes a wheel of the Python package that bundles the built shared libraries
# (vzmpegindex/_lib/libvzmpegindex.so.1 and libvzplatform.so.1, stripped), so
# that `pip install` of the wheel alone gives a working package.
#   scripts/make_python_wheel.sh [BUILD_DIR [OUT_DIR]]
# BUILD_DIR (default build/wheel) is configured when new and the two libraries
# are built in it; the wheel goes to OUT_DIR (default BUILD_DIR/dist), and its
# path is printed last. The package itself is pure Python: the wheel is tagged
# py3-none-linux_<machine>, for every Python 3 from 3.9 on.
# Needs python3-setuptools and python3-wheel (Debian's; no network needed).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$root/build/wheel}")
out=$(realpath -m "${2:-$build/dist}")
python=${PYTHON:-/usr/bin/python3}
[ -x "$python" ] || python=python3

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DVZ_BUILD_BENCH=OFF -DVZ_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$build" --target vzmpegindex vzplatform -j"${JOBS:-8}" >/dev/null

stage=$(mktemp -d "${TMPDIR:-/tmp}/vz-wheel.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp -r "$root/python/pyproject.toml" "$root/python/README.md" "$root/python/vzmpegindex" "$stage/"
rm -rf "$stage/vzmpegindex/__pycache__" "$stage/vzmpegindex/_lib" "$stage/vzmpegindex/_install.py"
mkdir -p "$stage/vzmpegindex/_lib"
for name in vzmpegindex vzplatform; do
  library=$(find "$build" -name "lib$name.so.1" -not -path '*/_lib/*' | head -n 1)
  if [ -z "$library" ]; then
    echo "make_python_wheel: no lib$name.so.1 under $build" >&2
    exit 1
  fi
  # Under its SONAME, as the package looks for it; the real file, not the link.
  cp -L "$library" "$stage/vzmpegindex/_lib/lib$name.so.1"
  if command -v strip >/dev/null; then strip --strip-unneeded "$stage/vzmpegindex/_lib/lib$name.so.1"; fi
done

mkdir -p "$out"
if ! (cd "$stage" && "$python" -c 'from setuptools import setup; setup()' --quiet \
  bdist_wheel --python-tag py3 --plat-name "linux_$(uname -m)" --dist-dir "$out") \
  >"$stage/bdist.log" 2>&1; then
  cat "$stage/bdist.log" >&2
  exit 1
fi
version=$("$python" -c 'import ast, sys
tree = ast.parse(open(sys.argv[1]).read())
print(next(n.value.value for n in tree.body if isinstance(n, ast.Assign)
           and getattr(n.targets[0], "id", "") == "__version__"))' "$root/python/vzmpegindex/__init__.py")
wheel="$out/vzmpegindex-$version-py3-none-linux_$(uname -m).whl"
[ -f "$wheel" ] || { echo "make_python_wheel: $wheel was not made" >&2; exit 1; }
echo "$wheel"
