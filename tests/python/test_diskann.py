"""DiskANN columns through Collection: create_index writes the file and records it, queries
map it once per handle and rank candidates by the stored vectors, documents written after the
build are found, a rebuild is picked up, and damaged files and absurd sizes are refused."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import nimb_native as nimb

DIM = 8
SEED = 20261213
L2, IP = 1, 2


def schema(metric=L2, name="v"):
    return nimb.CollectionSchema("dk", fields=[nimb.FieldSchema("cat", nimb.DataType.STRING)],
                                 vectors=[nimb.VectorSchema(name, nimb.DataType.VECTOR_FP32, DIM)])


def stored_param(path, column="v"):
    with open(os.path.join(path, "schema.json")) as f:
        return next(v["index_param"] for v in json.load(f)["vectors"] if v["name"] == column)


@pytest.fixture
def data():
    rng = np.random.default_rng(SEED)
    return rng.standard_normal((300, DIM)).astype(np.float32)


def make(tmp_path, data, metric=L2, name="v", **param):
    path = str(tmp_path / "c")
    c = nimb.create_and_open(path, schema(metric, name), durability_mode="manual")
    c.insert([nimb.Doc(str(i), vectors={name: v.tolist()}, fields={"cat": "ab"[i % 2]})
              for i, v in enumerate(data)])
    c.create_index(name, nimb.DiskAnnIndexParam(metric_type=metric, max_degree=16, **param))
    return c, path


def exact(data, ids, q, metric):
    """numpy's ranking: score is minus the squared distance, or the dot product."""
    q = np.asarray(q, np.float32)
    s = -((data - q) ** 2).sum(1) if metric == L2 else data @ q
    return [(ids[i], float(s[i])) for i in np.argsort(-s, kind="stable")]


def query(c, q, topk, name="v", **kw):
    return [(d.id, d.score) for d in c.query(nimb.Query(name, vector=list(map(float, q)), **kw), topk=topk)]


def test_build_records_the_file(tmp_path):
    tiny = np.array([[1, 0, 0, 0, 0, 0, 0, 0], [0, 1, 0, 0, 0, 0, 0, 0], [0, 0, 1, 0, 0, 0, 0, 0]],
                    np.float32)
    c, path = make(tmp_path, tiny)
    p = stored_param(path)
    assert (p["file"], p["doc_count"], p["pq_chunk_num"], p["built"], p["type"]) == \
        ("index/v.diskann", 3, 4, True, 5)
    assert "graph" not in p and "entry_point" in p and "concurrency" in p
    assert os.path.getsize(os.path.join(path, "index", "v.diskann")) > 4096
    assert not [f for f in os.listdir(os.path.join(path, "index")) if f.endswith(".tmp")]
    assert nimb.is_diskann_plugin_loaded()


