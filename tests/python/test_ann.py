"""Graph and IVF indexes through Collection: create_index and optimize build and persist both
kinds, recall floors on clustered data, the warning for a declared index that is not built,
per-query clustering of an unbuilt IVF column, and the route counters."""

import gc
import json
import math
import os
import warnings

import numpy as np
import pytest

import nimb_native as nimb

L2, IP = 1, 2
DIM = 16


def clustered(rng, n, centres, spread=0.25):
    """n points around the given centres (float32)."""
    labels = rng.integers(0, len(centres), n)
    noise = spread * rng.standard_normal((n, centres.shape[1]))
    return (centres[labels] + noise).astype(np.float32)


def vec(v):
    return [float(x) for x in v]


def schema(*columns):
    """Vector columns (name, index parameter) of dimension DIM."""
    return nimb.CollectionSchema("ann", vectors=[
        nimb.VectorSchema(name, nimb.DataType.VECTOR_FP32, DIM, index_param=param)
        for name, param in columns])


def open_with(tmp_path, columns, data):
    """A collection holding documents 0.. with data[i] in every column."""
    c = nimb.create_and_open(str(tmp_path / "c"), schema(*columns), durability_mode="manual")
    c.insert([nimb.Doc(str(i), vectors={name: vec(v) for name, _ in columns})
              for i, v in enumerate(data)])
    return c


def stored_param(path, column="v"):
    with open(os.path.join(path, "schema.json")) as f:
        s = json.load(f)
    return next(v["index_param"] for v in s["vectors"] if v["name"] == column)


def answers(c, queries, param, topk=10):
    return [[(d.id, d.score)
             for d in c.query(nimb.Query("v", vector=vec(q), param=param), topk=topk)]
            for q in queries]


