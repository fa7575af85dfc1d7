"""An index written from Python (several streams, base increments, sections
opened by the library as the timeline grows, a carry-over) reads back
exactly in `mpegidx dump` and `mpegidx info`."""

import random

import pytest

import vzmpegindex as vz
from conftest import entry_fields

U64 = 1 << 64
PTS_WRAP = 1 << 33
SECOND = 90_000


def plan_long_stream():
    """(pts, position, tag, base_increment) of a recording with every kind of
    timeline change: a long continuous stretch (several library sections),
    a 33-bit PTS wrap, and a splice to an unrelated timeline."""
    rng = random.Random(14)
    plan = []
    pts, position = PTS_WRAP - 379 * SECOND, 1 << 33  # positions past 32 bits too
    for _ in range(190):  # 380 s: several sections of about 93 s each
        plan.append([pts, position, rng.getrandbits(32), 0])
        pts += 2 * SECOND
        position += rng.randrange(1, 1 << 20)
    # The wrap: the PTS goes past 33 bits and restarts near 0, the base drops by 2^33.
    pts -= PTS_WRAP
    plan.append([pts, position, 0xFFFFFFFF, U64 - PTS_WRAP])
    for _ in range(20):
        pts += SECOND // 2
        position += 188 * rng.randrange(1, 5000)
        plan.append([pts, position, rng.getrandbits(32), 0])
    # A splice to an unrelated timeline: the increment that puts the new PTS
    # one frame after the last place on the relative timeline (the base is
    # -2^33 since the wrap).
    base = U64 - PTS_WRAP
    spliced = 5_000_000
    place = (pts - base) % U64 + 3600
    plan.append([spliced, position + 188, 0, (spliced - place - base) % U64])
    return plan


def expected_entries(plan, position_offset=0):
    base, out = 0, []
    for pts, position, tag, increment in plan:
        base = (base + increment) % U64
        out.append((pts, (pts - base) % U64, position + position_offset, tag))
    return out


# A splice: the third entry moves to another timeline, continuing at 8200.
SHORT_PLAN = [[1000, 0, 0, 0], [4600, 188, 1, 0], [9_000_000, 376, 2, 9_000_000 - 8200],
              [9_003_600, 564, 3, 0]]


def write(writer, plan):
    for pts, position, tag, increment in plan:
        writer.add(pts, position, tag=tag, base_increment=increment)


def test_written_index_reads_back_exactly_in_mpegidx(tmp_path, tool):
    path = tmp_path / "written.idx"
    long_plan = plan_long_stream()
    long_expected = expected_entries(long_plan)
    # The plan's timeline goes on across the wrap and the splice.
    assert long_expected[-1][1] == long_expected[-2][1] + 3600
    assert long_expected[190][1] == long_expected[189][1] + 2 * SECOND
    with vz.create(path, pid=0x100) as writer:
        write(writer, long_plan[:1])
        writer.first_pts(long_plan[0][0])
        write(writer, long_plan[1:])
        writer.last_pts(long_plan[-1][0])  # stored minus the base
        writer.add_stream(0x1FFF)
        write(writer, SHORT_PLAN)
        writer.first_pts(SHORT_PLAN[0][0])
        assert writer.pids == [0x100, 0x1FFF]

    assert [entry_fields(e) for e in tool.dump(path, 0x100)] == long_expected
    assert [entry_fields(e) for e in tool.dump(path, 0x1FFF)] == expected_entries(SHORT_PLAN)
    info = tool.info(path)
    assert info["finished"] is True and info["pids"] == [0x100, 0x1FFF]
    first, second = info["streams"]
    assert first["first_pts"] == long_plan[0][0]
    assert first["last_pts"] == long_expected[-1][1]
    assert first["sections"] == 3  # base changes at the wrap and the splice
    assert second["sections"] == 2
    # And the package reads what it wrote.
    with vz.open(path) as ix:
        assert [tuple(e) for e in ix.stream(0x100)] == long_expected
        assert [tuple(e) for e in ix.stream(0x1FFF)] == expected_entries(SHORT_PLAN)


def test_a_refused_entry_leaves_the_writer_usable(tmp_path, tool):
    path = tmp_path / "refused.idx"
    with vz.create(path, pid=0x100) as writer:
        writer.add(10 * SECOND, 0, base_increment=0)
        writer.add(11 * SECOND, 188, base_increment=10 * SECOND)  # base now 10 s
        with pytest.raises(vz.Error) as refused:
            writer.add(SECOND, 376)  # below the base: would not read back
        assert (refused.value.status, refused.value.name) == (vz.VZ_ERROR, "VZ_ERROR")
        assert refused.value.call == "VZMpegSystemIndex_add_next_entry"
        writer.add(12 * SECOND, 564)
    assert [entry_fields(e) for e in tool.dump(path)] == [
        (10 * SECOND, 10 * SECOND, 0, 0), (11 * SECOND, SECOND, 188, 0), (12 * SECOND, 2 * SECOND, 564, 0)]


def test_carry_takes_over_the_earlier_index(tmp_path, tool):
    path = tmp_path / "carried.idx"
    with vz.create(path, pid=0x100) as writer:
        write(writer, SHORT_PLAN)
    with vz.create(path, pid=0x100, carry=True) as writer:
        assert writer.carried
        assert writer.position_offset == SHORT_PLAN[-1][1] + 1
        later = [[9_003_600, 0, 7, 0], [9_007_200, 188, 8, 0]]
        write(writer, later)
    carried = expected_entries(SHORT_PLAN + later)
    offset = SHORT_PLAN[-1][1] + 1
    carried[len(SHORT_PLAN):] = [(p, r, pos + offset, t) for p, r, pos, t in carried[len(SHORT_PLAN):]]
    assert [entry_fields(e) for e in tool.dump(path)] == carried


