"""Document writes and reads through a collection handle: one log record per call, the
checkpoint policy of each durability mode, counters, failures that must leave nothing behind,
and read-only handles."""

import glob
import json
import os
import random

import pytest

import nimb_native as nimb

SCHEMA = nimb.CollectionSchema(
    "c",
    fields=[
        nimb.FieldSchema("x", nimb.DataType.INT64, nullable=True),
        nimb.FieldSchema("tag", nimb.DataType.STRING, nullable=True),
    ],
    vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 2)],
)
READ_ONLY_MESSAGE = "ValueError: collection is read-only"
# Compact JSON of an empty insert record plus its line feed.
EMPTY_INSERT_BYTES = len('{"op":"insert","docs":[]}') + 1


def doc(i, x=None, v=(1.0, 2.0), score=None, tag=None):
    fields = {}
    if x is not None:
        fields["x"] = x
    if tag is not None:
        fields["tag"] = tag
    return nimb.Doc(i, score=score, vectors={} if v is None else {"v": list(v)}, fields=fields)


def state(d):
    """Everything a stored document carries, for comparisons."""
    return None if d is None else (d.id, d.score, d.fields, d.vectors)


def wal_records(path):
    """The log records of every segment file, in segment order."""
    files = sorted(glob.glob(os.path.join(path, "wal-*.jsonl")),
                   key=lambda f: int(os.path.basename(f)[4:-6]))
    records = []
    for f in files:
        with open(f) as fh:
            records += [json.loads(line) for line in fh.read().splitlines() if line.strip()]
    return records


def wal_bytes(path):
    return sum(os.path.getsize(f) for f in glob.glob(os.path.join(path, "wal-*.jsonl")))


def counters(handle):
    s = handle.stats
    return s.wal_ops_since_checkpoint, s.wal_bytes_since_checkpoint


def manifest(path):
    with open(os.path.join(path, "manifest.json")) as f:
        m = json.load(f)
    return m["wal_active_seq"], m["wal_checkpoint_seq"]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "coll")


@pytest.fixture
def make(path):
    def make(**kwargs):
        return nimb.create_and_open(path, SCHEMA, **kwargs)

    return make


@pytest.fixture
def coll(make):
    """A collection that never checkpoints on its own, so every record stays in the log."""
    return make(durability_mode="manual")


# ---------------------------------------------------------------------------------------------
# Writes: one record per call, applied in memory


WRITE_CALLS = [
    ("insert", [doc("n", 1)], {"op": "insert", "docs": [
        {"id": "n", "score": None, "vectors": {"v": [1.0, 2.0]}, "fields": {"x": 1}}]}),
    ("upsert", [doc("a", 5, v=None, score=0.5)], {"op": "upsert", "docs": [
        {"id": "a", "score": 0.5, "vectors": {}, "fields": {"x": 5}}]}),
    ("update", [nimb.Doc("a", fields={"tag": "t"})], {"op": "update", "docs": [
        {"id": "a", "score": None, "vectors": {}, "fields": {"tag": "t"}}]}),
    ("delete", ["a", "never-stored"], {"op": "delete", "ids": ["a", "never-stored"]}),
    ("insert", [], {"op": "insert", "docs": []}),
    ("upsert", [], {"op": "upsert", "docs": []}),
    ("update", [], {"op": "update", "docs": []}),
    ("delete", [], {"op": "delete", "ids": []}),
]


@pytest.mark.parametrize("twin", ["", "_status"])
@pytest.mark.parametrize("method, arg, record", WRITE_CALLS)
def test_each_write_call_appends_exactly_one_record(coll, path, method, arg, record, twin):
    coll.insert([doc("a", 1)])
    before = wal_records(path)
    status = getattr(coll, method + twin)(arg)
    assert isinstance(status, nimb.Status) and (status.code, status.message) == (0, "")
    assert wal_records(path) == before + [record]
    ops, nbytes = counters(coll)
    assert ops == 2 and nbytes == wal_bytes(path)


