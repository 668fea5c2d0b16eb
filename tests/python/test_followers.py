"""Follower handles: reading beside a writer that holds the collection's lock, in this process
and in another one; what a follower refuses; and the short form of the follower soak
(scripts/follower_soak.py)."""

import importlib.util
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

import nimb_native as nimb

SOAK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "follower_soak.py"
SCHEMA = nimb.CollectionSchema(
    "books",
    fields=[nimb.FieldSchema("x", nimb.DataType.INT64, nullable=True)],
    vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 2)],
)


def doc(i, x=0):
    return nimb.Doc(f"d{i}", vectors={"v": [float(x), 1.0]}, fields={"x": x})


@pytest.fixture
def writer(tmp_path):
    c = nimb.create_and_open(str(tmp_path / "col"), SCHEMA, durability_mode="manual")
    c.insert([doc(i, i) for i in range(5)])
    return c


def test_follower_reads_beside_a_writer_and_catches_up(writer):
    f = nimb.open_follower(writer.path)
    assert isinstance(f, nimb.Follower) and isinstance(f, nimb.Collection)
    assert f.count() == 5 and f.option.read_only
    writer.upsert([doc(1, 10), doc(7, 7)])
    writer.delete(["d0"])
    assert f.count() == 5  # nothing moves until it catches up
    assert f.catch_up() == 2
    assert f.catch_up() == 0
    assert f.count() == 5 and f.fetch(["d0"]) == {}
    assert f.fetch(["d1"])["d1"].field("x") == 10
    hits = f.query(nimb.Query("v", vector=[1.0, 0.0]), topk=2)
    assert [d.id for d in hits] == ["d1", "d7"]
    # A checkpoint replaces the snapshot and removes the log the follower was reading.
    writer.flush()
    writer.insert([doc(9, 9)])
    assert f.catch_up() == 1
    assert sorted(d.id for d in f.query(nimb.Query("v", vector=[1.0, 0.0]), topk=10)) == [
        "d1", "d2", "d3", "d4", "d7", "d9"]
    assert f.stats.wal_active_seq == writer.stats.wal_active_seq


def test_follower_refuses_what_a_read_only_handle_refuses(writer):
    f = nimb.open_follower(writer.path)
    read_only = (nimb.StatusCode.INVALID_ARGUMENT, "ValueError: collection is read-only")
    for status in (f.insert([doc(8)]), f.upsert([doc(8)]), f.delete(["d1"]), f.destroy_status()):
        assert (status.code, status.message) == read_only
    calls = [
        lambda: f.flush(),
        lambda: f.delete_by_filter("x = 1"),
        lambda: f.create_index("v", nimb.HnswIndexParam()),
        lambda: f.optimize(nimb.OptimizeOption()),
        lambda: f.add_column(nimb.FieldSchema("y", nimb.DataType.INT64, nullable=True), "1"),
        lambda: f.destroy(),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="^collection is read-only$"):
            call()
    assert os.path.exists(writer.path) and f.count() == 5


@pytest.mark.parametrize("interval, error", [("1", TypeError), (0, ValueError), (-1.0, ValueError),
                                             (float("nan"), ValueError)])
def test_refresh_interval_is_checked(writer, interval, error):
    with pytest.raises(error, match="refresh_interval"):
        nimb.open_follower(writer.path, refresh_interval=interval)


def test_follower_needs_a_collection(tmp_path):
    with pytest.raises(FileNotFoundError):
        nimb.open_follower(str(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError):
        nimb.open_follower(str(tmp_path))


def test_background_refresh(writer):
    f = nimb.open_follower(writer.path, refresh_interval=0.01)
    writer.insert([doc(20)])
    writer.flush()
    writer.insert([doc(21)])
    while f.count() != 7:  # bounded by the test's timeout
        time.sleep(0.01)
    assert f.refresh_error is None


def test_follower_in_another_process_while_the_writer_holds_the_lock(writer):
    code = textwrap.dedent(f"""
        import sys, nimb_native as nimb
        try:
            nimb.open({writer.path!r}, option=nimb.CollectionOption(read_only=True))
            sys.exit("a read-only open beside the writer should fail")
        except Exception as e:
            assert "locked for writing" in str(e), e
        f = nimb.open_follower({writer.path!r})
        print(f.count(), flush=True)
        sys.stdin.readline()
        print(f.catch_up(), f.count(), flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().split() == ["5"]
        writer.insert([doc(30), doc(31)])
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.stdout.readline().split() == ["1", "7"]
    finally:
        child.stdin.close()
        assert child.wait(timeout=60) == 0


@pytest.mark.timeout(600)
def test_short_follower_soak(tmp_path):
    spec = importlib.util.spec_from_file_location("follower_soak", SOAK)
    soak = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(soak)
    seed = 5
    summary = soak.run(rounds=40, kills=15, seed=seed, workdir=str(tmp_path), log=lambda t: None)
    line = soak.summary_line(summary)
    assert summary["failures"] == [], f"{line}\n" + "\n".join(summary["failures"][:5])
    assert summary["rounds"]["rounds"] == 40 and summary["kills"]["kills"] == 15, line
