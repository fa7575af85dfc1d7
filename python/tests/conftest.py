"""Shared fixtures of the package's tests.

CTest passes the built artifacts through the environment (python/CMakeLists.txt):
VZMPEGINDEX_LIBRARY, VZPLATFORM_LIBRARY, MPEGIDX, VZ_TEST_STREAMS (the tool's
generated streams), VZ_TEST_HEADER_DIR (the source tree), VZ_TEST_BUILD_DIR.
"""

import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional

import pytest

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("VZ_TEST_HEADER_DIR", HERE.parent.parent))
SAMPLE_STREAM = SOURCE_DIR / "tests" / "streams" / "sample.ts"
#: The generated streams of the tool's tests, each indexed by mpegidx here.
STREAM_NAMES = ["h264.ts", "h264_bframes.ts", "h264_open_gop.ts", "mpeg2.ts", "hevc.ts", "wrap.ts",
                "joined.ts", "two_programs.ts", "no_rai.ts", "h264.m2ts"]


def environment(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run these tests through ctest")
    return value


class Tool:
    """mpegidx, run as a subprocess."""

    def __init__(self, path: str) -> None:
        self.path = path
        # A sanitizer runtime preloaded for the interpreter is not the tool's
        # (clang links its own into executables).
        self.env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

    def run(self, *args: Any) -> str:
        result = subprocess.run([self.path, *map(str, args)], capture_output=True, text=True,
                                env=self.env)
        if result.returncode != 0:
            raise AssertionError(f"mpegidx {' '.join(map(str, args))}: {result.stderr.strip()}")
        return result.stdout

    def dump(self, index: Path, pid: Optional[int] = None) -> List[Dict[str, Any]]:
        extra = ["--pid", hex(pid)] if pid is not None else []
        return [json.loads(line) for line in self.run("dump", index, "--json", *extra).splitlines()
                if line.strip()]

    def info(self, index: Path) -> Dict[str, Any]:
        return json.loads(self.run("info", index, "--json"))

    def seek(self, index: Path, *args: Any) -> Dict[str, Any]:
        return json.loads(self.run("seek", index, "--json", *args))

    def index(self, stream: Path, index: Path) -> Path:
        self.run("index", stream, "-o", index, "--quiet")
        return index


@pytest.fixture(scope="session")
def tool() -> Tool:
    return Tool(environment("MPEGIDX"))


@pytest.fixture(scope="session")
def stream_indexes(tool: Tool, tmp_path_factory: pytest.TempPathFactory) -> Dict[str, Path]:
    """The sample stream's index and those of every generated stream present."""
    streams = Path(environment("VZ_TEST_STREAMS"))
    work = tmp_path_factory.mktemp("indexes")
    sources = {"sample.ts": SAMPLE_STREAM}
    sources.update({name: streams / name for name in STREAM_NAMES if (streams / name).exists()})
    if len(sources) == 1:
        print("generated streams missing (no ffmpeg?): the sample stream only", file=sys.stderr)
    return {name: tool.index(path, work / (name + ".idx")) for name, path in sources.items()}


def entry_fields(entry: Dict[str, Any]) -> tuple:
    """pts, relative_pts, position, tag of an entry of mpegidx's JSON."""
    return (entry["pts"], entry["relative_pts"], entry["position"], entry["tag"])