def test_write_semantics_in_memory(coll):
    coll.insert([doc("a", 1, score=0.25), doc("b", 2), doc("a", 3)])
    # Insert does not refuse a stored id: two documents, get finds the earlier.
    assert coll.count() == 3 and coll.get("a").field("x") == 1

    coll.upsert([doc("b", 20, v=None)])  # replaces the whole document
    assert state(coll.get("b")) == ("b", None, {"x": 20}, {})

    coll.update([nimb.Doc("a", fields={"tag": "t"}), nimb.Doc("zz", fields={"x": 0})])
    assert state(coll.get("a")) == ("a", 0.25, {"x": 1, "tag": "t"}, {"v": [1.0, 2.0]})
    assert coll.get("zz") is None and coll.count() == 3

    coll.update([nimb.Doc("a", score=0.75, vectors={"v": [5.0, 6.0]}, fields={"x": None})])
    assert state(coll.get("a")) == ("a", 0.75, {"x": None, "tag": "t"}, {"v": [5.0, 6.0]})

    coll.delete(["a"])  # removes every document with the id
    assert coll.get("a") is None and coll.count() == 1


def test_upsert_of_new_id_appends_and_repeated_id_keeps_the_last(coll):
    coll.upsert([doc("a", 1), doc("a", 2), doc("b", 3)])
    assert coll.count() == 2 and coll.get("a").field("x") == 2


# ---------------------------------------------------------------------------------------------
# Reads


def test_get_returns_a_full_copy_or_none(coll):
    coll.insert([doc("a", 1, score=0.5, tag="t")])
    assert state(coll.get("a")) == ("a", 0.5, {"x": 1, "tag": "t"}, {"v": [1.0, 2.0]})
    assert coll.get("a") is not coll.get("a")
    assert coll.get("missing") is None


def test_get_status(coll):
    coll.insert([doc("a", 1)])
    found = coll.get_status("a")
    assert isinstance(found, nimb.StatusWithDoc)
    assert found.status.ok() and state(found.doc) == state(coll.get("a"))
    missing = coll.get_status("missing")
    assert (missing.status.code, missing.status.message) == (1, "document not found: missing")
    assert missing.doc is None


@pytest.mark.parametrize(
    "ids, kwargs, expected",
    [
        (["a", "a", "zz"], {}, {"a": ("a", 0.5, {"x": 1, "tag": "t"}, {"v": [1.0, 2.0]})}),
        (["a"], {"output_fields": [], "include_vector": False}, {"a": ("a", 0.5, {}, {})}),
        (["a"], {"output_fields": []}, {"a": ("a", 0.5, {}, {"v": [1.0, 2.0]})}),
        (["a", "b"], {"output_fields": ["tag", "nope"], "include_vector": False},
         {"a": ("a", 0.5, {"tag": "t"}, {}), "b": ("b", None, {}, {})}),
        (("b",), {"output_fields": ("x",)}, {"b": ("b", None, {"x": 2}, {"v": [3.0, 4.0]})}),
        ([], {}, {}),
        (["zz"], {}, {}),
    ],
)
def test_fetch_projects_found_documents(coll, ids, kwargs, expected):
    coll.insert([doc("a", 1, score=0.5, tag="t"), doc("b", 2, v=(3.0, 4.0))])
    got = coll.fetch(ids, **kwargs)
    assert type(got) is dict
    assert {k: state(v) for k, v in got.items()} == expected


def test_fetch_of_duplicate_id_gives_the_first_document(coll):
    coll.insert([doc("a", 1), doc("a", 2)])
    assert coll.fetch(["a"])["a"].field("x") == 1


def test_count_and_count_status(coll):
    coll.insert([doc("a"), doc("a"), doc("b")])
    r = coll.count_status()
    assert isinstance(r, nimb.StatusWithCount)
    assert coll.count() == 3 and r.status.ok() and r.count == 3


# ---------------------------------------------------------------------------------------------
# delete_by_filter


def test_delete_by_filter_logs_one_delete_of_the_matching_ids(coll, path):
    coll.insert([doc("a", 1), doc("b", 2), doc("a", 1), doc("c", 1, tag="keep")])
    before = wal_records(path)
    assert coll.delete_by_filter("x = 1 and tag is_null") is None
    assert wal_records(path) == before + [{"op": "delete", "ids": ["a", "a"]}]
    assert coll.count() == 2 and counters(coll)[0] == 2

    r = coll.delete_by_filter_status("x >= 1")
    assert isinstance(r, nimb.StatusWithCount)
    assert r.status.ok() and r.count == 2 and coll.count() == 0


@pytest.mark.parametrize("text", ["x = 12345", "", "  \t\n"])
@pytest.mark.parametrize("form", ["raising", "status"])
def test_delete_by_filter_without_matches_writes_nothing(coll, path, text, form):
    coll.insert([doc("a", 1)])
    before = (wal_records(path), counters(coll))
    if form == "raising":
        assert coll.delete_by_filter(text) is None
    else:
        r = coll.delete_by_filter_status(text)
        assert r.status.ok() and r.count == 0
    assert (wal_records(path), counters(coll)) == before
    assert coll.count() == 1


