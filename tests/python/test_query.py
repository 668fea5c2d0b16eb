"""Vector search through Collection.query and query_status: scores and order against numpy for
every metric, filters (expression, collection-level, equality map with and without inverted
indexes), scan windows and radius, query sources, projection, argument errors, telemetry, and
results that follow interleaved writes."""

import itertools
import math
import random
import warnings

import numpy as np
import pytest

import nimb_native as nimb

L2, IP, COSINE, MIPSL2 = 1, 2, 3, 4
DIM = 11
N = 150
FIELDS = [
    ("g", nimb.DataType.STRING),
    ("n", nimb.DataType.INT64),
    ("k", nimb.DataType.INT64),
    ("h", nimb.DataType.BOOL),
]
GROUPS = ["a", "b", "c", "d", None]


# ---------------------------------------------------------------------------------------------
# Reference scoring and data


def np_score(q, d, metric):
    """The score of stored vector d for query q, in float32 like the engine: the dot product
    and squared distance run over the common prefix, cosine norms over each whole vector."""
    q = np.asarray(q, dtype=np.float32)
    d = np.asarray(d, dtype=np.float32)
    c = min(q.size, d.size)
    if metric == L2:
        diff = q[:c] - d[:c]
        return -np.float32(np.dot(diff, diff))
    dot = np.float32(np.dot(q[:c], d[:c]))
    if metric != COSINE:
        return dot
    qq = np.float32(np.dot(q, q))
    dd = np.float32(np.dot(d, d))
    if qq == 0 or dd == 0:
        return np.float32(0.0)
    return np.float32(dot / (np.sqrt(qq) * np.sqrt(dd)))


def vectors(rng, n, dim, kind):
    """Small integers make every float32 sum exact, so scores compare bit for bit and ties are
    real ties; a few rows repeat earlier ones to force them. Gaussian rows exercise rounding."""
    if kind == "int":
        m = rng.integers(-6, 7, size=(n, dim)).astype(np.float32)
        for i in range(5, n, 9):
            m[i] = m[rng.integers(0, i)]
        return m
    return rng.standard_normal((n, dim)).astype(np.float32)


class Entry:
    """The expected state of one stored document, in storage order."""

    def __init__(self, id, vec, fields):
        self.id, self.vec, self.fields = id, vec, fields

    def doc(self):
        vecs = {} if self.vec is None else {"v": [float(x) for x in self.vec]}
        return nimb.Doc(self.id, vectors=vecs, fields=dict(self.fields))


def make_entries(rng, n=N, dim=DIM, kind="int", gaps=True):
    """Documents d000.. with fields g (a group, sometimes null or absent), n (the position),
    k (n mod 3) and h (a flag); every 17th document has no vector when gaps is set."""
    m = vectors(rng, n, dim, kind)
    out = []
    for i in range(n):
        fields = {"n": i, "k": i % 3, "h": bool(i % 2)}
        g = GROUPS[int(rng.integers(0, len(GROUPS)))]
        if i % 11 != 10:
            fields["g"] = g
        vec = None if gaps and i % 17 == 16 else m[i]
        out.append(Entry(f"d{i:03d}", vec, fields))
    return out


def ranking(entries, q, metric, window=None, keep=lambda e: True, radius=None):
    """(id, score) of every candidate, best first; equal scores keep storage order."""
    lo, hi = window or (0, len(entries))
    hits = []
    for pos in range(lo, min(hi, len(entries))):
        e = entries[pos]
        if e.vec is None or not keep(e):
            continue
        s = np_score(q, e.vec, metric)
        if radius is not None and not radius(s):
            continue
        hits.append((pos, e.id, s))
    hits.sort(key=lambda h: (-h[2], h[0]))
    return [(i, s) for _, i, s in hits]


def assert_ranking(got, expected, topk, ctx, rtol=0.0):
    """got must be the first topk of expected: exactly when rtol is 0, otherwise up to float
    rounding (scores within rtol, and near-equal scores may swap at the cut)."""
    want = expected[:topk]
    if not rtol:
        assert [(d.id, d.score) for d in got] == [(i, float(s)) for i, s in want], ctx
        return
    close = lambda a, b: abs(a - b) <= rtol * max(1.0, abs(b))
    assert len(got) == len(want), ctx
    true = dict(expected)
    scores = [d.score for d in got]
    assert all(a >= b for a, b in zip(scores, scores[1:])), ctx
    for d in got:
        assert d.id in true and close(d.score, float(true[d.id])), (ctx, d.id)
    if want:
        cut = float(want[-1][1])
        ids = {d.id for d in got}
        for i, s in expected:
            if i not in ids:
                assert float(s) <= cut or close(float(s), cut), (ctx, i)


def index_param(metric):
    return None if metric is None else nimb.FlatIndexParam(metric_type=metric)


def effective(metric):
    return IP if metric is None else metric


