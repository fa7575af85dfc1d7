"""The three ways to install the package give one that works: pip from the
source directory (Debian's setuptools, no build isolation), `cmake --install
--component python`, and the wheel of scripts/make_python_wheel.sh with the
libraries inside. Each installed copy is tried in a fresh interpreter that
gets no library variables, so it must find the libraries its own way."""

import json
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import SOURCE_DIR

BUILD_DIR = Path(os.environ.get("VZ_TEST_BUILD_DIR", ""))
PROBE = ("import json, vzmpegindex as vz, sys\n"
         "path = vz.load_library()\n"
         "with vz.create(sys.argv[1], pid=0x100) as w:\n"
         "    w.add(1000, 0)\n"
         "with vz.open(sys.argv[1]) as ix:\n"
         "    entries = [list(e) for e in ix.stream()]\n"
         "print(json.dumps({'package': vz.__file__, 'library': path, 'entries': entries}))\n")


def clean_environment(**variables):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VZMPEGINDEX_LIBRARY", "VZPLATFORM_LIBRARY", "PYTHONPATH")}
    env.update(variables)
    return env


def probe(site, tmp_path, **variables):
    result = subprocess.run([sys.executable, "-c", PROBE, str(tmp_path / "probe.idx")],
                            capture_output=True, text=True, cwd=tmp_path,
                            env=clean_environment(PYTHONPATH=str(site), **variables))
    assert result.returncode == 0, result.stderr
    found = json.loads(result.stdout)
    assert Path(found["package"]).is_relative_to(site)
    assert found["entries"] == [[1000, 1000, 0, 0]]
    return found


def pip(*args):
    result = subprocess.run([sys.executable, "-m", "pip", "--disable-pip-version-check", "--no-input",
                             *args], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.fixture(scope="module")
def pip_available():
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode:
        pytest.fail("pip is missing for this python (scripts/install-deps.sh installs python3-pip)")


def test_pip_installs_from_the_source_directory(tmp_path, pip_available):
    # A copy, since an in-tree build leaves build/ and egg-info beside the sources.
    source = tmp_path / "source"
    shutil.copytree(SOURCE_DIR / "python", source, ignore=shutil.ignore_patterns(
        "__pycache__", "_lib", "_install.py", "tests", "build", "*.egg-info"))
    site = tmp_path / "site"
    pip("install", "--no-build-isolation", "--no-deps", "--no-index", "--target", str(site), str(source))
    assert (site / "vzmpegindex" / "py.typed").exists()
    probe(site, tmp_path, VZMPEGINDEX_LIBRARY=os.environ["VZMPEGINDEX_LIBRARY"],
          VZPLATFORM_LIBRARY=os.environ["VZPLATFORM_LIBRARY"])


def cmake_install(prefix, component):
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix), "--component",
                    component], check=True, capture_output=True)


def test_cmake_installs_the_package_beside_the_libraries(tmp_path):
    prefix = tmp_path / "prefix"
    cmake_install(prefix, "runtime")
    cmake_install(prefix, "python")
    packages = list(prefix.rglob("vzmpegindex/__init__.py"))
    assert len(packages) == 1
    site = packages[0].parent.parent
    assert site.name in ("site-packages", "dist-packages")
    package = packages[0].parent
    assert (package / "py.typed").exists() and (package / "_install.py").exists()
    assert not list(package.rglob("__pycache__")) and not (package / "_lib").exists()
    found = probe(site, tmp_path)
    assert Path(found["library"]).parent.is_relative_to(prefix)
    assert Path(found["library"]).name == "libvzmpegindex.so.1"


def test_the_wheel_bundles_the_libraries(tmp_path, pip_available):
    result = subprocess.run([str(SOURCE_DIR / "scripts" / "make_python_wheel.sh"), str(BUILD_DIR),
                             str(tmp_path / "dist")], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    wheel = Path(result.stdout.strip().splitlines()[-1])
    assert wheel.name.endswith(f"-py3-none-linux_{os.uname().machine}.whl")
    names = zipfile.ZipFile(wheel).namelist()
    for name in ("vzmpegindex/py.typed", "vzmpegindex/_lib/libvzmpegindex.so.1",
                 "vzmpegindex/_lib/libvzplatform.so.1"):
        assert name in names
    assert not [n for n in names if "__pycache__" in n or n.startswith("tests/")]
    site = tmp_path / "site"
    pip("install", "--no-deps", "--no-index", "--target", str(site), str(wheel))
    found = probe(site, tmp_path)
    assert found["library"] == str(site / "vzmpegindex" / "_lib" / "libvzmpegindex.so.1")


def test_the_install_notes_hold_on_debian():
    # What the docs tell a user to run must work there: Debian's pip refuses
    # --user (PEP 668), and setuptools before 70.1 needs wheel to build.
    docs = (SOURCE_DIR / "docs" / "python.md").read_text()
    assert "--user" not in docs.replace("`--user` included", "")
    assert "python3-wheel" in docs
    requires = (SOURCE_DIR / "python" / "pyproject.toml").read_text()
    assert '"wheel"' in requires