@pytest.mark.parametrize("text", ["x = ", "x = 1 )", "tag = 'open"])
def test_delete_by_filter_refuses_invalid_filters(coll, path, text):
    coll.insert([doc("a", 1)])
    before = wal_records(path)
    with pytest.raises(ValueError, match="invalid filter"):
        coll.delete_by_filter(text)
    r = coll.delete_by_filter_status(text)
    assert r.status.code == 3 and r.status.message.startswith("ValueError: ") and r.count == 0
    assert wal_records(path) == before and coll.count() == 1


# ---------------------------------------------------------------------------------------------
# Failures leave nothing behind


BAD_BATCHES = [
    ("insert", [doc("ok", 1), doc("bad", 2, v=(1.0, 2.0, 3.0))],
     "vector dimension mismatch for doc 'bad' field 'v': expected 2, got 3"),
    ("upsert", [doc("a", 9), doc("bad", v=(1.0,))],
     "vector dimension mismatch for doc 'bad' field 'v': expected 2, got 1"),
    ("update", [nimb.Doc("a", vectors={"v": []})],
     "vector dimension mismatch for doc 'a' field 'v': expected 2, got 0"),
]


@pytest.mark.parametrize("twin", ["", "_status"])
@pytest.mark.parametrize("method, docs, message", BAD_BATCHES, ids=[b[0] for b in BAD_BATCHES])
def test_validation_failure_changes_nothing(coll, path, method, docs, message, twin):
    coll.insert([doc("a", 1)])
    before = (wal_records(path), counters(coll), coll.count(), state(coll.get("a")))
    s = getattr(coll, method + twin)(docs)
    assert (s.code, s.message) == (3, "ValueError: " + message)
    assert (wal_records(path), counters(coll), coll.count(), state(coll.get("a"))) == before
    assert coll.get("ok") is None


def test_validation_failure_on_a_fresh_collection_creates_no_log(coll, path):
    assert coll.insert([doc("bad", v=(1.0, 2.0, 3.0))]).code == 3
    assert glob.glob(os.path.join(path, "wal-*")) == []


def test_failed_log_append_applies_nothing(make, path):
    c = make()
    active, _ = manifest(path)
    os.mkdir(os.path.join(path, f"wal-{active}.jsonl"))  # the segment cannot be opened
    s = c.insert([doc("a")])
    assert s.code == 8 and s.message.startswith("RuntimeError: open wal segment failed: ")
    assert c.get("a") is None and c.count() == 0 and counters(c) == (0, 0)


def test_failed_automatic_checkpoint_keeps_the_write_and_retries(make, path):
    c = make(checkpoint_interval=2)
    obstacle = os.path.join(path, "docs.tmp")  # where the snapshot is written before renaming
    os.mkdir(obstacle)
    assert c.insert([doc("a")]).ok()
    s = c.insert([doc("b")])
    assert s.code == 8 and s.message.startswith("RuntimeError: create temp file failed: ")
    # The write is logged and applied; the counters wait for the next attempt.
    assert [r["docs"][0]["id"] for r in wal_records(path)] == ["a", "b"]
    assert c.get("b") is not None and counters(c) == (2, wal_bytes(path))
    assert manifest(path) == (1, 0)

    with pytest.raises(RuntimeError, match="create temp file failed"):
        c.flush()
    assert c.flush_status().code == 8 and counters(c)[0] == 2

    os.rmdir(obstacle)
    assert c.insert([doc("c")]).ok()
    assert counters(c) == (0, 0) and manifest(path) == (2, 1) and wal_records(path) == []
    assert nimb.open(path, reload=True).count() == 3


# ---------------------------------------------------------------------------------------------
# Read-only handles


def _open_read_only(make, path):
    make().insert([doc("a", 1)])
    return nimb.open(path, option=nimb.CollectionOption(read_only=True))


def _create_read_only(make, path):
    return make(option=nimb.CollectionOption(read_only=True))


@pytest.mark.parametrize("opener", [_open_read_only, _create_read_only],
                         ids=["open", "create_and_open"])