@pytest.fixture
def build(tmp_path):
    """Creates a collection with vector column v (and sparse column sp) holding entries.
    indexed names the scalar fields that get a built inverted index."""
    made = itertools.count()

    def build(param=None, entries=(), dim=DIM, indexed=(), extra_docs=()):
        path = str(tmp_path / f"c{next(made)}")
        fields = [nimb.FieldSchema(name, t, nullable=True,
                                   index_param=nimb.InvertIndexParam() if name in indexed else None)
                  for name, t in FIELDS]
        schema = nimb.CollectionSchema("q", fields=fields, vectors=[
            nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, dim, index_param=param),
            nimb.VectorSchema("sp", nimb.DataType.SPARSE_VECTOR_FP32),
        ])
        c = nimb.create_and_open(path, schema, durability_mode="manual")
        docs = [e.doc() for e in entries] + list(extra_docs)
        if docs:
            c.insert(docs)
        for name in indexed:
            c.create_index(name, nimb.InvertIndexParam())
        return c

    return build


def Q(vector=None, **kwargs):
    return nimb.Query("v", vector=vector, **kwargs)


METRICS = [
    pytest.param(None, id="no-index-param"),
    pytest.param(L2, id="L2"),
    pytest.param(IP, id="IP"),
    pytest.param(COSINE, id="COSINE"),
    pytest.param(MIPSL2, id="MIPSL2"),
]


# ---------------------------------------------------------------------------------------------
# Scores and order


@pytest.mark.parametrize("dim", [5, 37])
@pytest.mark.parametrize("kind", ["int", "gauss"])
@pytest.mark.parametrize("metric", METRICS)
def test_scores_and_order_match_numpy(build, metric, kind, dim):
    seed = 1000 * dim + 10 * (metric or 0) + (kind == "int")
    rng = np.random.default_rng(seed)
    entries = make_entries(rng, dim=dim, kind=kind)
    c = build(index_param(metric), entries, dim=dim)
    m = effective(metric)
    rtol = 0.0 if kind == "int" else 1e-5
    # The query as a list, as float32 and float64 arrays, and with integers in the list.
    queries = [
        [float(x) for x in vectors(rng, 1, dim, kind)[0]],
        vectors(rng, 1, dim, kind)[0],
        vectors(rng, 1, dim, kind)[0].astype(np.float64),
        [int(x) for x in rng.integers(-6, 7, size=dim)],
    ]
    for qi, q in enumerate(queries):
        expected = ranking(entries, q, m)
        for topk in (1, 7, N + 20):
            ctx = f"seed={seed} query={qi} topk={topk}"
            assert_ranking(c.query(Q(q), topk=topk), expected, topk, ctx, rtol)


@pytest.mark.parametrize("metric", METRICS)
def test_equal_scores_keep_insertion_order(build, metric):
    same, other = [3.0, 1.0, 2.0], [-1.0, 4.0, 0.5]
    ids = ["p", "q", "r", "s", "t", "u"]
    vecs = [same, other, same, same, other, same]
    c = build(index_param(metric), dim=3,
              extra_docs=[nimb.Doc(i, vectors={"v": v}) for i, v in zip(ids, vecs)])
    best = ["p", "r", "s", "u"]
    for topk in range(1, 7):
        got = [d.id for d in c.query(Q(same), topk=topk)]
        assert got[:min(topk, 4)] == best[:topk]
    # Ties among documents that are not the best.
    assert [d.id for d in c.query(Q(other), topk=6)][:2] == ["q", "t"]


@pytest.mark.parametrize("metric", [L2, IP, COSINE], ids=["L2", "IP", "COSINE"])
def test_equal_scores_keep_insertion_order_across_vector_lengths(tmp_path, metric):
    # A column without a fixed dimension holds vectors of several lengths; a document whose
    # vector has another length than most must still rank by score, then storage order.
    schema = nimb.CollectionSchema("q", vectors=[nimb.VectorSchema(
        "v", nimb.DataType.VECTOR_FP32, index_param=nimb.FlatIndexParam(metric_type=metric))])
    c = nimb.create_and_open(str(tmp_path / "c"), schema)
    c.insert([nimb.Doc("d0", vectors={"v": [1.0, 0.0]}),
              nimb.Doc("d1", vectors={"v": [1.0, 0.0, 0.0]}),
              nimb.Doc("d2", vectors={"v": [1.0, 0.0]}),
              nimb.Doc("d3", vectors={"v": [1.0, 0.0, 0.0, 0.0]})])
    for topk in (1, 2, 3, 4):
        got = [d.id for d in c.query(Q([1.0, 0.0]), topk=topk)]
        assert got == ["d0", "d1", "d2", "d3"][:topk], f"topk={topk}"


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("qlen", [0, 3, DIM + 4], ids=["empty", "shorter", "longer"])
def test_query_of_another_length_scores_the_common_prefix(build, metric, qlen):
    seed = 7 + qlen
    rng = np.random.default_rng(seed)
    entries = make_entries(rng, n=60)
    c = build(index_param(metric), entries)
    q = [float(x) for x in rng.integers(-6, 7, size=qlen)]
    expected = ranking(entries, q, effective(metric))
    assert_ranking(c.query(Q(q), topk=100), expected, 100, f"seed={seed}")
    if qlen == 0:
        # Nothing to compare: every document scores 0 and storage order decides.
        assert {s for _, s in expected} == {0.0}


