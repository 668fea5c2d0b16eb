"""Index management through Collection: create_index, drop_index, optimize and
set_index_option with their twins; what each records, quantization, inverted indexes on disk
and across reopen, read-only and destroyed handles, argument errors, and the refusal of
set_index_option beside another call."""

import gc
import json
import os
import random
import threading

import numpy as np
import pytest

import nimb_native as nimb

READ_ONLY = nimb.CollectionOption(read_only=True)
DIM = 4


def schema(vector_param=None, field_param=None):
    return nimb.CollectionSchema("ix", fields=[
        nimb.FieldSchema("cat", nimb.DataType.STRING, nullable=True, index_param=field_param),
        nimb.FieldSchema("n", nimb.DataType.INT64, nullable=True),
    ], vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, DIM, index_param=vector_param)])


def doc(i, cat=None, vec=None, n=None):
    fields = {"n": i if n is None else n}
    if cat is not None:
        fields["cat"] = cat
    return nimb.Doc(str(i), fields=fields, vectors={"v": vec or [float(i), 1.0, 0.5, -1.0]})


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "c")


@pytest.fixture
def coll(path):
    c = nimb.create_and_open(path, schema(nimb.FlatIndexParam(metric_type=nimb.MetricType.L2)),
                             durability_mode="manual")
    c.insert([doc(i, "ab"[i % 2]) for i in range(8)])
    return c


def stored_schema(path):
    with open(os.path.join(path, "schema.json")) as f:
        return json.load(f)


def stored_param(path, name):
    s = stored_schema(path)
    for column in s["vectors"] + s["fields"]:
        if column["name"] == name:
            return column.get("index_param")
    raise KeyError(name)


def inverted_file(path):
    with open(os.path.join(path, "inverted_indexes.json")) as f:
        return json.load(f)


# ---------------------------------------------------------------------------------------------
# What create_index records


RECORDS = [
    # (column, parameter, keys expected in the stored object besides built/concurrency)
    ("v", None, {}),
    ("v", nimb.FlatIndexParam(metric_type=nimb.MetricType.COSINE),
     {"type": 3, "metric_type": 3, "quantize_type": 0}),
    ("cat", nimb.InvertIndexParam(True),
     {"type": 10, "enable_range_optimization": True, "enable_extended_wildcard": False}),
]


@pytest.mark.parametrize("column, param, keys", RECORDS, ids=["none", "flat", "invert"])
def test_create_index_records_the_object_and_survives_reopen(coll, path, column, param, keys):
    ops = coll.stats.wal_ops_since_checkpoint
    assert ops > 0
    coll.create_index(column, param)
    expected = dict(keys, built=True, concurrency=0)
    assert stored_param(path, column) == expected
    assert coll.stats.wal_ops_since_checkpoint == 0 and coll.stats.wal_bytes_since_checkpoint == 0
    del coll
    gc.collect()
    again = nimb.open(path, reload=True)
    found = again.schema.vector(column) or again.schema.field(column)
    assert found.index_param == expected


def test_concurrency_comes_from_the_option_else_the_handle_default(coll, path):
    coll.set_index_option(nimb.IndexOption(8))
    coll.create_index("v", None)
    assert stored_param(path, "v")["concurrency"] == 8
    coll.create_index("v", None, nimb.IndexOption(2))
    assert stored_param(path, "v")["concurrency"] == 2
    assert coll.set_index_option_status(nimb.IndexOption(0)).ok()
    coll.create_index("v", None, option=None)
    assert stored_param(path, "v")["concurrency"] == 0