def test_read_only_handle_refuses_every_write(make, path, opener):
    c = opener(make, path)
    before = (wal_records(path), c.count())
    for method, arg in [("insert", [doc("n", 1)]), ("upsert", [doc("a", 2)]),
                        ("update", [nimb.Doc("a", fields={"x": 3})]), ("delete", ["a"]),
                        ("insert", []), ("delete", [])]:
        for name in (method, method + "_status"):
            s = getattr(c, name)(arg)
            assert (s.code, s.message) == (3, READ_ONLY_MESSAGE), name
    for text in ["x = 1", "", "x = "]:  # refused before the filter is even looked at
        with pytest.raises(ValueError, match="^collection is read-only$"):
            c.delete_by_filter(text)
        r = c.delete_by_filter_status(text)
        assert (r.status.code, r.status.message, r.count) == (3, READ_ONLY_MESSAGE, 0)
    with pytest.raises(ValueError, match="^collection is read-only$"):
        c.flush()
    assert (c.flush_status().code, c.flush_status().message) == (3, READ_ONLY_MESSAGE)
    assert (wal_records(path), c.count()) == before
    assert counters(c) == (0, 0) and c.stats.read_only


def test_validation_error_takes_precedence_over_read_only(make, path):
    c = _open_read_only(make, path)
    s = c.insert([doc("bad", v=(1.0,))])
    assert s.code == 3 and "vector dimension mismatch" in s.message


def test_read_only_handle_reads(make, path):
    c = _open_read_only(make, path)
    assert c.get("a").field("x") == 1 and c.fetch(["a"])["a"].field("x") == 1
    assert c.count() == 1 and c.count_status().count == 1


# ---------------------------------------------------------------------------------------------
# Checkpoint policy


POLICIES = [
    # (open arguments, writes, 1-based writes after which a checkpoint ran)
    ({}, 101, [100]),
    ({"durability_mode": "interval", "checkpoint_interval": 3}, 7, [3, 6]),
    ({"checkpoint_interval": 0}, 3, [1, 2, 3]),
    ({"durability_mode": "interval", "checkpoint_interval": 0}, 2, [1, 2]),
    ({"checkpoint_interval": 1}, 2, [1, 2]),
    ({"durability_mode": "manual", "checkpoint_interval": 0}, 5, []),
    ({"durability_mode": "manual", "max_wal_ops": 3}, 7, [3, 6]),
    ({"durability_mode": "manual", "max_wal_ops": 0}, 2, [1, 2]),
    ({"checkpoint_interval": 100, "max_wal_ops": 2}, 4, [2, 4]),
    ({"durability_mode": "manual", "max_wal_bytes": 2 * EMPTY_INSERT_BYTES}, 5, [2, 4]),
    ({"durability_mode": "manual", "max_wal_bytes": 2 * EMPTY_INSERT_BYTES + 1}, 6, [3, 6]),
    ({"durability_mode": "interval", "checkpoint_interval": 10, "max_wal_bytes": 1}, 2, [1, 2]),
    ({"durability_mode": "manual", "max_wal_ops": 4, "max_wal_bytes": 2 * EMPTY_INSERT_BYTES},
     3, [2]),
]


@pytest.mark.parametrize("kwargs, writes, expected", POLICIES)
def test_when_writes_checkpoint(make, path, kwargs, writes, expected):
    c = make(**kwargs)
    ran = []
    for n in range(1, writes + 1):
        before = manifest(path)
        assert c.insert([]).ok()
        if manifest(path) != before:
            ran.append(n)
            assert counters(c) == (0, 0)
            assert glob.glob(os.path.join(path, "wal-*")) == []
        else:
            assert counters(c) == (n - (ran[-1] if ran else 0),
                                   wal_bytes(path))
    assert ran == expected
    assert manifest(path) == (1 + len(expected), len(expected))


@pytest.mark.parametrize("mode", ["always", "interval", "manual"])
def test_flush_checkpoints_in_every_mode(make, path, mode):
    c = make(durability_mode=mode)
    c.insert([doc("a", 1)])
    c.delete(["zz"])
    assert c.flush() is None
    assert counters(c) == (0, 0) and manifest(path) == (2, 1)
    assert glob.glob(os.path.join(path, "wal-*")) == []
    with open(os.path.join(path, "docs.json")) as f:
        assert [d["id"] for d in json.load(f)] == ["a"]
    s = c.flush_status()
    assert (s.code, s.message) == (0, "") and manifest(path) == (3, 2)


@pytest.mark.parametrize("mode", ["always", "interval", "manual"])
def test_logged_writes_survive_reopening_in_every_mode(make, path, mode):
    c = make(durability_mode=mode, checkpoint_interval=3)
    c.insert([doc("a", 1), doc("b", 2)])
    c.update([nimb.Doc("a", fields={"x": 10})])
    c.delete(["b"])  # the third write checkpoints (except in manual mode)
    c.upsert([doc("c", 3)])
    expected = {i: state(c.get(i)) for i in "abc"}
    again = nimb.open(path, reload=True)
    assert {i: state(again.get(i)) for i in "abc"} == expected
    assert again.count() == 2


