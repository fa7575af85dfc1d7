"""Where the package finds the shared libraries: VZMPEGINDEX_LIBRARY (alone
when set), the libraries bundled beside the package, the dynamic linker's
search; and a clear error listing every place tried. Each case runs in a
fresh interpreter, since a process loads the library once."""

import ctypes.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vzmpegindex

PACKAGE = Path(vzmpegindex.__file__).resolve().parent
INDEX_LIBRARY = os.environ.get("VZMPEGINDEX_LIBRARY", "")
PLATFORM_LIBRARY = os.environ.get("VZPLATFORM_LIBRARY", "")
PROBE = ("import vzmpegindex as vz, sys\n"
         "try:\n"
         "    print(vz.load_library()); print(vz.status_name(6))\n"
         "except vz.LibraryError as e:\n"
         "    print(type(e).__name__); print(e); sys.exit(3)\n")


def libraries_in(directory):
    """Copies of both built libraries under their SONAMEs."""
    directory.mkdir(parents=True, exist_ok=True)
    shutil.copy(INDEX_LIBRARY, directory / "libvzmpegindex.so.1")
    shutil.copy(PLATFORM_LIBRARY, directory / "libvzplatform.so.1")
    return directory


def package_copy(tmp_path, bundled=False):
    """The package on its own path, with the libraries in _lib when bundled."""
    root = tmp_path / "site"
    shutil.copytree(PACKAGE, root / "vzmpegindex",
                    ignore=shutil.ignore_patterns("__pycache__", "_lib", "_install.py"))
    if bundled:
        libraries_in(root / "vzmpegindex" / "_lib")
    return root


def probe(pythonpath, **variables):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VZMPEGINDEX_LIBRARY", "VZPLATFORM_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(variables, PYTHONPATH=str(pythonpath))
    result = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, env=env,
                            cwd=pythonpath)
    assert result.stderr == ""
    return result.returncode, result.stdout


def test_the_variable_names_a_file(tmp_path):
    directory = libraries_in(tmp_path / "libs")
    status, out = probe(package_copy(tmp_path), VZMPEGINDEX_LIBRARY=str(directory / "libvzmpegindex.so.1"))
    assert (status, out) == (0, f"{directory / 'libvzmpegindex.so.1'}\nVZ_OK\n")


def test_the_variable_names_a_directory(tmp_path):
    directory = libraries_in(tmp_path / "libs")
    status, out = probe(package_copy(tmp_path), VZMPEGINDEX_LIBRARY=str(directory))
    assert (status, out.splitlines()[0]) == (0, str(directory / "libvzmpegindex.so.1"))


def test_the_variable_is_not_passed_over(tmp_path):
    # Bundled libraries would work, but the variable names something else.
    missing = tmp_path / "nowhere" / "libvzmpegindex.so.1"
    status, out = probe(package_copy(tmp_path, bundled=True), VZMPEGINDEX_LIBRARY=str(missing))
    assert status == 3
    assert out.startswith("LibraryNotFound\n")
    assert f"VZMPEGINDEX_LIBRARY={missing}: no such file" in out
    assert "_lib" not in out


def test_the_bundled_libraries_come_next(tmp_path):
    root = package_copy(tmp_path, bundled=True)
    elsewhere = libraries_in(tmp_path / "system")
    status, out = probe(root, LD_LIBRARY_PATH=str(elsewhere))
    assert (status, out.splitlines()[0]) == (0, str(root / "vzmpegindex" / "_lib" / "libvzmpegindex.so.1"))


def test_then_the_linker_search(tmp_path):
    directory = libraries_in(tmp_path / "system")
    status, out = probe(package_copy(tmp_path), LD_LIBRARY_PATH=str(directory))
    assert (status, out) == (0, "libvzmpegindex.so.1\nVZ_OK\n")


def test_nothing_found_lists_every_place_tried(tmp_path):
    if ctypes.util.find_library("vzmpegindex"):
        pytest.skip("libvzmpegindex is installed on this machine")
    root = package_copy(tmp_path)
    status, out = probe(root)
    assert status == 3
    lines = out.splitlines()
    assert lines[0] == "LibraryNotFound"
    assert lines[1] == "cannot load libvzmpegindex; tried:"
    tried = "\n".join(lines[2:])
    for place in (str(root / "vzmpegindex" / "_lib"), "libvzplatform.so.1", "libvzmpegindex.so.1",
                  "libvzmpegindex.so"):
        assert place in tried


def test_a_platform_library_that_is_missing_is_named(tmp_path):
    directory = tmp_path / "half"
    directory.mkdir()
    shutil.copy(INDEX_LIBRARY, directory / "libvzmpegindex.so.1")
    status, out = probe(package_copy(tmp_path), VZMPEGINDEX_LIBRARY=str(directory))
    assert status == 3
    assert "libvzplatform.so.1" in out and "found, but not loaded: no libvzplatform for it" in out


def test_a_file_that_is_not_the_library_is_refused(tmp_path):
    status, out = probe(package_copy(tmp_path), VZMPEGINDEX_LIBRARY=PLATFORM_LIBRARY,
                        VZPLATFORM_LIBRARY=PLATFORM_LIBRARY)
    assert status == 3
    assert out.splitlines()[0] == "LibraryError"
    assert "lacks VZMpegSystemIndex_" in out


def test_a_build_tree_needs_no_platform_variable(tmp_path):
    # The build tree keeps the two libraries in sibling folders (src/, platform/).
    tree = tmp_path / "build"
    (tree / "src").mkdir(parents=True)
    shutil.copy(INDEX_LIBRARY, tree / "src" / "libvzmpegindex.so.1")
    libraries_in(tree / "platform")
    (tree / "platform" / "libvzmpegindex.so.1").unlink()
    status, out = probe(package_copy(tmp_path), VZMPEGINDEX_LIBRARY=str(tree / "src"))
    assert (status, out) == (0, f"{tree / 'src' / 'libvzmpegindex.so.1'}\nVZ_OK\n")