def test_topk_bounds(build):
    entries = make_entries(np.random.default_rng(3), n=40)
    c = build(None, entries)
    q = [1.0] * DIM
    full = ranking(entries, q, IP)
    assert c.query(Q(q), topk=0) == []
    assert_ranking(c.query(Q(q), topk=1000), full, 1000, "topk above the count")
    # No allocation sized by topk: the largest accepted value just returns everything.
    assert_ranking(c.query(Q(q), topk=2**63), full, 2**63, "topk 2**63")
    assert_ranking(c.query(Q(q), topk=2**64 - 1), full, 2**64, "topk 2**64-1")
    assert len(c.query(Q(q))) == 10


def test_empty_collection_and_unknown_column(build):
    c = build(nimb.FlatIndexParam(metric_type=L2))
    assert c.query(Q([1.0] * DIM), topk=5) == []
    c.insert([e.doc() for e in make_entries(np.random.default_rng(4), n=20)])
    assert c.query(nimb.Query("nope", vector=[1.0] * DIM)) == []
    assert c.query(nimb.Query("g", vector=[1.0] * DIM)) == []
    # A query without any vector source finds nothing.
    assert c.query(nimb.Query("v")) == []


# ---------------------------------------------------------------------------------------------
# Filters

# A missing number is NaN here, so every comparison with it is false, as in filter expressions.

def eq(**cond):
    return lambda e: all(name in e.fields and e.fields[name] == value
                         and type(e.fields[name]) is type(value) for name, value in cond.items())


FILTER_CASES = [
    # (query keyword arguments, collection-level filter, predicate, names of the equality map)
    pytest.param(dict(filter_expr="n < 60"), None, lambda e: e.fields.get("n", math.nan) < 60, (), id="expr"),
    pytest.param(dict(filter_expr="n < 60"), "n >= 60 and k != 1",
                 lambda e: e.fields.get("n", math.nan) >= 60 and e.fields["k"] != 1, (),
                 id="collection-filter-replaces-expr"),
    pytest.param({}, "g = 'b' or h = true",
                 lambda e: e.fields.get("g") == "b" or e.fields.get("h", False), (),
                 id="collection-filter-only"),
    pytest.param(dict(filter={"g": "b"}), None, eq(g="b"), ("g",), id="equality"),
    pytest.param(dict(filter={"g": "b", "k": 2}), None, eq(g="b", k=2), ("g", "k"),
                 id="equality-two-indexed"),
    pytest.param(dict(filter={"g": "c", "h": True}), None, eq(g="c", h=True), ("g", "h"),
                 id="equality-one-name-unindexed"),
    pytest.param(dict(filter={"g": None}), None,
                 lambda e: "g" in e.fields and e.fields["g"] is None, ("g",), id="equality-null"),
    pytest.param(dict(filter={"g": "c"}, filter_expr="n >= 40"), None,
                 lambda e: eq(g="c")(e) and e.fields.get("n", math.nan) >= 40, ("g",), id="equality-and-expr"),
    pytest.param(dict(filter={"g": "c"}, filter_expr="n >= 40"), "n < 100",
                 lambda e: eq(g="c")(e) and e.fields.get("n", math.nan) < 100, ("g",),
                 id="equality-kept-when-filter-replaced"),
    pytest.param(dict(filter={"k": 1.0}), None, lambda e: False, ("k",), id="equality-kind-strict"),
    pytest.param(dict(filter={"g": "zzz"}), None, lambda e: False, ("g",), id="equality-no-match"),
]


@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "inverted-index"])
@pytest.mark.parametrize("query_kwargs, coll_filter, keep, names", FILTER_CASES)
def test_filters_match_numpy(build, indexed, query_kwargs, coll_filter, keep, names):
    seed = 21
    rng = np.random.default_rng(seed)
    entries = make_entries(rng)
    # Documents without any field fail every equality condition.
    entries[3].fields = {}
    entries[4].fields = {}
    c = build(nimb.FlatIndexParam(metric_type=L2), entries, indexed=("g", "k") if indexed else ())
    q = [float(x) for x in rng.integers(-6, 7, size=DIM)]
    expected = ranking(entries, q, L2, keep=keep)
    before = c.stats.ann_candidates_scanned_total
    for topk in (3, N):
        got = c.query(Q(q, **query_kwargs), topk=topk, filter=coll_filter)
        assert_ranking(got, expected, topk, f"seed={seed} topk={topk}")
    # Inverted indexes narrow the candidates only when every equality name has one.
    scanned = c.stats.ann_candidates_scanned_total - before
    if indexed and names and set(names) <= {"g", "k"}:
        assert scanned == 2 * sum(1 for e in entries if eq(**query_kwargs["filter"])(e))
    else:
        assert scanned == 2 * N


