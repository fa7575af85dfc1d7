#!/usr/bin/env bash
# check_install.sh - checks that a host can adopt the installed library.
#
#  1. configure (prefix /usr, RelWithDebInfo, no tests/benchmarks), build, and
#     `cmake --install --prefix` into a temporary prefix;
#  2. check the installed tree (headers, versioned libraries and SONAME links,
#     pkg-config files, CMake package, tool and man page, the server of
#     `mpegidx serve` in libexec, which the installed `mpegidx serve` runs);
#  3. build both examples (from their installed copies) out of tree against
#     that prefix twice: with find_package(VZMpegIndex CONFIG) through
#     CMAKE_PREFIX_PATH, and with the README's one-line cc commands through
#     PKG_CONFIG_PATH; run them and compare the own-platform files byte for
#     byte with tests/packaging/expected_index_bytes.c;
#  4. `cpack -G DEB`, check the package's metadata and contents;
#  5. as root (or with password-less sudo): dpkg -i, build and run both
#     examples against /usr both ways, run `mpegidx --version` and
#     `mpegidx serve`, dpkg -r
#     (and --purge, so that dpkg keeps no record of it).
#     Skipped with a message when neither is available, or when the package
#     or any of its files is already on the machine.
#
# Environment: JOBS (build parallelism, default nproc), VZ_CHECK_TOOLS
# (auto|ON|OFF: build mpegidx; auto builds it when tools/mpegidx exists),
# KEEP_WORK=1 (keep the temporary directory).
# Prints "check_install: N passed, N failed, N skipped" last; exit status 0
# when nothing failed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/vz-check-install.XXXXXX")
logs="$work/logs"
mkdir -p "$logs"
package_name=vzmpegindex
passed=0
failed=0
skipped=0
installed_by_us=0
sudo_cmd=()
started=$SECONDS

summary() {
  printf '\ncheck_install: %d passed, %d failed, %d skipped (%ds)\n' \
    "$passed" "$failed" "$skipped" "$((SECONDS - started))"
}