@pytest.mark.parametrize("qtype, decode", [
    (nimb.QuantizeType.FP16, lambda v: np.float16(v).astype(np.float32)),
    (nimb.QuantizeType.INT8, None),
    (nimb.QuantizeType.INT4, None),
])
def test_quantization_reencodes_the_column(path, qtype, decode):
    seed = 7
    rng = np.random.default_rng(seed)
    vecs = rng.normal(size=(30, DIM)).astype(np.float32)
    c = nimb.create_and_open(path, schema(), durability_mode="manual")
    c.insert([doc(i, vec=[float(x) for x in vecs[i]]) for i in range(30)])
    c.insert([nimb.Doc("other", vectors={"v": [1.0, 2.0, 3.0, 4.0]})])
    c.create_index("v", nimb.FlatIndexParam(metric_type=nimb.MetricType.IP, quantize_type=qtype))
    stored = np.array([c.get(str(i)).vector("v") for i in range(30)], dtype=np.float32)
    assert stored.shape == vecs.shape
    err = np.abs(stored - vecs).max()
    assert 0 < err <= {nimb.QuantizeType.FP16: 2e-3, nimb.QuantizeType.INT8: 0.05,
                       nimb.QuantizeType.INT4: 0.5}[qtype] * np.abs(vecs).max(), f"seed={seed}"
    if decode is not None:
        np.testing.assert_array_equal(stored, decode(vecs))
    # Queries score the decoded values, exactly.
    q = rng.normal(size=DIM).astype(np.float32)
    expected = sorted(range(30), key=lambda i: (-float(np.dot(stored[i], q)), i))[:5]
    got = c.query(nimb.Query("v", vector=[float(x) for x in q]), topk=6)
    assert [d.id for d in got if d.id != "other"][:5] == [str(i) for i in expected], f"seed={seed}"
    # Durable: the encoding is in the snapshot the checkpoint wrote.
    del c
    gc.collect()
    again = nimb.open(path, reload=True)
    np.testing.assert_array_equal(np.array(again.get("3").vector("v"), dtype=np.float32), stored[3])


# ---------------------------------------------------------------------------------------------
# Failures change nothing


FAILURES = [
    # (column, parameter, exception, message)
    ("nope", nimb.InvertIndexParam(), ValueError, "column not found for build_index: nope"),
    ("nope", None, ValueError, "column not found for build_index: nope"),
    ("v", nimb.InvertIndexParam(), ValueError, "field_name 'v'"),
    ("v", nimb.FtsIndexParam(), ValueError, "field_name 'v'"),
    ("v", nimb.HnswIndexParam(m=0), ValueError, "hnsw m must be > 0"),
    ("v", nimb.HnswRabitqIndexParam(m=1), ValueError, "hnsw m must be > 1"),
    ("v", nimb.IVFIndexParam(n_list=0, quantize_type=nimb.QuantizeType.INT8), ValueError,
     "ivf n_list must be > 0"),
    ("v", nimb.VamanaIndexParam(max_degree=0), ValueError, "vamana max_degree must be > 0"),
    ("v", nimb.DiskAnnIndexParam(max_degree=2**32 - 1), ValueError,
     "max_degree 4294967295 is too large"),
    ("v", nimb.DiskAnnIndexParam(max_degree=0), ValueError, "vamana max_degree must be > 0"),
    ("nope", nimb.DiskAnnIndexParam(), ValueError, "column not found for build_index: nope"),
    # Builds report a bad metric in the parameter classes' words.
    ("v", nimb.HnswIndexParam(metric_type=5), ValueError,
     "invalid argument: unsupported MetricType value: 5"),
    ("v", nimb.VamanaIndexParam(metric_type=6), ValueError,
     "invalid argument: unsupported MetricType value: 6"),
    ("v", nimb.DiskAnnIndexParam(metric_type=7), ValueError,
     "invalid argument: unsupported MetricType value: 7"),
    ("v", {"type": 3}, ValueError, "unsupported index_param type"),
    ("v", nimb.HnswQueryParam(), ValueError, "unsupported index_param type"),
]


@pytest.mark.parametrize("column, param, exc, message", FAILURES)
def test_failed_create_index_changes_nothing(coll, path, column, param, exc, message):
    coll.flush()
    before = (stored_schema(path), sorted(os.listdir(path)), coll.get("3").vector("v"))
    with pytest.raises(exc, match=message):
        coll.create_index(column, param)
    status = coll.create_index_status(column, param)
    assert not status.ok() and message in status.message
    assert (stored_schema(path), sorted(os.listdir(path)), coll.get("3").vector("v")) == before
    # A field of that name added later is not answered from an index built for nothing.
    assert coll.query(nimb.Query("v", vector=[0.0] * DIM), topk=8, filter="cat = 'a'")


def test_no_stale_index_for_a_name_that_is_no_column(coll, path):
    with pytest.raises(ValueError):
        coll.create_index("ghost", nimb.InvertIndexParam())
    coll.flush()
    assert not os.path.exists(os.path.join(path, "inverted_indexes.json"))