def quiet_query(c, *args, **kwargs):
    """A query whose warning about an unbuilt index is not the point."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return c.query(*args, **kwargs)


HNSW = nimb.HnswIndexParam(metric_type=L2, m=8, ef_construction=40)
VAMANA = nimb.VamanaIndexParam(metric_type=L2, max_degree=8)
IVF = nimb.IVFIndexParam(metric_type=L2, n_list=6, n_iters=2)
KINDS = [
    pytest.param(HNSW, nimb.HnswQueryParam(ef=16), "ann_hnsw_query_count", id="hnsw"),
    pytest.param(VAMANA, nimb.VamanaQueryParam(ef_search=16), "ann_hnsw_query_count",
                 id="vamana"),
    pytest.param(IVF, nimb.IVFQueryParam(nprobe=2), "ann_ivf_query_count", id="ivf"),
]


# ---------------------------------------------------------------------------------------------
# Building and persisting


@pytest.mark.parametrize("how", ["create_index", "optimize"])
@pytest.mark.parametrize("param, qparam, counter", KINDS)
def test_build_persists_and_reopens_with_the_same_answers(tmp_path, how, param, qparam, counter):
    seed = 5
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((6, DIM)).astype(np.float32) * 3
    data = clustered(rng, 120, centres)
    queries = clustered(rng, 8, centres)
    declared = param if how == "optimize" else nimb.FlatIndexParam(metric_type=L2)
    c = open_with(tmp_path, [("v", declared)], data)
    if how == "create_index":
        c.create_index("v", param)
    else:
        c.optimize(nimb.OptimizeOption())
    path = str(tmp_path / "c")
    stored = stored_param(path)
    ids = {str(i) for i in range(len(data))}
    if param is HNSW or param is VAMANA:
        graph = stored["graph"]
        assert set(graph["adj"]) == ids
        assert all(set(n) <= ids and len(n) <= (16 if param is HNSW else 8)
                   for n in graph["adj"].values())
        assert len(graph["entry_ids"]) == max(8, math.isqrt(len(data) - 1) + 1)
        assert graph["entry_id"] == graph["entry_ids"][0]
    else:
        assert len(stored["coarse_centroids"]) == len(stored["postings"]) == 6
        assert all(len(c_) == DIM for c_ in stored["coarse_centroids"])
        listed = [i for p in stored["postings"] for i in p]
        assert sorted(listed) == sorted(ids)
    before = getattr(c.stats, counter)
    first = answers(c, queries, qparam)
    assert getattr(c.stats, counter) == before + len(queries), f"seed={seed}"
    del c
    gc.collect()
    again = nimb.open(path, reload=True)
    assert answers(again, queries, qparam) == first, f"seed={seed}"
    assert getattr(again.stats, counter) == len(queries)


# ---------------------------------------------------------------------------------------------
# Recall against numpy


def true_top(data, q, metric, k=10):
    if metric == L2:
        s = -((data - q) ** 2).sum(axis=1)
    else:
        s = data @ q
        s = np.where(s >= 0, s, -np.inf)  # the default radius 0.0 keeps s >= 0 only
    return [str(i) for i in np.argsort(-s, kind="stable")[:k]]


RECALL = [
    pytest.param(nimb.HnswIndexParam(metric_type=L2, m=16, ef_construction=200),
                 nimb.HnswQueryParam(ef=64), L2, False, id="hnsw-L2"),
    pytest.param(nimb.HnswIndexParam(metric_type=IP, m=16, ef_construction=200),
                 nimb.HnswQueryParam(ef=64), IP, True, id="hnsw-IP-unit"),
    pytest.param(nimb.IVFIndexParam(metric_type=L2, n_list=40), nimb.IVFQueryParam(nprobe=4), L2,
                 False, id="ivf-L2"),
    pytest.param(nimb.VamanaIndexParam(metric_type=IP, max_degree=32), nimb.VamanaQueryParam(),
                 IP, True, id="vamana-IP-unit"),
]


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("param, qparam, metric, unit", RECALL)
def test_recall_floor_on_clustered_data(tmp_path, param, qparam, metric, unit, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((20, DIM)).astype(np.float32)
    data = clustered(rng, 2000, centres, spread=0.8)  # clusters that overlap a little
    queries = clustered(rng, 50, centres, spread=0.8)
    if unit:
        data /= np.linalg.norm(data, axis=1, keepdims=True)
        queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    c = open_with(tmp_path, [("v", nimb.FlatIndexParam(metric_type=metric))], data)
    c.create_index("v", param)
    before = c.stats.ann_linear_query_count
    hits = 0
    for q in queries:
        got = {d.id for d in c.query(nimb.Query("v", vector=vec(q), param=qparam), topk=10)}
        hits += len(got & set(true_top(data, q, metric)))
    assert c.stats.ann_linear_query_count == before, "the index did not serve the queries"
    recall = hits / (10 * len(queries))
    assert recall >= 0.9, f"seed={seed} recall@10={recall:.3f}"


# ---------------------------------------------------------------------------------------------
# The warning for a declared index that is not built


def unbuilt_warnings(c, column, param=None):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c.query(nimb.Query(column, vector=[1.0] * DIM, param=param), topk=3)
    return [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


@pytest.fixture
def unbuilt(tmp_path):
    """100 documents; column g declares a graph over at most 40 of them, i an IVF index, big a
    graph whose ef_construction covers every document, f a flat index."""
    rng = np.random.default_rng(3)
    columns = [("g", nimb.HnswIndexParam(metric_type=L2, ef_construction=40)),
               ("i", nimb.IVFIndexParam(metric_type=L2, n_list=4)),
               ("big", nimb.HnswIndexParam(metric_type=L2, ef_construction=500)),
               ("f", nimb.FlatIndexParam(metric_type=L2))]
    c = open_with(tmp_path, columns, rng.standard_normal((100, DIM)))
    return c, str(tmp_path / "c")


def test_unbuilt_index_warns_once_per_handle_and_column(unbuilt):
    c, path = unbuilt
    first_g = unbuilt_warnings(c, "g")
    assert len(first_g) == 1
    assert "'g'" in first_g[0] and "create_index" in first_g[0] and "40 of 100" in first_g[0]
    first_i = unbuilt_warnings(c, "i")
    assert len(first_i) == 1 and "'i'" in first_i[0] and "create_index" in first_i[0]
    assert "of 100 documents" in first_i[0]
    # Once per column: neither warns again, and columns that see everything never warn.
    for column in ["g", "i", "g", "big", "f"]:
        assert unbuilt_warnings(c, column) == [], column
    # A new handle warns again.
    del c
    gc.collect()
    again = nimb.open(path, reload=True)
    assert len(unbuilt_warnings(again, "g")) == 1


@pytest.mark.parametrize("column, qparam", [
    ("g", nimb.HnswQueryParam(is_linear=True)),
    ("i", nimb.IVFQueryParam(is_linear=True)),
    ("g", nimb.HnswQueryParam(ef=500)),  # the query itself asks to see every document
])
def test_no_warning_when_the_query_sees_every_document(unbuilt, column, qparam):
    c, _ = unbuilt
    assert unbuilt_warnings(c, column, qparam) == []
    assert len(unbuilt_warnings(c, column)) == 1  # the first bounded query still warns


@pytest.mark.parametrize("column, param", [
    ("g", nimb.HnswIndexParam(metric_type=L2, ef_construction=40)),
    ("i", nimb.IVFIndexParam(metric_type=L2, n_list=4)),
])
def test_no_warning_after_create_index(unbuilt, column, param):
    c, _ = unbuilt
    c.create_index(column, param)
    assert unbuilt_warnings(c, column) == []


# ---------------------------------------------------------------------------------------------
# An unbuilt IVF column clusters for each query


def test_unbuilt_ivf_clusters_each_query(tmp_path):
    seed = 11
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((8, DIM)).astype(np.float32) * 3
    data = clustered(rng, 300, centres)
    c = open_with(tmp_path, [("v", nimb.IVFIndexParam(metric_type=L2, n_list=8))], data)
    for q in clustered(rng, 5, centres):
        s = c.stats
        ivf, scanned = s.ann_ivf_query_count, s.ann_candidates_scanned_total
        query = nimb.Query("v", vector=vec(q), param=nimb.IVFQueryParam(nprobe=2))
        got = quiet_query(c, query, topk=20)
        s = c.stats
        assert s.ann_ivf_query_count == ivf + 1
        assert 0 < s.ann_candidates_scanned_total - scanned < len(data), f"seed={seed}"
        linear = nimb.Query("v", vector=vec(q), param=nimb.IVFQueryParam(is_linear=True))
        full = {d.id: d.score for d in c.query(linear, topk=len(data))}
        assert len(got) == 20, f"seed={seed}"
        assert all(full[d.id] == d.score for d in got), f"seed={seed}"
        assert [d.score for d in got] == sorted((d.score for d in got), reverse=True)
    assert stored_param(str(tmp_path / "c")).get("postings") is None  # nothing was stored


# ---------------------------------------------------------------------------------------------
# Route counters


ROUTES = [
    # (declared index, build it, query parameter, the counter that moves)
    (HNSW, True, None, "hnsw"),
    (HNSW, True, nimb.HnswQueryParam(ef=32), "hnsw"),
    (HNSW, True, nimb.HnswQueryParam(is_linear=True), "linear"),
    (HNSW, True, nimb.IVFQueryParam(), "linear"),  # no n_list on a graph column
    (HNSW, False, nimb.HnswQueryParam(ef=32), "linear"),
    (IVF, True, None, "ivf"),
    (IVF, True, nimb.IVFQueryParam(nprobe=2), "ivf"),
    (IVF, True, nimb.HnswQueryParam(), "linear"),
    (IVF, False, nimb.IVFQueryParam(nprobe=2), "ivf"),
    (nimb.FlatIndexParam(metric_type=L2), False, nimb.HnswQueryParam(), "linear"),
]
ROUTE_COUNTERS = ["hnsw", "ivf", "linear"]


@pytest.mark.parametrize("declared, build, qparam, route", ROUTES)
def test_each_route_counts_its_queries(tmp_path, declared, build, qparam, route):
    rng = np.random.default_rng(17)
    c = open_with(tmp_path, [("v", declared)], rng.standard_normal((60, DIM)))
    if build:
        c.create_index("v", declared)
    s = c.stats
    before = {r: getattr(s, f"ann_{r}_query_count") for r in ROUTE_COUNTERS}
    scanned = s.ann_candidates_scanned_total
    got = quiet_query(c, nimb.Query("v", vector=[0.5] * DIM, param=qparam), topk=5)
    s = c.stats
    moved = {r: getattr(s, f"ann_{r}_query_count") - before[r] for r in ROUTE_COUNTERS}
    assert moved == {r: int(r == route) for r in ROUTE_COUNTERS}
    candidates = s.ann_candidates_scanned_total - scanned
    assert 0 < candidates <= 60 and len(got) == 5
    assert getattr(s, f"ann_{route}_recent_candidates_max") == candidates
    assert s.query_count == 1


# ---------------------------------------------------------------------------------------------
# Filtered queries and documents written after a build


def built_with_sections(tmp_path, param, n=2000, seed=5):
    """n clustered documents with a `section` field: "rare" for 1 in 100, else "common"."""
    rng = np.random.default_rng(seed)
    data = clustered(rng, n, rng.standard_normal((12, DIM)) * 3)
    s = nimb.CollectionSchema("ann", fields=[nimb.FieldSchema("section", nimb.DataType.STRING)],
                              vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, DIM,
                                                         index_param=param)])
    c = nimb.create_and_open(str(tmp_path / "c"), s, durability_mode="manual")
    c.insert([nimb.Doc(str(i), fields={"section": "rare" if i % 100 == 7 else "common"},
                       vectors={"v": vec(v)}) for i, v in enumerate(data)])
    c.create_index("v", param)
    return c, data, rng


@pytest.mark.parametrize("param, qparam, counter", KINDS)
@pytest.mark.parametrize("inverted", [False, True], ids=["scan", "inverted"])
def test_a_selective_filter_returns_topk(tmp_path, param, qparam, counter, inverted):
    c, data, rng = built_with_sections(tmp_path, param)
    if inverted:
        c.create_index("section", nimb.InvertIndexParam())
    rare = np.array([i % 100 == 7 for i in range(len(data))])
    for q in data[rng.integers(0, len(data), 10)]:
        for flt, topk in [("section = 'rare'", 10), ("section = 'rare'", 50),
                          ("section = 'nothing'", 10)]:
            got = c.query(nimb.Query("v", vector=vec(q), param=qparam), topk=topk, filter=flt)
            admitted = int(rare.sum()) if "rare" in flt else 0
            assert len(got) == min(topk, admitted), (flt, topk)
            assert all(int(d.id) % 100 == 7 for d in got)
            # The admitted documents are few, so they are scored exactly: the true top k.
            d2 = ((data[rare] - q) ** 2).sum(axis=1)
            want = sorted(np.flatnonzero(rare)[np.argsort(d2, kind="stable")][:len(got)].tolist())
            assert sorted(int(d.id) for d in got) == want, flt


@pytest.mark.parametrize("param, qparam, counter", KINDS)
def test_an_insert_after_a_build_is_found(tmp_path, param, qparam, counter):
    c, data, _ = built_with_sections(tmp_path, param)
    far = np.full(DIM, 50.0, dtype=np.float32)
    c.insert([nimb.Doc("new", fields={"section": "common"}, vectors={"v": vec(far)})])
    got = c.query(nimb.Query("v", vector=vec(far), param=qparam), topk=3)
    assert got[0].id == "new" and got[0].score == 0.0
    # After a reopen the document is still outside the index, and still found.
    path = c.path
    del c
    gc.collect()
    c = nimb.open(path)
    assert c.query(nimb.Query("v", vector=vec(far), param=qparam), topk=1)[0].id == "new"
    c.optimize(nimb.OptimizeOption())
    assert c.query(nimb.Query("v", vector=vec(far), param=qparam), topk=1)[0].id == "new"


def test_many_documents_outside_the_index_warn_once_per_handle_and_column(tmp_path):
    c, data, _ = built_with_sections(tmp_path, HNSW, n=200)
    c.insert([nimb.Doc(f"n{i}", fields={"section": "common"}, vectors={"v": vec(v)})
              for i, v in enumerate(data[:60])])
    q = nimb.Query("v", vector=vec(data[0]), param=nimb.HnswQueryParam(ef=16))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c.query(q, topk=5)
        c.query(q, topk=5)
    texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert len(texts) == 1, texts
    assert "'v'" in texts[0] and "optimize" in texts[0] and "60 documents" in texts[0]
    c.optimize(nimb.OptimizeOption())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c.query(q, topk=5)