cleanup() {
  if [ "$installed_by_us" = 1 ]; then
    echo "removing the $package_name package"
    "${sudo_cmd[@]}" dpkg --purge "$package_name" >/dev/null 2>&1 || true
  fi
  if [ "${KEEP_WORK:-0}" = 1 ]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

section() { printf '\n==== %s\n' "$*"; }
pass() {
  passed=$((passed + 1))
  echo "ok      $*"
}
skip() {
  skipped=$((skipped + 1))
  echo "skipped $*"
}
fail() {
  failed=$((failed + 1))
  echo "FAILED  $*" >&2
  summary
  exit 1
}

# run NAME COMMAND...: runs the command with its output in a log; on failure
# shows the end of the log and stops.
run() {
  local name=$1
  shift
  local log="$logs/${name//[^A-Za-z0-9_.-]/_}.log"
  if "$@" >"$log" 2>&1; then
    pass "$name"
  else
    echo "---- $name: $* (last lines of $log)" >&2
    tail -n 40 "$log" >&2
    fail "$name"
  fi
}

# check NAME TEST...: a condition, without a log.
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$work/build/CMakeCache.txt"; }

needs_no_vzplatform() { ! readelf -d "$1" | grep -q 'NEEDED.*libvzplatform'; }

# ---- 1. build and install into a temporary prefix ---------------------------
section "build and install into a temporary prefix"
tools=${VZ_CHECK_TOOLS:-auto}
if [ "$tools" = auto ]; then
  if [ -f "$root/tools/CMakeLists.txt" ] && [ -f "$root/tools/mpegidx/mpegidx.cmake" ]; then
    tools=ON
  else
    tools=OFF
  fi
fi
[ "$tools" = ON ] || echo "note: mpegidx is not built (VZ_CHECK_TOOLS=$tools)"

# The player of mpegidx serve goes into the package; the build does not fetch.
if [ "$tools" = ON ]; then run "fetch hls.js" bash "$root/scripts/fetch-hlsjs.sh"; fi
run configure cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DVZ_BUILD_BENCH=OFF -DVZ_FUZZ=OFF \
  -DVZ_SANITIZE=OFF -DVZ_BUILD_TOOLS="$tools"
run build cmake --build "$work/build" -j"$jobs"
prefix="$work/prefix"
run install cmake --install "$work/build" --prefix "$prefix"

libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
includedir=$(cache_value CMAKE_INSTALL_INCLUDEDIR)
version=$(cache_value CMAKE_PROJECT_VERSION)
soversion=${version%%.*}
libexecdir=$(cache_value CMAKE_INSTALL_LIBEXECDIR)
have_tool=0
[ -x "$work/build/tools/mpegidx" ] && have_tool=1
have_serve=0
[ -x "$work/build/tools/mpegidx-serve" ] && have_serve=1
server="$libexecdir/mpegidx/mpegidx-serve"
echo "libdir $libdir, includedir $includedir, version $version"

# ---- 2. the installed tree -----------------------------------------------------
section "installed tree"
check_tree() {
  local p=$1 missing=0 f lib
  for f in "$includedir/vz_mpeg_system_index.h" "$includedir/vz_platform.h" \
    "$includedir/vz_status.h" "$includedir/vz_platform_posix.h" \
    "$libdir/pkgconfig/vzmpegindex.pc" "$libdir/pkgconfig/vzplatform.pc" \
    "$libdir/cmake/VZMpegIndex/VZMpegIndexConfig.cmake" \
    "$libdir/cmake/VZMpegIndex/VZMpegIndexConfigVersion.cmake" \
    "$libdir/cmake/VZMpegIndex/VZMpegIndexTargets.cmake" \
    share/doc/vzmpegindex/index-format.md share/doc/vzmpegindex/calling-order.md \
    share/doc/vzmpegindex/examples/own_platform/own_platform.c \
    share/doc/vzmpegindex/examples/posix_platform/posix_platform.cc; do
    [ -f "$p/$f" ] || { echo "missing: $p/$f" >&2; missing=1; }
  done
  if [ "$have_tool" = 1 ]; then
    for f in bin/mpegidx share/man/man1/mpegidx.1; do
      [ -f "$p/$f" ] || { echo "missing: $p/$f" >&2; missing=1; }
    done
  fi
  if [ "$have_serve" = 1 ]; then
    [ -x "$p/$server" ] || { echo "missing: $p/$server" >&2; missing=1; }
  fi
  for lib in vzmpegindex vzplatform; do
    [ -f "$p/$libdir/lib$lib.so.$version" ] && [ ! -L "$p/$libdir/lib$lib.so.$version" ] ||
      { echo "not a file: lib$lib.so.$version" >&2; missing=1; }
    [ "$(readlink "$p/$libdir/lib$lib.so.$soversion")" = "lib$lib.so.$version" ] ||
      { echo "bad link: lib$lib.so.$soversion" >&2; missing=1; }
    [ "$(readlink "$p/$libdir/lib$lib.so")" = "lib$lib.so.$soversion" ] ||
      { echo "bad link: lib$lib.so" >&2; missing=1; }
    readelf -d "$p/$libdir/lib$lib.so.$version" | grep -q "SONAME.*\[lib$lib.so.$soversion\]" ||
      { echo "bad SONAME: lib$lib.so.$version" >&2; missing=1; }
  done
  return "$missing"
}
check "installed files, SONAMEs and links" check_tree "$prefix"
if [ "$have_tool" = 1 ]; then
  check "mpegidx installed once" \
    test "$(grep -c '/bin/mpegidx$' "$work/build/install_manifest.txt")" = 1
fi
[ "$have_tool" = 1 ] || skip "bin/mpegidx and its man page (mpegidx not built)"

# serve_works MPEGIDX: `MPEGIDX serve` on an empty folder answers the page
# and the player script (found from where the server is installed), and
# stops on SIGTERM with status 0.
serve_works() {
  local mpegidx=$1 folder out pid port status=0
  folder=$(mktemp -d "$work/served.XXXXXX")
  out="$folder.out"
  "$mpegidx" serve "$folder" --listen 127.0.0.1:0 >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q 'http://127.0.0.1:[0-9]*/' "$out" && break
    sleep 0.1
  done
  port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$out")
  if [ -z "$port" ]; then
    echo "serve did not start: $(cat "$out")" >&2
    kill "$pid" 2>/dev/null
    return 1
  fi
  curl -fsS "http://127.0.0.1:$port/" | grep -q "Recordings" || { echo "no page" >&2; status=1; }
  curl -fsS -o /dev/null "http://127.0.0.1:$port/hls.min.js" || { echo "no player" >&2; status=1; }
  kill -TERM "$pid"
  wait "$pid" || { echo "serve exited with $? on SIGTERM" >&2; status=1; }
  return "$status"
}
# ldd_lacks BINARY: it loads no HTTP or TLS library (those are the server's).
ldd_lacks_http() { ! ldd "$1" | grep -Eq 'libmicrohttpd|libgnutls|libssl|libcrypto|httplib'; }
if [ "$have_serve" = 1 ] && [ -f "$prefix/share/mpegidx/hls.min.js" ]; then
  (
    export LD_LIBRARY_PATH="$prefix/$libdir"
    check "installed mpegidx loads no HTTP library" ldd_lacks_http "$prefix/bin/mpegidx"
    run "installed mpegidx serve runs $server" serve_works "$prefix/bin/mpegidx"
    echo "$passed $skipped" >"$work/counts"
  ) || exit 1
  read -r passed skipped <"$work/counts"
else
  skip "installed mpegidx serve (mpegidx-serve or hls.js not built)"
fi

# The byte layout of the own-platform files, built from the rules alone.
run "build expected_index_bytes" cc -std=c99 -O1 -Wall -Wextra -pedantic -Werror \
  "$root/tests/packaging/expected_index_bytes.c" -o "$work/expected_index_bytes"

# build_with_cmake LABEL EXAMPLES_DIR CMAKE_ARGS...: both examples with CMake.
build_with_cmake() {
  local label=$1 examples=$2
  shift 2
  local ex out
  for ex in own_platform posix_platform; do
    out="$work/$label/cmake-$ex"
    run "$label: cmake configure $ex" cmake -S "$examples/$ex" -B "$out" "$@"
    run "$label: cmake build $ex" cmake --build "$out"
  done
}

run_examples() {
  local label=$1 own=$2 posix=$3
  local dir="$work/$label/run-$(basename "$(dirname "$own")")"
  mkdir -p "$dir"
  run "$label: run own_platform" "$own" "$dir"
  run "$label: own_platform bytes" "$work/expected_index_bytes" --check \
    "$dir/empty.idx" "$dir/three.idx"
  check "$label: own_platform does not need libvzplatform" needs_no_vzplatform "$own"
  run "$label: run posix_platform" "$posix" "$dir/posix_platform.idx"
}

# ---- 3. examples against the temporary prefix -----------------------------------------
section "examples against $prefix: find_package(VZMpegIndex CONFIG)"
examples="$prefix/share/doc/vzmpegindex/examples"
build_with_cmake staged "$examples" -DCMAKE_PREFIX_PATH="$prefix"
found_dir=$(sed -n 's/^VZMpegIndex_DIR:PATH=//p' "$work/staged/cmake-own_platform/CMakeCache.txt")
check "find_package found $prefix ($found_dir)" \
  test "$found_dir" = "$prefix/$libdir/cmake/VZMpegIndex"
run_examples staged "$work/staged/cmake-own_platform/own_platform" \
  "$work/staged/cmake-posix_platform/posix_platform"

section "examples against $prefix: pkg-config"
build_with_pkg_config() {
  local label=$1 examples=$2 out="$work/$1/pkg-config"
  mkdir -p "$out"
  run "$label: pkg-config finds both" pkg-config --exists --print-errors vzmpegindex vzplatform
  check "$label: pkg-config version $version" \
    test "$(pkg-config --modversion vzmpegindex)" = "$version"
  # The one-line commands of examples/README.md.
  run "$label: cc own_platform" sh -c "cc -std=c99 -Wall -Wextra -pedantic \
    '$examples/own_platform/own_platform.c' \$(pkg-config --cflags --libs vzmpegindex) \
    -o '$out/own_platform'"
  run "$label: c++ posix_platform" sh -c "c++ -std=c++17 -Wall -Wextra \
    '$examples/posix_platform/posix_platform.cc' \
    \$(pkg-config --cflags --libs vzmpegindex vzplatform) -o '$out/posix_platform'"
}
(
  export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
  check "pkg-config prefix is $prefix" test "$(pkg-config --variable=prefix vzmpegindex)" = "$prefix"
  build_with_pkg_config staged "$examples"
  export LD_LIBRARY_PATH="$(pkg-config --variable=libdir vzmpegindex)"
  run_examples staged-pc "$work/staged/pkg-config/own_platform" \
    "$work/staged/pkg-config/posix_platform"
  echo "$passed $skipped" >"$work/counts"
) || exit 1
read -r passed skipped <"$work/counts"

# ---- 3b. inside another project: add_subdirectory and FetchContent -----------------
# By default only the libraries and the tool: none of our tests, benchmarks or
# fuzzers, and the host's CTest sees none of our tests.
section "inside another project"
write_host_project() {
  local dir=$1 how=$2
  mkdir -p "$dir"
  {
    echo "cmake_minimum_required(VERSION 3.20)"
    echo "project(vz_host LANGUAGES C CXX)"
    echo "include(CTest)"
    if [ "$how" = fetchcontent ]; then
      echo "include(FetchContent)"
      echo "FetchContent_Declare(VZMpegIndex SOURCE_DIR \"$root\")"
      echo "FetchContent_MakeAvailable(VZMpegIndex)"
    else
      echo "add_subdirectory(\"$root\" vzmpegindex)"
    fi
    echo "add_executable(host \"$root/examples/posix_platform/posix_platform.cc\")"
    echo "target_link_libraries(host PRIVATE VZMpegIndex::vzmpegindex VZMpegIndex::vzplatform)"
  } >"$dir/CMakeLists.txt"
}
# Targets of ours that only a build of this project on its own makes.
own_only_targets='^(library_test|posix_platform_test|mpegidx_ts_tests|writer_bench|reader_bench|index_fuzz_replay|ts_fuzz_replay|vz_example_own_platform)$'
host_has_only_libraries() {
  local out=$1 bad=0
  cmake --build "$out" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p' >"$out/targets.txt"
  if grep -Eq "$own_only_targets" "$out/targets.txt"; then
    echo "test, benchmark or example targets: $(grep -E "$own_only_targets" "$out/targets.txt" | tr '\n' ' ')" >&2
    bad=1
  fi
  grep -qx vzmpegindex "$out/targets.txt" && grep -qx vzplatform "$out/targets.txt" ||
    { echo "no library targets" >&2; bad=1; }
  if [ "$tools" = ON ] && ! grep -qx mpegidx "$out/targets.txt"; then
    echo "no mpegidx target" >&2
    bad=1
  fi
  ctest --test-dir "$out" -N | grep -q "^Total Tests: 0$" || { echo "the host's CTest lists our tests" >&2; bad=1; }
  return "$bad"
}
for how in add_subdirectory fetchcontent; do
  host="$work/host-$how"
  write_host_project "$host/src" "$how"
  run "$how: configure" cmake -S "$host/src" -B "$host/build" -DCMAKE_BUILD_TYPE=Release
  run "$how: build" cmake --build "$host/build" -j"$jobs"
  check "$how: only the libraries and the tool" host_has_only_libraries "$host/build"
  run "$how: run the host" "$host/build/host" "$host/posix_platform.idx"
done
if [ "$tools" = ON ]; then
  host="$work/host-no-cli11"
  write_host_project "$host/src" add_subdirectory
  name="without CLI11: configure"
  run "$name" cmake -S "$host/src" -B "$host/build" -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON
  check "without CLI11: says mpegidx is not built" \
    grep -q "mpegidx is not built: CLI11" "$logs/${name//[^A-Za-z0-9_.-]/_}.log"
fi

# ---- 4. the Debian package -------------------------------------------------------------
section "cpack -G DEB"
run cpack sh -c "cd '$work/build' && cpack -G DEB -B '$work/package'"
deb=$(find "$work/package" -maxdepth 1 -name "${package_name}_*.deb" | head -n 1)
check "a .deb was made (${deb##*/})" test -n "$deb"
dpkg-deb --info "$deb" >"$logs/deb-info.log"
dpkg-deb --contents "$deb" >"$logs/deb-contents.log"
deb_field() { dpkg-deb --field "$deb" "$1"; }
check "package: Package $package_name" test "$(deb_field Package)" = "$package_name"
check "package: Version $version" test "$(deb_field Version)" = "$version"
check "package: Section libs" test "$(deb_field Section)" = libs
check "package: Maintainer set ($(deb_field Maintainer))" test -n "$(deb_field Maintainer)"
check "package: Description set" test -n "$(deb_field Description)"
check "package: Depends on libc6 ($(deb_field Depends))" \
  grep -q 'libc6' <<<"$(deb_field Depends)"
deb_has() { grep -q " \./usr/$1\( \|$\)" "$logs/deb-contents.log"; }
deb_contents_ok() {
  local f bad=0
  for f in "$libdir/libvzmpegindex.so.$version" "$libdir/libvzmpegindex.so.$soversion" \
    "$libdir/libvzmpegindex.so" "$libdir/libvzplatform.so.$version" \
    "$libdir/libvzplatform.so.$soversion" "$libdir/libvzplatform.so" \
    "$includedir/vz_mpeg_system_index.h" "$includedir/vz_platform.h" \
    "$includedir/vz_status.h" "$includedir/vz_platform_posix.h" "$libdir/pkgconfig/vzmpegindex.pc" \
    "$libdir/cmake/VZMpegIndex/VZMpegIndexConfig.cmake"; do
    deb_has "$f" || { echo "not in the package: /usr/$f" >&2; bad=1; }
  done
  if [ "$have_tool" = 1 ]; then
    for f in bin/mpegidx share/man/man1/mpegidx.1; do
      deb_has "$f" || { echo "not in the package: /usr/$f" >&2; bad=1; }
    done
  fi
  if [ "$have_serve" = 1 ]; then
    deb_has "$server" || { echo "not in the package: /usr/$server" >&2; bad=1; }
  fi
  return "$bad"
}
check "package contents" deb_contents_ok
check "package runs ldconfig (postinst)" sh -c "dpkg-deb --ctrl-tarfile '$deb' | tar -t | grep -q postinst"

# ---- 5. install the package, use it, remove it ------------------------------------
section "dpkg -i, examples against /usr, dpkg -r"
can_dpkg=1
if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  sudo_cmd=(sudo)
else
  can_dpkg=0
  skip "dpkg -i/-r and the checks against /usr: not root, and no password-less sudo"
fi
if [ "$can_dpkg" = 1 ] &&
  dpkg-query -W -f='${Status}' "$package_name" 2>/dev/null | grep -q "install ok installed"; then
  can_dpkg=0
  skip "dpkg -i/-r: $package_name is already installed on this machine; left alone"
fi
if [ "$can_dpkg" = 1 ]; then
  # Files of ours left by a manual install would be overwritten, then removed.
  present=$(sed -n 's|^.* \./|/|; s| -> .*||; p' "$logs/deb-contents.log" | grep -v '/$' |
    while read -r f; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done)
  if [ -n "$present" ]; then
    can_dpkg=0
    skip "dpkg -i/-r: files of the package already exist: $(echo "$present" | head -n 3 | tr '\n' ' ')"
  fi
fi
if [ "$can_dpkg" = 1 ]; then
  installed_by_us=1
  run "dpkg -i" "${sudo_cmd[@]}" dpkg -i "$deb"
  check "ldconfig knows libvzmpegindex.so.$soversion" \
    sh -c "ldconfig -p | grep -q 'libvzmpegindex.so.$soversion '"
  (
    unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH LD_LIBRARY_PATH
    examples=/usr/share/doc/vzmpegindex/examples
    build_with_cmake usr "$examples"
    found_dir=$(sed -n 's/^VZMpegIndex_DIR:PATH=//p' "$work/usr/cmake-own_platform/CMakeCache.txt")
    check "find_package found /usr ($found_dir)" \
      test "$found_dir" = "/usr/$libdir/cmake/VZMpegIndex"
    run_examples usr "$work/usr/cmake-own_platform/own_platform" \
      "$work/usr/cmake-posix_platform/posix_platform"
    check "pkg-config prefix is /usr" test "$(pkg-config --variable=prefix vzmpegindex)" = /usr
    build_with_pkg_config usr "$examples"
    run_examples usr-pc "$work/usr/pkg-config/own_platform" "$work/usr/pkg-config/posix_platform"
    if [ -x /usr/bin/mpegidx ]; then
      run "mpegidx --version" /usr/bin/mpegidx --version
      check "mpegidx --version says $version ($(head -n 1 "$logs/mpegidx_--version.log"))" \
        grep -q "$version" "$logs/mpegidx_--version.log"
      if [ "$have_serve" = 1 ] && [ -f /usr/share/mpegidx/hls.min.js ]; then
        run "mpegidx serve runs /usr/$server" serve_works /usr/bin/mpegidx
      else
        skip "mpegidx serve from /usr (mpegidx-serve or hls.js not built)"
      fi
    else
      skip "mpegidx --version: mpegidx is not built yet, so not in the package"
    fi
    echo "$passed $skipped" >"$work/counts"
  ) || exit 1
  read -r passed skipped <"$work/counts"
  run "dpkg -r" "${sudo_cmd[@]}" dpkg -r "$package_name"
  # -r leaves the package's record in dpkg's database ("rc"): purge it too.
  run "dpkg --purge" "${sudo_cmd[@]}" dpkg --purge "$package_name"
  installed_by_us=0
  check "package removed and purged" sh -c "! dpkg-query -W $package_name >/dev/null 2>&1"
  check "files removed" sh -c "[ ! -e /usr/$libdir/libvzmpegindex.so.$soversion ] &&
    [ ! -e /usr/$includedir/vz_mpeg_system_index.h ]"
fi

summary