@pytest.mark.parametrize("existing", [None, b"", b"not an index at all"])
def test_carry_without_an_earlier_index_starts_empty(tmp_path, tool, existing):
    path = tmp_path / "fresh.idx"
    if existing is not None:
        path.write_bytes(existing)
    with vz.create(path, pid=0x100, carry=True) as writer:
        assert (writer.carried, writer.position_offset) == (False, 0)
        writer.add(1000, 5)
    assert [entry_fields(e) for e in tool.dump(path)] == [(1000, 1000, 5, 0)]


def test_without_carry_the_earlier_index_is_replaced(tmp_path, tool):
    path = tmp_path / "replaced.idx"
    with vz.create(path, pid=0x100) as writer:
        write(writer, SHORT_PLAN)
    with vz.create(path, pid=0x200, flush=True) as writer:
        writer.add(1, 2, tag=3)
    assert tool.info(path)["pids"] == [0x200]
    assert [entry_fields(e) for e in tool.dump(path)] == [(1, 1, 2, 3)]


@pytest.mark.parametrize("carry", [False, True])
def test_a_link_at_the_name_is_replaced_not_written_through(tmp_path, tool, carry):
    target = tmp_path / "recording.ts"
    target.write_bytes(b"a recording, not an index")
    link = tmp_path / "link.idx"
    link.symlink_to(target.name)
    with vz.create(link, pid=0x100, carry=carry) as writer:
        write(writer, SHORT_PLAN)
    assert target.read_bytes() == b"a recording, not an index"
    assert not link.is_symlink()
    assert len(tool.dump(link)) == len(SHORT_PLAN)
    assert [p.name for p in tmp_path.iterdir() if ".mpegidx-tmp-" in p.name] == []


def test_a_replaced_link_leaves_no_temporary_of_a_dead_writer(tmp_path):
    """Temporaries beside the name: one of a writer that died is removed,
    one whose writer lives (it holds its lock) and a user's file stay."""
    import fcntl  # the lock a living writer holds

    link = tmp_path / ("n" * 251 + ".idx")  # the longest name the folder takes
    link.symlink_to("elsewhere")
    prefix = link.name[:255 - 19] + ".mpegidx-tmp-"
    dead = tmp_path / (prefix + "deadwr")
    live = tmp_path / (prefix + "livewr")
    users = tmp_path / (link.name[:255 - 19] + ".mpegidx-tmp_abcdef")
    for path in (dead, live, users):
        path.write_bytes(b"x")
    with open(live, "r+b") as held:
        fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        vz.create(link, pid=0x100).close()
        assert not dead.exists() and live.exists() and users.exists()
    assert not link.is_symlink()


def test_index_name_follows_the_library():
    assert vz.index_name("/rec/a.ts") == "/rec/a.idx"
    assert vz.index_name("/rec.d/a") == "/rec.d/a.idx"


@pytest.mark.parametrize("store, first_pts", [(True, 100 * SECOND), (False, 0)])
def test_the_first_entry_gives_the_first_pts_unless_told_otherwise(tmp_path, tool, store, first_pts):
    path = tmp_path / "first.idx"
    with vz.create(path, pid=0x100, store_first_pts=store) as writer:
        writer.add(100 * SECOND, 0)
        writer.add(150 * SECOND, 188)
        writer.add_stream(0x101)
        writer.add(500, 376)
    info = tool.info(path)
    assert [s["first_pts"] for s in info["streams"]] == [first_pts, first_pts and 500]
    with vz.open(path) as ix:
        # 50 s after the first entry; counted from PTS 0 it would be 50 s.
        landed = ix.stream().seek_ms(50_000, mode="nearest").pts
        assert landed == (150 if store else 100) * SECOND


def test_a_first_pts_given_first_is_kept(tmp_path, tool):
    path = tmp_path / "given.idx"
    with vz.create(path, pid=0x100) as writer:
        writer.first_pts(100)
        writer.add(7000, 0)
    assert tool.info(path)["streams"][0]["first_pts"] == 100


def test_pids_have_thirteen_bits(tmp_path):
    with pytest.raises(ValueError, match="pid 8192"):
        vz.create(tmp_path / "pid.idx", pid=0x2000)
    assert not (tmp_path / "pid.idx").exists()
    with vz.create(tmp_path / "pid.idx", pid=0x1FFF) as writer:
        with pytest.raises(ValueError):
            writer.add_stream(0x2000)
        writer.add_stream(0x1FFE)


def recording(path):
    packet = b"\x47" + bytes(187)
    path.write_bytes(packet * 4)
    return path


def test_create_writes_over_no_recording(tmp_path):
    path = recording(tmp_path / "out.idx")
    before = path.read_bytes()
    with pytest.raises(vz.UnsafeOutput, match="holds a transport stream"):
        vz.create(path, pid=0x100)
    assert path.read_bytes() == before


def test_bytes_and_path_objects_name_files(tmp_path, tool):
    path = tmp_path / "named.idx"
    with vz.create(bytes(path), pid=0x100) as writer:
        writer.add(1000, 0)
        assert writer.path == str(path)
    with vz.open(bytes(path)) as ix:
        assert ix.path == str(path) and ix.stream().entries()[0].pts == 1000
    assert vz.index_name(b"rec/a.ts") == "rec/a.idx"
    with pytest.raises(ValueError, match="the stream's own"):
        vz.index_name("rec/a.idx")