def test_counters_belong_to_each_handle(make, path):
    a = make(durability_mode="manual")
    b = nimb.open(path, durability_mode="manual")
    a.insert([doc("x")])
    a.insert([])
    assert counters(b) == (0, 0)
    b.insert([])
    assert counters(a) == (2, wal_bytes(path) - EMPTY_INSERT_BYTES)
    assert counters(b) == (1, EMPTY_INSERT_BYTES)
    # A checkpoint through one handle leaves the other's counters alone.
    b.flush()
    assert counters(b) == (0, 0) and counters(a)[0] == 2


def test_counter_reaching_the_limit_through_another_handles_checkpoint(make, path):
    a = make(durability_mode="manual", max_wal_ops=2)
    b = nimb.open(path, durability_mode="manual")
    a.insert([doc("x")])
    b.flush()
    # a's own count still says one write since its last checkpoint: the next write checkpoints.
    a.insert([doc("y")])
    assert counters(a) == (0, 0) and manifest(path) == (3, 2)


VALUES = {
    "big": 2**63 - 1, "neg": -(2**63), "f": 1e300, "tiny": 5e-324, "nz": -0.0,
    "pi": 3.141592653589793, "s": 'h\u00e9 \U0001f600 \x00 "q" \\', "none": None, "b": False,
    "l": [1, "a", None, [True, 2.5], {"k": []}], "d": {"z": 1, "a": {"b": None}},
}


@pytest.mark.parametrize("where", ["log", "snapshot"])
def test_stored_values_come_back_exactly(tmp_path, where):
    path = str(tmp_path / "values")
    schema = nimb.CollectionSchema("values", vectors=[
        nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 3),
        nimb.VectorSchema("s", nimb.DataType.SPARSE_VECTOR_FP32)])
    c = nimb.create_and_open(path, schema, durability_mode="manual")
    docs = [
        nimb.Doc("id\x00\U0001f600", score=-0.0, fields=VALUES,
                 vectors={"v": [0.1, 1e-45, 3.4e38], "s": {"3": 0.5, "1": 0.25}}),
        nimb.Doc("plain", score=1.5),
    ]
    assert c.insert(docs).ok()
    if where == "snapshot":
        c.flush()
    again = nimb.open(path, reload=True)
    for d in docs:
        before, after = c.get(d.id), again.get(d.id)
        assert state(after) == state(before)
        assert repr(after.score) == repr(before.score)
    assert repr(again.get(docs[0].id).field("nz")) == "-0.0"


def test_appends_after_open_of_a_directory_without_manifest_survive(tmp_path):
    # A hand-made collection: the first open writes a fresh manifest, whose active segment
    # must not be one that replay skips.
    path = str(tmp_path / "bare")
    os.makedirs(path)
    with open(os.path.join(path, "schema.json"), "w") as f:
        json.dump({"name": "bare", "fields": [], "vectors": []}, f)
    with open(os.path.join(path, "docs.json"), "w") as f:
        f.write("[]")
    c = nimb.open(path, durability_mode="manual")
    assert c.insert([nimb.Doc("a")]).ok()
    assert nimb.open(path, reload=True).get("a") is not None


# ---------------------------------------------------------------------------------------------
# Random mix of writes through several handles, checked against a model