def test_inverted_index_follows_writes(build):
    seed = 22
    rng = np.random.default_rng(seed)
    entries = make_entries(rng, n=60, gaps=False)
    c = build(nimb.FlatIndexParam(metric_type=IP), entries, indexed=("g",))
    q = [float(x) for x in rng.integers(-6, 7, size=DIM)]
    new = Entry("x1", rng.integers(-6, 7, size=DIM).astype(np.float32),
                {"g": "b", "n": 0, "k": 0, "h": False})
    c.insert([new.doc()])
    entries.append(new)
    moved = next(i for i, e in enumerate(entries) if e.fields.get("g") == "b")
    c.update([nimb.Doc(entries[moved].id, fields={"g": "a"})])
    entries[moved].fields["g"] = "a"
    gone = next(e.id for e in entries if e.fields.get("g") == "b")
    c.delete([gone])
    entries = [e for e in entries if e.id != gone]
    for g in ("a", "b"):
        expected = ranking(entries, q, IP, keep=eq(g=g))
        assert_ranking(c.query(Q(q, filter={"g": g}), topk=100), expected, 100,
                       f"seed={seed} g={g}")


# ---------------------------------------------------------------------------------------------
# Scan windows and radius


def hnsw(ef_construction=40):
    return nimb.HnswIndexParam(metric_type=L2, ef_construction=ef_construction)


WINDOW_CASES = [
    # (index parameter, query parameter, first scanned position, end of the scan)
    pytest.param(hnsw(), None, 0, 40, id="hnsw-unbuilt-ef_construction"),
    pytest.param(hnsw(), nimb.HnswQueryParam(is_linear=True), 0, N, id="hnsw-linear"),
    pytest.param(hnsw(), nimb.HnswQueryParam(is_using_refiner=True), 0, N, id="hnsw-refiner"),
    pytest.param(hnsw(), nimb.HnswQueryParam(ef=25), 0, 25, id="hnsw-ef"),
    pytest.param(hnsw(), nimb.HnswQueryParam(ef=0), 0, 1, id="hnsw-ef-0"),
    pytest.param(hnsw(0), None, 0, 1, id="hnsw-ef_construction-0"),
    pytest.param(hnsw(1000), None, 0, N, id="hnsw-ef_construction-above-count"),
    pytest.param(hnsw(), nimb.HnswQueryParam(ef=25, extra_params={"prefetch_lines": 2}), 0, 41,
                 id="hnsw-prefetch-lines"),
    pytest.param(hnsw(), nimb.HnswQueryParam(ef=25, extra_params={"prefetch_offset": 5}), 5, 30,
                 id="hnsw-prefetch-offset"),
    pytest.param(nimb.FlatIndexParam(metric_type=L2),
                 nimb.HnswQueryParam(is_linear=True, extra_params={"prefetch_offset": 10}),
                 10, N, id="linear-prefetch-offset"),
    pytest.param(nimb.FlatIndexParam(metric_type=L2),
                 nimb.HnswQueryParam(is_linear=True, extra_params={"prefetch_offset": 10**6}),
                 N, N, id="prefetch-offset-past-the-end"),
    pytest.param(nimb.FlatIndexParam(metric_type=L2), None, 0, N, id="flat"),
    pytest.param(nimb.FlatIndexParam(metric_type=L2), nimb.IVFQueryParam(), 0, N, id="flat-ivf-param"),
]


@pytest.mark.parametrize("iparam, qparam, lo, hi", WINDOW_CASES)
def test_scan_window(build, iparam, qparam, lo, hi):
    # L2 throughout, so the default radius of the query parameters drops nothing.
    seed = 31
    rng = np.random.default_rng(seed)
    entries = make_entries(rng)
    c = build(iparam, entries)
    q = [float(x) for x in rng.integers(-6, 7, size=DIM)]
    expected = ranking(entries, q, L2, window=(lo, hi))
    before = c.stats.ann_candidates_scanned_total
    for topk in (5, N):
        assert_ranking(c.query(Q(q, param=qparam), topk=topk), expected, topk,
                       f"seed={seed} topk={topk}")
    assert c.stats.ann_candidates_scanned_total - before == 2 * (hi - lo)


RADIUS_CASES = [
    pytest.param(IP, nimb.HnswQueryParam(), lambda s: s >= 0, id="IP-hnsw-default"),
    pytest.param(None, nimb.IVFQueryParam(), lambda s: s >= 0, id="no-index-param-ivf-default"),
    pytest.param(MIPSL2, nimb.HnswQueryParam(radius=7.5), lambda s: s >= 7.5, id="MIPSL2"),
    pytest.param(IP, nimb.HnswQueryParam(radius=-4.0), lambda s: s >= -4, id="IP-negative"),
    pytest.param(COSINE, nimb.HnswQueryParam(radius=0.25), lambda s: s >= np.float32(0.25),
                 id="COSINE"),
    pytest.param(L2, nimb.HnswQueryParam(), lambda s: True, id="L2-hnsw-default"),
    pytest.param(L2, nimb.IVFQueryParam(), lambda s: True, id="L2-ivf-default"),
    # L2 scores are negated distances, so a radius keeps scores at or below it.
    pytest.param(L2, nimb.HnswQueryParam(radius=-150.0), lambda s: s <= -150, id="L2-negative"),
    pytest.param(IP, nimb.VamanaQueryParam(), lambda s: s >= 0, id="IP-vamana-default"),
    pytest.param(IP, None, lambda s: True, id="IP-no-param"),
]


