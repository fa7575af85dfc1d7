"""The package's ctypes declarations say what the C headers say: every call
of vz_mpeg_system_index.h with its return and argument types, the records'
fields (and their layout as the C compiler lays them out), and the status
and seek constants. A call added to the header fails here until the package
declares it."""

import ctypes
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import SOURCE_DIR
from vzmpegindex import _native

HEADER = SOURCE_DIR / "include" / "vz_mpeg_system_index.h"
# The status type and codes, which both public headers include.
STATUS_HEADER = SOURCE_DIR / "platform" / "vz_status.h"
POSIX_HEADER = SOURCE_DIR / "platform" / "posix" / "vz_platform_posix.h"
PREFIX = "VZMpegSystemIndex_"

C_TYPES = {
    "int32_t": ctypes.c_int32, "uint8_t": ctypes.c_uint8, "uint32_t": ctypes.c_uint32,
    "uint64_t": ctypes.c_uint64, "char": ctypes.c_char, "VZMpegSystemIndex": None,
}


def without_comments(text):
    text = re.sub(r"\\\n", " ", text)  # continued lines first, as the preprocessor does
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def header_text():
    return without_comments(STATUS_HEADER.read_text() + HEADER.read_text())


def typedefs(text):
    """Scalar typedefs of the header (VZStatus, VZFile) by name."""
    found = dict(C_TYPES)
    for base, name in re.findall(r"typedef\s+(\w+)\s+(\w+)\s*;", text):
        found[name] = found[base]
    return found


def ctype_of(declaration, scalars):
    """The ctypes type of a C parameter or return type (name stripped)."""
    words = declaration.replace("*", " * ").split()
    words = [w for w in words if w not in ("const", "VZ_MPEG_INDEX_API")]
    stars = words.count("*")
    names = [w for w in words if w != "*"]
    base = names[0]
    if base in _native.RECORDS:
        kind = _native.RECORDS[base]
    elif base == "VZMpegSystemIndex":
        kind, stars = _native.Handle, stars - 1  # the handle is an opaque pointer
    else:
        kind = scalars[base]
    if kind is ctypes.c_char and stars >= 1:
        kind, stars = ctypes.c_char_p, stars - 1
    for _ in range(stars):
        kind = ctypes.POINTER(kind)
    return kind


def header_calls():
    text = header_text()
    scalars = typedefs(text)
    calls = {}
    pattern = r"VZ_MPEG_INDEX_API\s+(\w+)\s+(" + PREFIX + r"\w+)\s*\((.*?)\)\s*;"
    for result, name, parameters in re.findall(pattern, text, flags=re.S):
        arguments = [p.strip() for p in parameters.split(",") if p.strip() not in ("", "void")]
        # Each parameter: its type, then its name.
        types = [ctype_of(re.sub(r"\w+\s*$", "", p), scalars) for p in arguments]
        calls[name] = (ctype_of(result, scalars), types)
    return calls


def test_the_parser_sees_the_whole_header():
    text = header_text()
    assert len(header_calls()) == len(re.findall(PREFIX + r"\w+\s*\(", text))
    assert "VZMpegSystemIndex_add_next_entry" in header_calls()


def test_every_header_call_is_declared_with_its_types():
    declared = _native.SIGNATURES
    for name, (result, arguments) in header_calls().items():
        assert name in declared, f"{name} is in the header but not declared in the package"
        assert declared[name].restype is result, name
        assert declared[name].argtypes == arguments, name


def test_every_declared_call_is_in_the_header_unless_optional():
    in_header = header_calls()
    for name, signature in _native.SIGNATURES.items():
        assert name in in_header or signature.optional, f"{name} is declared but not in the header"


def header_records():
    records = {}
    scalars = typedefs(header_text())
    for body, name in re.findall(r"typedef\s+struct\s+\w*\s*\{(.*?)\}\s*(\w+)\s*;", header_text(), re.S):
        fields = []
        for member in filter(None, (m.strip() for m in body.split(";"))):
            match = re.fullmatch(r"(\w+)\s+(\w+)\s*(?:\[(\d+)\])?", member)
            assert match, f"{name}: cannot read the field {member!r}"
            kind = scalars[match.group(1)]
            if match.group(3):
                kind = kind * int(match.group(3))
            fields.append((match.group(2), kind))
        records[name] = fields
    return records


def same_type(a, b):
    if issubclass(a, ctypes.Array) and issubclass(b, ctypes.Array):
        return a._type_ is b._type_ and a._length_ == b._length_
    return a is b


def test_records_have_the_header_fields():
    records = header_records()
    assert set(records) == set(_native.RECORDS)
    for name, fields in records.items():
        declared = _native.RECORDS[name]._fields_
        assert [f[0] for f in declared] == [f[0] for f in fields], name
        assert all(same_type(a[1], b[1]) for a, b in zip(declared, fields)), name


def test_records_are_laid_out_as_the_compiler_does(tmp_path):
    compiler = shutil.which(os.environ.get("CC", "cc"))
    if compiler is None:
        pytest.skip("no C compiler")
    lines = ['#include <stdio.h>', '#include <stddef.h>', '#include "vz_mpeg_system_index.h"',
             "int main(void) {"]
    expected = []
    for name, record in _native.RECORDS.items():
        lines.append(f'  printf("%zu\\n", sizeof({name}));')
        expected.append(ctypes.sizeof(record))
        for field, _ in record._fields_:
            lines.append(f'  printf("%zu\\n", offsetof({name}, {field}));')
            expected.append(getattr(record, field).offset)
    lines += ["  return 0;", "}"]
    source, program = tmp_path / "layout.c", tmp_path / "layout"
    source.write_text("\n".join(lines))
    subprocess.run([compiler, "-I", str(HEADER.parent), "-I", str(STATUS_HEADER.parent), str(source),
                    "-o", str(program)], check=True)
    printed = subprocess.run([str(program)], capture_output=True, text=True, check=True).stdout
    assert [int(v) for v in printed.split()] == expected


def defines(path):
    text = without_comments(path.read_text())
    return {name: int(value.rstrip("uUlL"), 0)
            for name, value in re.findall(r"#define\s+(VZ_\w+)\s+(0x[0-9A-Fa-f]+\w*|\d+\w*)", text)}


def test_constants_match_the_headers():
    values = {**defines(STATUS_HEADER), **defines(HEADER)}
    for name, value in values.items():
        if name.startswith("VZ_MPEG_SYSTEM_INDEX_VERSION"):
            continue
        assert getattr(_native, name) == value, name
    for name in _native.LIBRARY_STATUS_NAMES.values():
        assert values[name] == getattr(_native, name)
    posix = {name: value for name, value in defines(POSIX_HEADER).items()
             if name != "VZ_POSIX_STATUS_BASE"}
    assert {v: n for n, v in posix.items()} == _native.PLATFORM_STATUS_NAMES


def test_versions_agree_with_the_header():
    import vzmpegindex as vz
    from vzmpegindex import _library

    values = defines(HEADER)
    parts = [values.get(f"VZ_MPEG_SYSTEM_INDEX_VERSION_{p}") for p in ("MAJOR", "MINOR", "PATCH")]
    if None in parts:
        pytest.skip("the header has no version yet")
    assert vz.__version__ == ".".join(map(str, parts))
    if _library.get().has("VZMpegSystemIndex_get_version"):
        assert vz.library_version() == tuple(parts)