# ---------------------------------------------------------------------------------------------
# Inverted indexes: file, reopen, rebuild, allow-set


def test_inverted_index_file_and_reopen(coll, path):
    coll.insert([doc(100, None)])  # no value: not filed
    coll.upsert([doc(101, None, n=1)])
    coll.update([nimb.Doc("101", fields={"cat": None})])  # null is a value
    coll.create_index("cat", nimb.InvertIndexParam())
    f = inverted_file(path)
    assert f == {"cat": {"eq_map": {"\u0003b": ["1", "3", "5", "7"], "\u0003a": ["0", "2", "4", "6"],
                                    "\u0000null": ["101"]}, "range_enabled": False}}
    coll.delete(["1", "3", "5", "7"])
    coll.flush()
    # An emptied list stays, saved as an empty array.
    assert inverted_file(path)["cat"]["eq_map"]["\u0003b"] == []
    del coll
    gc.collect()
    again = nimb.open(path, reload=True)
    got = again.query(nimb.Query("v", vector=[0.0] * DIM, filter={"cat": "a"}), topk=10)
    assert sorted(d.id for d in got) == ["0", "2", "4", "6"]


@pytest.mark.parametrize("damage", ["missing", "corrupt"])
def test_missing_or_corrupt_index_file_is_rebuilt_from_built(coll, path, damage):
    coll.create_index("cat", nimb.InvertIndexParam())
    coll.insert([doc(20, "a")])
    coll.flush()
    target = os.path.join(path, "inverted_indexes.json")
    if damage == "missing":
        os.remove(target)
    else:
        with open(target, "w") as f:
            f.write('{"cat": {"eq_map": ')
    del coll
    gc.collect()
    again = nimb.open(path, reload=True)
    got = again.query(nimb.Query("v", vector=[0.0] * DIM, filter={"cat": "a"}), topk=10)
    assert sorted(d.id for d in got) == ["0", "2", "20", "4", "6"]
    assert again.stats.ann_candidates_scanned_total == 5  # the allow-set, not a full scan