def test_only_a_successful_build_sets_the_runtime_flag(tmp_path):
    # The flag is process-wide and never cleared: a fresh interpreter sees it start false.
    script = f"""
import nimb_native as nimb
c = nimb.create_and_open({str(tmp_path / "c")!r}, nimb.CollectionSchema(
    "c", vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 2)]))
c.insert([nimb.Doc("a", vectors={{"v": [1.0, 2.0]}})])
for column, param in [("nope", nimb.DiskAnnIndexParam()), ("v", nimb.DiskAnnIndexParam(max_degree=0)),
                      ("v", nimb.DiskAnnIndexParam(metric_type=9))]:
    assert not c.create_index_status(column, param).ok()
    assert not nimb.is_diskann_plugin_loaded(), (column, param)
c.create_index("v", nimb.DiskAnnIndexParam())
assert nimb.is_diskann_plugin_loaded()
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def test_column_without_dense_vectors_builds_no_file(tmp_path):
    path = str(tmp_path / "c")
    c = nimb.create_and_open(path, schema(), durability_mode="manual")
    c.insert([nimb.Doc("a", fields={"cat": "a"})])
    c.create_index("v", nimb.DiskAnnIndexParam())
    p = stored_param(path)
    assert p["built"] is True and "file" not in p
    assert not os.path.exists(os.path.join(path, "index"))


@pytest.mark.parametrize("metric", [L2, IP])
def test_scores_equal_numpy_when_the_search_covers_every_node(tmp_path, data, metric):
    c, _ = make(tmp_path, data, metric)
    ids = [str(i) for i in range(len(data))]
    q = data[7] + 0.05
    got = query(c, q, 100, param=nimb.DiskAnnQueryParam(list_size=1000))  # 400 candidates
    want = exact(data, ids, q, metric)[:100]
    assert [i for i, _ in got] == [i for i, _ in want]
    np.testing.assert_allclose([s for _, s in got], [s for _, s in want], rtol=1e-5, atol=1e-5)


def test_writes_after_the_build(tmp_path, data):
    c, _ = make(tmp_path, data)
    before = c.stats.ann_diskann_query_count
    q = data[3] + 0.01
    assert query(c, q, 5)[0][0] == "3"
    stats = c.stats
    assert stats.ann_diskann_query_count == before + 1 and stats.ann_candidates_scanned_max == 21
    # A new document, an upsert moving a node next to the query, and a deletion.
    c.insert([nimb.Doc("new", vectors={"v": (q + 0.001).tolist()}, fields={"cat": "a"})])
    assert [i for i, _ in query(c, q, 2)] == ["new", "3"]
    # The search still ranks an upserted node by its vector in the file; once it is a
    # candidate it is scored by its current one.
    c.upsert([nimb.Doc("40", vectors={"v": q.tolist()}, fields={"cat": "b"})])
    got = query(c, q, 100, param=nimb.DiskAnnQueryParam(list_size=400))
    assert got[0] == ("40", 0.0) and len({i for i, _ in got}) == 100
    c.delete(["3", "new"])
    got = [i for i, _ in query(c, q, 100, param=nimb.DiskAnnQueryParam(list_size=400))]
    assert got[0] == "40" and "3" not in got and "new" not in got
    assert [i for i, _ in query(c, q, 3, filter_expr="cat = 'a'")] == \
        [i for i, _ in exact(data, [str(i) for i in range(len(data))], q, L2)
         if i not in ("3", "40") and int(i) % 2 == 0][:3]


@pytest.mark.parametrize("metric", [L2, IP])
def test_a_selective_filter_returns_topk(tmp_path, data, metric):
    c, _ = make(tmp_path, data, metric)
    # Six documents far from the query carry a rare tag: the search's candidates hold none.
    rare = [str(i) for i in range(0, 300, 50)]
    c.upsert([nimb.Doc(i, vectors={"v": data[int(i)].tolist()}, fields={"cat": "rare"}) for i in rare])
    q = -data[rare.index("0")] * 3
    for topk in (3, 6, 10):
        got = query(c, q, topk, filter_expr="cat = 'rare'")
        want = [(i, s) for i, s in exact(data, [str(i) for i in range(len(data))], q, metric)
                if i in rare][:topk]
        assert [i for i, _ in got] == [i for i, _ in want]
        assert np.allclose([s for _, s in got], [s for _, s in want], rtol=1e-5)
    assert query(c, q, 5, filter_expr="cat = 'none'") == []


def test_rebuild_maps_the_new_file_and_reopen_keeps_it(tmp_path, data):
    c, path = make(tmp_path, data)
    file = os.path.join(path, "index", "v.diskann")
    assert query(c, data[0], 1)[0][0] == "0"
    c.create_index("v", nimb.DiskAnnIndexParam(metric_type=L2, max_degree=8))
    os.remove(file)  # the handle must open the rebuilt file, not keep the first mapping
    with pytest.raises(RuntimeError, match="diskann open"):
        query(c, data[0], 1)
    c.optimize(nimb.OptimizeOption())
    assert os.path.exists(file) and query(c, data[0], 1)[0][0] == "0"
    c.flush()
    del c
    again = nimb.open(path)
    assert query(again, data[5], 1)[0][0] == "5"


def test_damaged_file_is_refused(tmp_path, data):
    c, path = make(tmp_path, data)
    file = os.path.join(path, "index", "v.diskann")
    with open(file, "r+b") as f:
        f.seek(100)
        f.write(b"\xff")
    with pytest.raises(RuntimeError, match=r'diskann open ".*v\.diskann": diskann bad header in'):
        query(c, data[0], 1)


def test_column_names_cannot_leave_the_index_directory(tmp_path, data):
    for name in ["a/../../x", "w b"]:
        try:
            c, path = make(tmp_path / name.replace("/", "_"), data[:20], name=name)
        except ValueError:
            continue  # the schema refuses the name: nothing to escape with
        assert stored_param(path, name)["file"].startswith("index/") and \
            "/" not in stored_param(path, name)["file"][len("index/"):]
        assert len(os.listdir(os.path.join(path, "index"))) == 1
        assert query(c, data[1], 1, name=name)[0][0] == "1"


def test_absurd_sizes_allocate_nothing(tmp_path, data):
    c, _ = make(tmp_path, data)
    got = query(c, data[2], 2**40, param=nimb.DiskAnnQueryParam(list_size=2**32 - 1))
    assert len(got) == len(data)


@pytest.mark.parametrize("alpha", [float("nan"), float("inf"), -float("inf")])
def test_vamana_alpha_must_be_finite(alpha):
    with pytest.raises(ValueError, match="alpha"):
        nimb.VamanaIndexParam(alpha=alpha)