@pytest.mark.parametrize("metric, qparam, keep", RADIUS_CASES)
def test_radius(build, metric, qparam, keep):
    seed = 41
    rng = np.random.default_rng(seed)
    entries = make_entries(rng)
    c = build(index_param(metric), entries)
    q = [float(x) for x in rng.integers(-6, 7, size=DIM)]
    expected = ranking(entries, q, effective(metric), radius=keep)
    assert 0 < len(expected) or qparam is None
    before = c.stats.ann_queries_with_radius_count
    assert_ranking(c.query(Q(q, param=qparam), topk=N), expected, N, f"seed={seed}")
    assert c.stats.ann_queries_with_radius_count - before == (qparam is not None)


# ---------------------------------------------------------------------------------------------
# Query sources


def sparse_entries(rng, n=80):
    """Sparse vectors over keys k0..k14 with weights that are exact in binary, so sums do not
    depend on the order of additions; some documents have no sparse vector."""
    out = []
    for i in range(n):
        keys = rng.choice(15, size=int(rng.integers(0, 6)), replace=False)
        sp = {f"k{j}": float(rng.integers(-8, 9)) / 4 for j in keys}
        out.append((f"s{i:03d}", None if i % 13 == 12 else sp))
    return out


def sparse_ranking(entries, q, keep=lambda s: True):
    hits = []
    for pos, (i, sp) in enumerate(entries):
        if sp is None:
            continue
        s = sum(w * sp[k] for k, w in q.items() if k in sp)
        if keep(s):
            hits.append((pos, i, float(s)))
    hits.sort(key=lambda h: (-h[2], h[0]))
    return [(i, s) for _, i, s in hits]


@pytest.mark.parametrize("metric", [IP, L2], ids=["IP-column", "L2-column"])
@pytest.mark.parametrize("qparam, keep", [
    pytest.param(None, lambda s: True, id="no-radius"),
    pytest.param(nimb.IVFQueryParam(), lambda s: s >= 0, id="radius-0"),
    pytest.param(nimb.HnswQueryParam(radius=1.5), lambda s: s >= 1.5, id="radius-1.5"),
])
def test_sparse_query(tmp_path, metric, qparam, keep):
    # Sparse scores are plain sums of products whatever the column's metric, and a radius
    # keeps scores at or above it.
    seed = 51
    rng = np.random.default_rng(seed)
    entries = sparse_entries(rng)
    schema = nimb.CollectionSchema("q", vectors=[nimb.VectorSchema(
        "sp", nimb.DataType.SPARSE_VECTOR_FP32, index_param=nimb.FlatIndexParam(metric_type=metric))])
    c = nimb.create_and_open(str(tmp_path / "c"), schema)
    c.insert([nimb.Doc(i, vectors={} if sp is None else {"sp": sp}) for i, sp in entries])
    for qi in range(4):
        q = {f"k{j}": float(rng.integers(-8, 9)) / 4 for j in rng.choice(15, size=4, replace=False)}
        expected = sparse_ranking(entries, q, keep)
        for topk in (3, 100):
            got = c.query(nimb.Query("sp", sparse_vector=q, param=qparam), topk=topk)
            assert_ranking(got, expected, topk, f"seed={seed} query={qi} topk={topk}")
    # The stored sparse vector of a document is a query too.
    src = entries[0][1]
    got = c.query(nimb.Query("sp", id=entries[0][0], param=qparam), topk=100)
    assert_ranking(got, sparse_ranking(entries, src, keep), 100, f"seed={seed} id query")


def test_sparse_and_dense_do_not_mix(build):
    rng = np.random.default_rng(52)
    entries = make_entries(rng, n=30)
    c = build(None, entries, extra_docs=[nimb.Doc("sp1", vectors={"sp": {"a": 1.0}})])
    assert c.query(nimb.Query("v", sparse_vector={"a": 1.0})) == []
    assert c.query(nimb.Query("sp", vector=[1.0])) == []
    assert [d.id for d in c.query(nimb.Query("sp", sparse_vector={"a": 2.0}))] == ["sp1"]


@pytest.mark.parametrize("metric", METRICS)
def test_id_query_uses_the_stored_vector(build, metric):
    seed = 61
    rng = np.random.default_rng(seed)
    entries = make_entries(rng, kind="gauss")
    c = build(index_param(metric), entries)
    m = effective(metric)
    for pos in (0, 57, N - 1):
        src = entries[pos]
        got = c.query(Q(id=src.id), topk=N)
        assert_ranking(got, ranking(entries, src.vec, m), N, f"seed={seed} id={src.id}", 1e-5)
        if m == L2:
            # The starting document is a candidate like any other: the best L2 score is 0.
            assert (got[0].id, got[0].score) == (src.id, 0.0)
    no_vector = next(e.id for e in entries if e.vec is None)
    assert c.query(Q(id=no_vector)) == []
    assert c.query(Q(id="missing")) == []
    # A dense vector takes precedence over an id.
    q = [1.0] * DIM
    assert_ranking(c.query(Q(q, id=entries[3].id), topk=N), ranking(entries, q, m), N,
                   f"seed={seed} vector and id", 1e-5)


# ---------------------------------------------------------------------------------------------
# Projection