def test_filter_text_uses_the_index_with_the_same_results(path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    plain = nimb.create_and_open(path + "-plain", schema(), durability_mode="manual")
    indexed = nimb.create_and_open(path, schema(), durability_mode="manual")
    docs = [doc(i, rng.choice(["x", "y", "z", None]),
                [float(rng.randint(-3, 3)) for _ in range(DIM)], n=rng.randint(0, 9))
            for i in range(300)]
    for c in (plain, indexed):
        c.insert(docs)
    indexed.create_index("cat", nimb.InvertIndexParam())
    texts = ["cat = 'x'", "cat = 'x' and n > 4", "n > 4 and (cat = 'y' and n < 8)",
             "cat = 'x' or n = 1", "not cat = 'x'", "cat = null", "n = 3 and cat != 'x'",
             "cat = 'nothing' and n > 0"]
    q = nimb.Query("v", vector=[1.0, -2.0, 0.5, 3.0])
    for text in texts:
        for topk in (5, 300):
            want = [(d.id, d.score) for d in plain.query(q, topk=topk, filter=text)]
            got = [(d.id, d.score) for d in indexed.query(q, topk=topk, filter=text)]
            assert got == want, f"seed={seed} filter={text!r} topk={topk}"
    # A conjunction holding an indexed equality scores only the rows the index admits.
    before = indexed.stats.ann_candidates_scanned_total
    indexed.query(q, topk=5, filter="cat = 'x' and n > 4")
    scanned = indexed.stats.ann_candidates_scanned_total - before
    assert scanned == sum(1 for d in docs if d.field("cat") == "x"), f"seed={seed}"


def test_repeated_ids_keep_their_entries(coll):
    """Ids may repeat: an update of the first document of an id must not drop the value that
    the second document still holds, and the allow-set admits both documents."""
    coll.create_index("cat", nimb.InvertIndexParam())
    coll.insert([doc(1, "b", [9.0, 9.0, 9.0, 9.0])])  # second document with id "1"
    qb = nimb.Query("v", vector=[0.0] * DIM, filter={"cat": "b"})
    assert sorted(d.id for d in coll.query(qb, topk=10)) == ["1", "1", "3", "5", "7"]
    coll.update([nimb.Doc("1", fields={"cat": "a"})])  # the first "1" only
    assert sorted(d.id for d in coll.query(qb, topk=10)) == ["1", "3", "5", "7"]
    qa = nimb.Query("v", vector=[0.0] * DIM, filter={"cat": "a"})
    assert sorted(d.id for d in coll.query(qa, topk=10)) == ["0", "1", "2", "4", "6"]
    coll.upsert([doc(1, "c")])  # replaces the first "1" again; "b" still held by the second
    assert sorted(d.id for d in coll.query(qb, topk=10)) == ["1", "3", "5", "7"]
    coll.delete(["1"])
    assert sorted(d.id for d in coll.query(qb, topk=10)) == ["3", "5", "7"]


# ---------------------------------------------------------------------------------------------
# drop_index and optimize


def test_drop_index_clears_the_parameter_and_the_metric(coll, path):
    coll.create_index("cat", nimb.InvertIndexParam())
    q = nimb.Query("v", vector=[1.0, 0.0, 0.0, 0.0])
    assert [d.id for d in coll.query(q, topk=1)] == ["1"]  # L2: the nearest
    coll.drop_index("v")
    assert stored_param(path, "v") is None
    assert [d.id for d in coll.query(q, topk=1)] == ["7"]  # inner product now
    # The inverted index stays maintained and saved.
    coll.drop_index("cat")
    coll.insert([doc(30, "a")])
    coll.flush()
    assert "30" in inverted_file(path)["cat"]["eq_map"]["\u0003a"]
    with pytest.raises(FileNotFoundError, match="column not found for drop_index: nope"):
        coll.drop_index("nope")
    assert coll.drop_index_status("nope").code == nimb.StatusCode.NOT_FOUND


def test_optimize_steps(path):
    c = nimb.create_and_open(path, schema(nimb.FlatIndexParam()), durability_mode="manual")
    c.insert([doc(2, "a"), doc(1, "b"), doc(2, "c")])
    c.optimize(nimb.OptimizeOption(rebuild_ann_metadata=False, checkpoint=False))
    assert c.stats.wal_ops_since_checkpoint == 1 and c.count() == 3
    c.optimize(nimb.OptimizeOption(compact_docs=True, sort_by_id=True))
    assert c.stats.wal_ops_since_checkpoint == 0
    del c
    gc.collect()
    again = nimb.open(path, reload=True)
    assert again.count() == 2 and again.get("2").field("cat") == "c"
    assert [d.id for d in again.query(nimb.Query("v", vector=[0.0] * DIM), topk=5)] == ["1", "2"]


def test_optimize_rebuilds_every_vector_index_or_none(path):
    # A column indexed through its schema, never through create_index, is rebuilt too.
    c = nimb.create_and_open(path, schema(nimb.IVFIndexParam(n_list=0)), durability_mode="manual")
    c.insert([doc(1)])
    with pytest.raises(ValueError, match="ivf n_list must be > 0"):
        c.optimize(nimb.OptimizeOption())
    assert c.stats.wal_ops_since_checkpoint == 1  # no checkpoint after the failure
    assert c.optimize_status(nimb.OptimizeOption(rebuild_ann_metadata=False)).ok()
    assert stored_param(path, "v")["type"] == 2 and "built" not in stored_param(path, "v")
    assert "postings" not in stored_param(path, "v")


def test_optimize_builds_a_graph_declared_in_the_schema(path):
    c = nimb.create_and_open(path, schema(nimb.HnswIndexParam(m=4)), durability_mode="manual")
    c.insert([doc(i) for i in range(3)])
    c.optimize(nimb.OptimizeOption())
    graph = stored_param(path, "v")["graph"]
    assert sorted(graph["adj"]) == ["0", "1", "2"] and graph["entry_id"] == graph["entry_ids"][0]


def test_optimize_compacts_beside_a_read_only_handle(path):
    writer = nimb.create_and_open(path, schema(), durability_mode="manual")
    writer.insert([doc(1, "a"), doc(1, "b")])
    reader = nimb.open(path, option=READ_ONLY)
    writer.optimize(nimb.OptimizeOption(compact_docs=True))
    assert reader.count() == 1 and writer.get("1").field("cat") == "b"


# ---------------------------------------------------------------------------------------------
# Read-only and destroyed handles, argument errors


CALLS = [
    ("create_index", ("cat", nimb.InvertIndexParam())),
    ("drop_index", ("cat",)),
    ("optimize", (nimb.OptimizeOption(),)),
]
# A read-only handle refuses before it looks at the arguments, even wrong ones.
READ_ONLY_CALLS = CALLS + [
    ("create_index", ("x", nimb.HnswQueryParam())),
    ("create_index", (1, None)),
    ("drop_index", (1,)),
    ("optimize", (None,)),
]


@pytest.mark.parametrize("name, args", READ_ONLY_CALLS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(READ_ONLY_CALLS)])
def test_read_only_handle_refuses_index_operations(coll, path, name, args):
    reader = nimb.open(path, option=READ_ONLY)
    with pytest.raises(ValueError, match="collection is read-only"):
        getattr(reader, name)(*args)
    assert getattr(reader, name + "_status")(*args).code == nimb.StatusCode.INVALID_ARGUMENT
    reader.set_index_option(nimb.IndexOption(3))
    assert reader.set_index_option_status(nimb.IndexOption(3)).ok()


