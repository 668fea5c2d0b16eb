"""Real conditions: other processes holding the lock, a writer killed at random moments,
and several threads writing and reading one collection."""

import gc
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import nimb_native as nimb


def schema():
    return nimb.CollectionSchema(
        "c",
        fields=[nimb.FieldSchema("n", nimb.DataType.INT64)],
        vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 4)],
    )


def doc(i, tag=""):
    return nimb.Doc(f"{tag}{i}", vectors={"v": [float(i), 1.0, 2.0, 3.0]}, fields={"n": i})


def run_child(code, *args, timeout=60):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True, text=True, timeout=timeout,
    )


OPEN_IN_CHILD = """
    import sys
    import nimb_native as nimb
    path, read_only = sys.argv[1], sys.argv[2] == "ro"
    try:
        c = nimb.open(path, option=nimb.CollectionOption(read_only=read_only))
    except ValueError as e:
        print("ValueError:", e)
    else:
        print("opened", c.count())
"""


@pytest.mark.parametrize(
    "mode, message",
    [
        ("rw", "is already open by another process (flock error: "),
        ("ro", "is locked for writing by another process (flock error: "),
    ],
)
def test_second_process_is_refused_at_once_then_opens_after_release(tmp_path, mode, message):
    path = str(tmp_path / "col")
    c = nimb.create_and_open(path, schema())
    c.insert([doc(1), doc(2)])

    refused = run_child(OPEN_IN_CHILD, path, mode)  # the timeout guards against waiting
    assert refused.returncode == 0, refused.stderr
    assert refused.stdout.startswith(f'ValueError: Collection at "{path}" {message}'), refused.stdout

    del c
    gc.collect()
    opened = run_child(OPEN_IN_CHILD, path, mode)
    assert opened.stdout.strip() == "opened 2", opened.stdout + opened.stderr


def test_readers_in_two_processes_share_the_lock(tmp_path):
    path = str(tmp_path / "col")
    c = nimb.create_and_open(path, schema())
    c.insert([doc(1)])
    del c
    gc.collect()
    reader = nimb.open(path, option=nimb.CollectionOption(read_only=True))
    other = run_child(OPEN_IN_CHILD, path, "ro")
    assert other.stdout.strip() == "opened 1", other.stdout + other.stderr
    writer = run_child(OPEN_IN_CHILD, path, "rw")
    assert "already open by another process" in writer.stdout
    assert reader.count() == 1


WRITER = """
    import sys
    import nimb_native as nimb
    path, tag, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    schema = nimb.CollectionSchema(
        "c",
        fields=[nimb.FieldSchema("n", nimb.DataType.INT64)],
        vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 4)],
    )
    c = nimb.create_and_open(path, schema, durability_mode=mode, checkpoint_interval=3)
    batch = 0
    while True:
        docs = [nimb.Doc(f"{tag}-{batch}-{j}", vectors={"v": [1.0, 2.0, 3.0, float(j)]},
                         fields={"n": j}) for j in range(4)]
        status = c.insert(docs)
        if not status.ok():
            print("FAILED", status.message, flush=True)
            break
        print(batch, flush=True)
        batch += 1
"""

BATCH = 4


@pytest.mark.timeout(300)
@pytest.mark.parametrize("mode", ["always", "interval"])
def test_acknowledged_inserts_survive_sigkill(tmp_path, mode):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    path = str(tmp_path / "col")
    acked_total = set()
    for round_no in range(6):
        tag = f"r{round_no}"
        child = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(WRITER), path, tag, mode],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        kill_after = rng.randint(1, 40)
        acked = 0
        try:
            for line in child.stdout:
                assert not line.startswith("FAILED"), f"seed {seed}: {line}"
                acked = int(line) + 1
                if acked >= kill_after:
                    break
        finally:
            os.kill(child.pid, signal.SIGKILL)
            child.wait(timeout=60)
        # Acknowledgements the child wrote before it died but that were not read yet.
        for line in child.stdout:
            if line.strip().isdigit():
                acked = int(line) + 1
        assert acked > 0, f"seed {seed}: writer never acknowledged: {child.stderr.read()}"
        child.stdout.close()
        child.stderr.close()

        c = nimb.open(path)
        stored = {d.id for d in c.fetch([f"{tag}-{b}-{j}" for b in range(acked + 50)
                                         for j in range(BATCH)]).values()}
        expected = {f"{tag}-{b}-{j}" for b in range(acked) for j in range(BATCH)}
        in_flight = {f"{tag}-{acked}-{j}" for j in range(BATCH)}
        extra = stored - expected
        assert expected <= stored, f"seed {seed} round {round_no}: lost {sorted(expected - stored)[:5]}"
        # A batch is one log record: the one in flight is there whole or not at all.
        assert extra in (set(), in_flight), f"seed {seed} round {round_no}: extra {sorted(extra)[:5]}"
        acked_total |= expected
        assert c.count() >= len(acked_total)
        del c
        gc.collect()