@pytest.mark.parametrize("include_vector, output_fields, field_names", [
    (False, None, {"g", "n", "k", "h"}),
    (True, None, {"g", "n", "k", "h"}),
    (False, ["n"], {"n"}),
    (True, ("h", "n", "missing"), {"h", "n"}),
    (False, [], set()),
])
def test_projection(build, include_vector, output_fields, field_names):
    rng = np.random.default_rng(71)
    entries = make_entries(rng, n=30, gaps=False)
    for e in entries:
        e.fields["g"] = "x"
    extra = [nimb.Doc("both", vectors={"v": [0.0] * DIM, "sp": {"a": 0.5}},
                      fields={"g": "x", "n": 0, "k": 0, "h": True})]
    c = build(None, entries, extra_docs=extra)
    got = c.query(Q([1.0] * DIM), topk=100, include_vector=include_vector,
                  output_fields=output_fields)
    assert len(got) == 31
    for d in got:
        stored = c.get(d.id)
        assert isinstance(d.score, float)
        assert set(d.fields) == field_names
        assert d.fields == {k: stored.fields[k] for k in field_names}
        assert d.vectors == (stored.vectors if include_vector else {})


# ---------------------------------------------------------------------------------------------
# Arguments and failures


@pytest.fixture
def small(build):
    return build(None, make_entries(np.random.default_rng(81), n=20))


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 1e39],
                         ids=["nan", "inf", "-inf", "float32-overflow"])
def test_non_finite_query_vector(small, value):
    q = [0.0] * DIM
    q[4] = value
    before = small.stats.query_count
    with pytest.raises(ValueError, match="^query argument 'vector' for field 'v' .*index 4$"):
        small.query(Q(q))
    with pytest.raises(ValueError, match="'vector'"):
        small.GroupByQuery(Q(q), group_field="g")
    assert small.stats.query_count == before


@pytest.mark.parametrize("value", [float("nan"), float("inf")], ids=["nan", "inf"])
def test_non_finite_sparse_query_weight(small, value):
    with pytest.raises(ValueError, match="^query argument 'sparse_vector' for field 'sp' .*'b'$"):
        small.query(nimb.Query("sp", sparse_vector={"a": 1.0, "b": value}))


@pytest.mark.parametrize("metric_type", [5, 9, 1000])
def test_unsupported_metric(build, metric_type):
    c = build(nimb.FlatIndexParam(metric_type=metric_type), make_entries(np.random.default_rng(1), n=5))
    before = c.stats.query_count
    with pytest.raises(ValueError, match=f"^unsupported MetricType value: {metric_type}$"):
        c.query(Q([1.0] * DIM))
    with pytest.raises(ValueError, match=f"unsupported MetricType value: {metric_type}"):
        c.GroupByQuery(Q([1.0] * DIM), group_field="g")
    assert c.stats.query_count == before


def test_undefined_metric_scores_as_inner_product(build):
    entries = make_entries(np.random.default_rng(82), n=50)
    c = build(nimb.FlatIndexParam(metric_type=0), entries)
    q = [1.0, -2.0] * (DIM // 2) + [3.0]
    assert_ranking(c.query(Q(q), topk=50), ranking(entries, q, IP), 50, "metric 0")


Q1 = Q([1.0] * DIM)

VALUE_ERRORS = [
    (dict(queries=Q1, vectors=Q1), "^Cannot specify both 'queries' and 'vectors'\\.$"),
    (dict(queries=None), "^No query to execute$"),
    (dict(), "^No query to execute$"),
    (dict(queries=[]), "^No query to execute$"),
    (dict(vectors=[]), "^No query to execute$"),
    (dict(queries="x"), "^queries must be a Query or a list of Query objects$"),
    (dict(queries=b"x"), "^queries must be a Query or a list of Query objects$"),
    (dict(queries=5), "^queries must be a Query or a list of Query objects$"),
    (dict(queries=[Q1, "x"]), "^queries must be a Query or a list of Query objects$"),
    (dict(queries={Q1: 1}), "^queries must be a Query or a list of Query objects$"),
    (dict(queries=Q1, filter="n <"), "invalid filter"),
    (dict(queries=Q1, filter="nope("), "invalid filter"),
]


@pytest.mark.parametrize("kwargs, message", VALUE_ERRORS)
def test_value_errors(small, kwargs, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(ValueError, match=message):
            small.query(**kwargs)
        st = small.query_status(**kwargs)
    assert isinstance(st, nimb.StatusWithDocs)
    assert not st.status.ok() and st.status.code == nimb.StatusCode.INVALID_ARGUMENT
    assert st.docs == []


TYPE_ERRORS = [
    (dict(topk=-1), "topk"),
    (dict(topk=2**64), "topk"),
    (dict(topk=1.5), "topk"),
    (dict(topk=True), "topk"),
    (dict(topk=None), "topk"),
    (dict(topk="3"), "topk"),
    (dict(filter=5), "filter"),
    (dict(include_vector="yes"), "include_vector"),
    (dict(output_fields="g"), "output_fields"),
    (dict(output_fields=[1]), "output_fields"),
]


@pytest.mark.parametrize("method", ["query", "query_status"])
@pytest.mark.parametrize("kwargs, arg", TYPE_ERRORS)
def test_argument_type_errors_raise(small, method, kwargs, arg):
    with pytest.raises(TypeError, match=f"{method}\\(\\) argument '{arg}'"):
        getattr(small, method)(Q1, **kwargs)


def test_query_status_success_and_reranker_ignored(small):
    st = small.query_status(Q1, topk=4, reranker="ignored with one query")
    assert st.status.ok() and st.status.code == 0 and st.status.message == ""
    want = [(d.id, d.score) for d in small.query(Q1, topk=4)]
    assert [(d.id, d.score) for d in st.docs] == want and len(want) == 4
    fail = small.query_status(Q([float("nan")]))
    assert fail.status.code == nimb.StatusCode.INVALID_ARGUMENT and fail.docs == []
    assert "'vector'" in fail.status.message


@pytest.mark.parametrize("source", [Q1, [Q1], (Q1,)], ids=["query", "list", "tuple"])
def test_deprecated_vectors_argument(small, source):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = small.query(vectors=source, topk=5)
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, "The 'vectors' parameter is deprecated; use 'queries' instead.")]
    assert [(d.id, d.score) for d in got] == [(d.id, d.score) for d in small.query(source, topk=5)]
    # A warning that cannot be issued (warnings turned into errors) does not stop the query.
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        assert len(small.query(vectors=source, topk=5)) == 5