@pytest.mark.parametrize("seed", range(8))
def test_random_writes_match_a_model_and_survive_reopening(make, path, seed):
    print(f"seed={seed}")
    rng = random.Random(seed)
    mode = rng.choice(["always", "interval", "manual"])
    kwargs = dict(durability_mode=mode, checkpoint_interval=rng.randint(0, 6),
                  max_wal_ops=rng.choice([None, 2, 5]))
    handles = [make(**kwargs)]
    model = {}  # id -> (x, vector); ids are never inserted twice
    next_id = 0

    def fresh_doc():
        nonlocal next_id
        next_id += 1
        return f"d{next_id}", rng.randint(0, 3), [float(rng.randint(-5, 5)), 1.0]

    for step in range(120):
        h = rng.choice(handles)
        op = rng.choice(["insert", "upsert", "update", "delete", "delete_by_filter", "flush",
                         "reopen"])
        known = list(model) + ["ghost"]
        if op == "insert":
            batch = [fresh_doc() for _ in range(rng.randint(0, 3))]
            assert h.insert([nimb.Doc(i, vectors={"v": v}, fields={"x": x})
                             for i, x, v in batch]).ok()
            model.update({i: (x, v) for i, x, v in batch})
        elif op == "upsert":
            batch = [(rng.choice(known), rng.randint(0, 3), [2.0, 2.0])] + [fresh_doc()]
            assert h.upsert([nimb.Doc(i, vectors={"v": v}, fields={"x": x})
                             for i, x, v in batch]).ok()
            model.update({i: (x, v) for i, x, v in batch})
        elif op == "update":
            i, x = rng.choice(known), rng.randint(0, 3)
            assert h.update([nimb.Doc(i, fields={"x": x})]).ok()
            if i in model:
                model[i] = (x, model[i][1])
        elif op == "delete":
            ids = rng.sample(known, min(len(known), rng.randint(0, 2)))
            assert h.delete(ids).ok()
            for i in ids:
                model.pop(i, None)
        elif op == "delete_by_filter":
            x = rng.randint(0, 3)
            r = h.delete_by_filter_status(f"x = {x}")
            gone = [i for i, (v, _) in model.items() if v == x]
            assert r.status.ok() and r.count == len(gone)
            for i in gone:
                del model[i]
        elif op == "flush":
            h.flush()
        else:
            handles.append(nimb.open(path, reload=True, **kwargs))

        if step % 10 == 0 or op == "reopen":
            expected = {i: (x, v) for i, (x, v) in model.items()}
            for other in handles:
                assert other.count() == len(model), f"step {step}"
                got = other.fetch(list(model) + ["ghost"])
                assert {i: (d.field("x"), d.vector("v")) for i, d in got.items()} == expected

    final = nimb.open(path, reload=True)
    assert final.count() == len(model)
    got = final.fetch(list(model))
    assert {i: (d.field("x"), d.vector("v")) for i, d in got.items()} == model


# ---------------------------------------------------------------------------------------------
# Argument types


TYPE_ERRORS = [
    ("insert", ("abc",), "docs"),
    ("insert", ([1],), "docs"),
    ("insert", ([nimb.Doc("a"), "b"],), "docs"),
    ("insert", (nimb.Doc("a"),), "docs"),
    ("insert", (None,), "docs"),
    ("upsert", (b"ab",), "docs"),
    ("update", ({"a": nimb.Doc("a")},), "docs"),
    ("delete", ("ab",), "ids"),
    ("delete", ([1],), "ids"),
    ("delete", ([b"a"],), "ids"),
    ("delete", (None,), "ids"),
    ("get", (5,), "id"),
    ("get", (None,), "id"),
    ("delete_by_filter", (b"x = 1",), "filter"),
    ("delete_by_filter", (None,), "filter"),
]


@pytest.mark.parametrize("twin", ["", "_status"])
@pytest.mark.parametrize("method, args, arg", TYPE_ERRORS)
def test_wrong_argument_types_raise_in_both_forms(coll, path, method, args, arg, twin):
    with pytest.raises(TypeError) as info:
        getattr(coll, method + twin)(*args)
    assert f"argument '{arg}'" in str(info.value)
    assert wal_records(path) == [] and coll.count() == 0


def test_type_errors_of_document_writes_name_the_call_like_other_methods(coll):
    # Every other method reports "name() argument ...", as the module functions do.
    for method in ["insert", "upsert", "update", "delete", "get"]:
        with pytest.raises(TypeError) as info:
            getattr(coll, method)(7)
        assert str(info.value).startswith(f"{method}() argument "), str(info.value)


@pytest.mark.parametrize(
    "kwargs, arg",
    [
        ({"ids": "ab"}, "ids"),
        ({"ids": None}, "ids"),
        ({"ids": ["a"], "output_fields": "x"}, "output_fields"),
        ({"ids": ["a"], "output_fields": [1]}, "output_fields"),
        ({"ids": ["a"], "include_vector": 1}, "include_vector"),
        ({"ids": ["a"], "include_vector": None}, "include_vector"),
    ],
)
def test_fetch_argument_types(coll, kwargs, arg):
    ids = kwargs.pop("ids")
    with pytest.raises(TypeError, match=f"^fetch\\(\\) argument '{arg}'"):
        coll.fetch(ids, **kwargs)


def test_fetch_options_are_keyword_only(coll):
    with pytest.raises(TypeError):
        coll.fetch(["a"], None)