def test_threads_write_and_read_one_collection(tmp_path):
    path = str(tmp_path / "col")
    c = nimb.create_and_open(path, schema(), durability_mode="interval", checkpoint_interval=7)
    writers, batches, per_batch = 4, 30, 5
    errors = []
    stop = threading.Event()

    def write(w):
        try:
            for b in range(batches):
                status = c.insert([doc(j, tag=f"w{w}-b{b}-") for j in range(per_batch)])
                if not status.ok():
                    errors.append(status.message)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(repr(e))

    def read():
        try:
            while not stop.is_set():
                n = c.count()
                c.get("w0-b0-0")
                assert 0 <= n <= writers * batches * per_batch
                c.stats
        except Exception as e:  # pragma: no cover - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    readers = [threading.Thread(target=read) for _ in range(2)]
    for t in threads + readers:
        t.start()
    for t in threads:
        t.join(timeout=100)
    stop.set()
    for t in readers:
        t.join(timeout=100)
    assert not any(t.is_alive() for t in threads + readers), "deadlock"
    assert errors == []
    total = writers * batches * per_batch
    assert c.count() == total
    ids = [f"w{w}-b{b}-{j}" for w in range(writers) for b in range(batches) for j in range(per_batch)]
    assert len(c.fetch(ids)) == total

    del c
    gc.collect()
    assert nimb.open(path, reload=True).count() == total


APPEND_IN_CHILD = """
    import sys
    import nimb_native as nimb
    c = nimb.open(sys.argv[1])
    docs = [nimb.Doc("child", vectors={"v": [1.0, 2.0, 3.0, 4.0]}, fields={"n": 7})]
    print(c.insert(docs).ok())
"""


def test_reopen_after_release_sees_writes_of_another_process(tmp_path):
    # The process keeps its engine registered after the last handle goes away; another
    # process may write in between, so the next open must read the directory again.
    path = str(tmp_path / "col")
    c = nimb.create_and_open(path, schema())
    c.insert([doc(1)])
    del c
    gc.collect()
    child = run_child(APPEND_IN_CHILD, path)
    assert child.stdout.strip() == "True", child.stdout + child.stderr
    c = nimb.open(path)
    assert c.count() == 2
    assert c.get("child").field("n") == 7


HOLD_IN_CHILD = """
    import sys
    import nimb_native as nimb
    c = nimb.open(sys.argv[1], option=nimb.CollectionOption(read_only=sys.argv[2] == "ro"))
    print("holding", flush=True)
    sys.stdin.read()  # until the parent closes the pipe
    print("count", c.count(), flush=True)
"""


@pytest.mark.parametrize("mode", ["rw", "ro"])
def test_destroy_keeps_a_collection_another_process_holds(tmp_path, mode):
    path = str(tmp_path / "col")
    c = nimb.create_and_open(path, schema())
    c.insert([doc(1)])
    del c
    gc.collect()
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(HOLD_IN_CHILD), path, mode],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert child.stdout.readline() == "holding\n", child.stderr.read()
        with pytest.raises(ValueError, match=r"is already open by another process \(flock error: "):
            nimb.destroy(path)
        assert nimb.destroy_status(path).code == 3
        child.stdin.close()
        assert child.stdout.read() == "count 1\n"
    finally:
        child.kill()
        child.wait(timeout=60)
        child.stdout.close()
        child.stderr.close()
    assert nimb.open(path, option=nimb.CollectionOption(read_only=True)).count() == 1
    gc.collect()
    nimb.destroy(path)
    assert not os.path.exists(path)