@pytest.mark.parametrize("name, args", CALLS, ids=[c[0] for c in CALLS])
def test_destroyed_path_is_not_recreated(coll, path, name, args):
    nimb.destroy(path)
    with pytest.raises(RuntimeError, match="destroyed"):
        getattr(coll, name)(*args)
    assert not os.path.exists(path)


TYPE_ERRORS = [
    ("create_index", (1, None), "field_name"),
    ("create_index", ("v", None, 3), "option"),
    ("create_index", ("v", None, nimb.OptimizeOption()), "option"),
    ("create_index_status", (b"v", None), "field_name"),
    ("drop_index", (None,), "field_name"),
    ("optimize", (None,), "option"),
    ("optimize_status", (nimb.IndexOption(),), "option"),
    ("set_index_option", (nimb.OptimizeOption(),), "option"),
    ("set_index_option_status", (None,), "option"),
]


@pytest.mark.parametrize("name, args, arg", TYPE_ERRORS)
def test_argument_type_errors_name_the_argument(coll, name, args, arg):
    with pytest.raises(TypeError, match=arg):
        getattr(coll, name)(*args)


def test_option_classes():
    assert nimb.IndexOption().concurrency == 0 and nimb.IndexOption(5).concurrency == 5
    o = nimb.OptimizeOption()
    assert (o.concurrency, o.compact_docs, o.sort_by_id, o.prune_orphan_columns,
            o.rebuild_ann_metadata, o.checkpoint) == (0, False, False, False, True, True)
    o = nimb.OptimizeOption(1, True, True, True, False, False)
    assert (o.concurrency, o.compact_docs, o.sort_by_id, o.prune_orphan_columns,
            o.rebuild_ann_metadata, o.checkpoint) == (1, True, True, True, False, False)
    with pytest.raises(TypeError, match="concurrency"):
        nimb.IndexOption(-1)
    with pytest.raises(TypeError, match="compact_docs"):
        nimb.OptimizeOption(compact_docs=1)
    with pytest.raises(AttributeError):
        nimb.IndexOption().concurrency = 3


# ---------------------------------------------------------------------------------------------
# set_index_option beside another call


def test_set_index_option_refused_while_another_call_runs(coll):
    reading = threading.Event()
    release = threading.Event()

    class SlowDocs:
        """A sequence whose item access waits, so the insert stays in progress."""

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i > 0:
                raise IndexError(i)
            reading.set()
            assert release.wait(30)
            return doc(50, "a")

    errors = []

    def insert():
        try:
            coll.insert(SlowDocs())
        except Exception as e:  # reported below
            errors.append(e)

    t = threading.Thread(target=insert)
    t.start()
    try:
        assert reading.wait(30)
        for method in (coll.set_index_option, coll.set_index_option_status):
            with pytest.raises(RuntimeError, match="Already borrowed"):
                method(nimb.IndexOption(4))
    finally:
        release.set()
        t.join(30)
    assert errors == [] and coll.get("50") is not None
    coll.set_index_option(nimb.IndexOption(4))
    coll.create_index("v", None)
    assert coll.schema.vector("v").index_param["concurrency"] == 4