# ---------------------------------------------------------------------------------------------
# Telemetry


COUNTERS = ["query_count", "ann_linear_query_count", "ann_queries_with_filter_count",
            "ann_queries_with_radius_count", "ann_queries_with_refiner_count",
            "ann_prefetch_query_count", "ann_candidates_scanned_total", "ann_recent_window_size",
            "ann_hnsw_query_count", "ann_ivf_query_count", "fts_query_count"]


def counters(c):
    s = c.stats
    return {name: getattr(s, name) for name in COUNTERS}


TELEMETRY_STEPS = [
    # (query keyword arguments, expected increments; scanned n means the whole collection)
    (dict(queries=Q1), dict(query_count=1, ann_linear_query_count=1, scanned=50)),
    (dict(queries=Q1, topk=0), dict(query_count=1, ann_linear_query_count=1, scanned=50)),
    (dict(queries=Q([1.0] * DIM, filter_expr="n < 5")),
     dict(query_count=1, ann_linear_query_count=1, ann_queries_with_filter_count=1, scanned=50)),
    (dict(queries=Q1, filter="n < 5"),
     dict(query_count=1, ann_linear_query_count=1, ann_queries_with_filter_count=1, scanned=50)),
    (dict(queries=Q([1.0] * DIM, filter={"g": "a"})),
     dict(query_count=1, ann_linear_query_count=1, ann_queries_with_filter_count=1, scanned=50)),
    (dict(queries=Q1, filter=""), dict(query_count=1, ann_linear_query_count=1, scanned=50)),
    (dict(queries=Q([1.0] * DIM, param=nimb.HnswQueryParam())),
     dict(query_count=1, ann_linear_query_count=1, ann_queries_with_radius_count=1, scanned=50)),
    (dict(queries=Q([1.0] * DIM, param=nimb.HnswQueryParam(
        is_linear=True, extra_params={"prefetch_offset": 10}))),
     dict(query_count=1, ann_linear_query_count=1, ann_queries_with_radius_count=1,
          ann_prefetch_query_count=1, scanned=40)),
    (dict(queries=Q([1.0] * DIM, param=nimb.IVFQueryParam(is_using_refiner=True))),
     dict(query_count=1, ann_linear_query_count=1, ann_queries_with_radius_count=1,
          ann_queries_with_refiner_count=1, scanned=50)),
    (dict(queries=Q(id="missing")), dict(query_count=1)),
    (dict(queries=nimb.Query("v")), dict(query_count=1)),
    (dict(queries=Q([float("nan")])), dict()),
    (dict(queries=nimb.Query("g", fts=nimb.Fts("x"))), dict(query_count=1, fts_query_count=1)),
    (dict(queries=Q1, filter="n <"), dict()),
]


def test_telemetry(build):
    c = build(None, make_entries(np.random.default_rng(91), n=50))
    for kwargs, inc in TELEMETRY_STEPS:
        before = counters(c)
        c.query_status(**kwargs)
        after = counters(c)
        scanned = inc.get("scanned")
        want = {name: inc.get(name, 0) for name in COUNTERS}
        want["ann_candidates_scanned_total"] = scanned or 0
        want["ann_recent_window_size"] = 1 if scanned is not None else 0
        assert {k: after[k] - before[k] for k in COUNTERS} == want, kwargs
    assert c.stats.ann_candidates_scanned_max == 50


def test_recent_window_keeps_the_last_128_queries(build):
    c = build(None, make_entries(np.random.default_rng(92), n=50))
    # Two full scans first, then 128 narrower ones that push them out of the window.
    offsets = [0, 0] + [1 + i % 40 for i in range(128)]
    for off in offsets:
        c.query(Q([1.0] * DIM, param=nimb.HnswQueryParam(
            is_linear=True, extra_params={"prefetch_offset": off})))
    s = c.stats
    recent = [50 - off for off in offsets[-128:]]
    assert s.ann_recent_window_size == 128
    assert (s.ann_recent_candidates_max, s.ann_recent_candidates_avg) == (max(recent), sum(recent) // 128)
    assert (s.ann_linear_recent_candidates_max, s.ann_linear_recent_candidates_avg) == (
        max(recent), sum(recent) // 128)
    assert s.ann_candidates_scanned_max == 50
    assert s.ann_candidates_scanned_total == sum(50 - off for off in offsets)
    assert s.query_count == s.ann_linear_query_count == 130


# ---------------------------------------------------------------------------------------------
# Results follow writes


@pytest.mark.parametrize("seed", [101, 102, 103])
@pytest.mark.parametrize("metric", [L2, IP, COSINE], ids=["L2", "IP", "COSINE"])
def test_results_follow_interleaved_writes(build, metric, seed):
    """Random inserts, upserts, updates and deletes against a model of the stored documents,
    with a query after every write; some writes remove or add a document's vector."""
    rng = np.random.default_rng(seed)
    pyrng = random.Random(seed)
    entries = make_entries(rng, n=60)
    c = build(nimb.FlatIndexParam(metric_type=metric), entries, indexed=("g",))
    fresh = itertools.count()

    def vec():
        return None if pyrng.random() < 0.1 else rng.integers(-6, 7, size=DIM).astype(np.float32)

    def fields():
        return {"g": pyrng.choice(["a", "b", "c"]), "n": pyrng.randrange(100), "k": 0, "h": False}

    def first(i):
        return next(e for e in entries if e.id == i)

    for step in range(80):
        op = pyrng.choice(["insert", "insert", "upsert-new", "upsert", "update-vector",
                           "update-fields", "delete"])
        existing = pyrng.choice(entries).id if entries else None
        if op == "insert":
            e = Entry(f"new{next(fresh)}", vec(), fields())
            c.insert([e.doc()])
            entries.append(e)
        elif op == "upsert-new":
            e = Entry(f"new{next(fresh)}", vec(), fields())
            c.upsert([e.doc()])
            entries.append(e)
        elif op == "upsert" and existing:
            e = first(existing)
            e.vec, e.fields = vec(), fields()
            c.upsert([e.doc()])
        elif op == "update-vector" and existing:
            e = first(existing)
            e.vec = rng.integers(-6, 7, size=DIM).astype(np.float32)
            c.update([nimb.Doc(e.id, vectors={"v": [float(x) for x in e.vec]})])
        elif op == "update-fields" and existing:
            e = first(existing)
            e.fields["g"] = pyrng.choice(["a", "b", "c"])
            c.update([nimb.Doc(e.id, fields={"g": e.fields["g"]})])
        elif op == "delete" and existing:
            c.delete([existing])
            entries = [e for e in entries if e.id != existing]
        q = [float(x) for x in rng.integers(-6, 7, size=DIM)]
        ctx = f"seed={seed} step={step} op={op}"
        assert_ranking(c.query(Q(q), topk=15), ranking(entries, q, metric), 15, ctx)
        g = pyrng.choice(["a", "b"])
        assert_ranking(c.query(Q(q, filter={"g": g}), topk=len(entries)),
                       ranking(entries, q, metric, keep=eq(g=g)), len(entries), ctx + f" g={g}")
    assert c.count() == len(entries)
    # Reading the directory again gives the same answers.
    path = c.path
    del c
    again = nimb.open(path, reload=True, durability_mode="manual")
    q = [1.0, -1.0] * (DIM // 2) + [2.0]
    assert_ranking(again.query(Q(q), topk=100), ranking(entries, q, metric), 100,
                   f"seed={seed} after reopening")


@pytest.mark.parametrize("seed", [111, 112])
def test_results_follow_writes_with_mixed_vector_lengths(tmp_path, seed):
    """A column without a fixed dimension: documents whose vector changes length move between
    the column's common length and the others."""
    rng = np.random.default_rng(seed)
    pyrng = random.Random(seed)
    schema = nimb.CollectionSchema("q", vectors=[nimb.VectorSchema(
        "v", nimb.DataType.VECTOR_FP32, index_param=nimb.FlatIndexParam(metric_type=L2))])
    c = nimb.create_and_open(str(tmp_path / "c"), schema, durability_mode="manual")
    # Wide integer ranges keep ties (and so storage order) out of the comparison.
    vec = lambda: rng.integers(-300, 301, size=pyrng.choice([4, 4, 4, 3, 6])).astype(np.float32)
    entries = [Entry(f"d{i}", vec(), {}) for i in range(40)]
    c.insert([e.doc() for e in entries])
    for step in range(60):
        e = pyrng.choice(entries)
        op = pyrng.choice(["upsert", "update", "insert", "delete"])
        if op == "upsert":
            e.vec = vec()
            c.upsert([e.doc()])
        elif op == "update":
            e.vec = vec()
            c.update([e.doc()])
        elif op == "insert":
            entries.append(Entry(f"n{step}", vec(), {}))
            c.insert([entries[-1].doc()])
        else:
            entries.remove(e)
            c.delete([e.id])
        q = [float(x) for x in rng.integers(-300, 301, size=4)]
        assert_ranking(c.query(Q(q), topk=100), ranking(entries, q, L2), 100,
                       f"seed={seed} step={step} op={op}")
