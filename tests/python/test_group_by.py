"""Collection.GroupByQuery: group keys from field values, per-group and group-count cuts, the
size of the underlying search, filters, projection and argument errors."""

import itertools
import json
import warnings

import numpy as np
import pytest

import nimb_native as nimb

L2, IP = 1, 2
DIM = 6
N = 120
SEED = 5


def score(q, d, metric):
    """The engine's float32 score; small integer data keeps every sum exact."""
    q = np.asarray(q, dtype=np.float32)
    d = np.asarray(d, dtype=np.float32)
    c = min(q.size, d.size)
    if metric == L2:
        diff = q[:c] - d[:c]
        return float(-np.float32(np.dot(diff, diff)))
    return float(np.float32(np.dot(q[:c], d[:c])))


def make_docs(rng, n=N):
    """Fields: g a string or null or absent, num an integer or absent, flag a bool, tags an
    integer array. Some rows repeat earlier ones so equal scores occur."""
    m = rng.integers(-5, 6, size=(n, DIM)).astype(np.float32)
    for i in range(4, n, 7):
        m[i] = m[rng.integers(0, i)]
    docs = []
    for i in range(n):
        fields = {"flag": bool(i % 3 == 0), "tags": [i % 2, 1]}
        r = int(rng.integers(0, 7))
        if r < 5:
            fields["g"] = "abcde"[r]
        elif r == 5:
            fields["g"] = None
        if i % 5:
            fields["num"] = int(rng.integers(6, 10)) * (-1 if i % 10 == 3 else 1)
        docs.append(nimb.Doc(f"d{i:03d}", vectors={"v": [float(x) for x in m[i]]}, fields=fields))
    return docs


def key_of(doc, field):
    if field not in doc.fields:
        return "__null__"
    v = doc.fields[field]
    return v if isinstance(v, str) else json.dumps(v, separators=(",", ":"))


def expected_groups(docs, q, metric, field, group_topk, max_groups, keep=lambda d: True):
    """Groups over the whole ranking (the collections here are smaller than the engine's
    over-fetch), each cut to group_topk; with max_groups, the groups with the best first
    scores."""
    hits = sorted(((-score(q, d.vector("v"), metric), pos, d) for pos, d in enumerate(docs)
                   if keep(d)), key=lambda h: (h[0], h[1]))
    groups = {}
    for neg, _, d in hits:
        members = groups.setdefault(key_of(d, field), [])
        if len(members) < max(group_topk, 1):
            members.append((d.id, -neg))
    if max_groups and len(groups) > max_groups:
        best = sorted(groups.items(), key=lambda kv: -kv[1][0][1])[:max_groups]
        groups = dict(best)
    return groups


def as_pairs(result):
    return {k: [(d.id, d.score) for d in v] for k, v in result.items()}


@pytest.fixture
def make(tmp_path):
    made = itertools.count()

    def make(docs, param=None):
        schema = nimb.CollectionSchema("gb", fields=[
            nimb.FieldSchema("g", nimb.DataType.STRING, nullable=True),
            nimb.FieldSchema("num", nimb.DataType.INT64, nullable=True),
            nimb.FieldSchema("flag", nimb.DataType.BOOL, nullable=True),
            nimb.FieldSchema("tags", nimb.DataType.ARRAY_INT64, nullable=True),
        ], vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, DIM, index_param=param)])
        c = nimb.create_and_open(str(tmp_path / f"c{next(made)}"), schema,
                                 durability_mode="manual")
        c.insert(docs)
        return c

    return make


@pytest.fixture
def data():
    rng = np.random.default_rng(SEED)
    return make_docs(rng), [[float(x) for x in rng.integers(-5, 6, size=DIM)] for _ in range(3)]


@pytest.mark.parametrize("metric", [L2, IP], ids=["L2", "IP"])
@pytest.mark.parametrize("field", ["g", "num", "flag", "tags", "missing"])
@pytest.mark.parametrize("group_topk, max_groups", [(3, 0), (1, 0), (500, 0), (0, 0), (2, 2),
                                                    (1, 1), (4, 100)])
def test_groups_match_the_ranking(make, data, metric, field, group_topk, max_groups):
    docs, queries = data
    c = make(docs, nimb.FlatIndexParam(metric_type=metric))
    for qi, q in enumerate(queries):
        got = c.GroupByQuery(nimb.Query("v", vector=q), group_field=field,
                             group_topk=group_topk, max_groups=max_groups)
        want = expected_groups(docs, q, metric, field, group_topk, max_groups)
        assert as_pairs(got) == want, f"seed={SEED} query={qi}"


def test_group_keys(make, data):
    docs, queries = data
    c = make(docs)
    q = queries[0]
    assert set(c.GroupByQuery(nimb.Query("v", vector=q), group_field="g", group_topk=N)) == {
        "a", "b", "c", "d", "e", "null", "__null__"}
    nums = set(c.GroupByQuery(nimb.Query("v", vector=q), group_field="num", group_topk=N))
    assert {"7", "-7", "__null__"} <= nums <= {"6", "7", "8", "9", "-6", "-7", "-8", "-9",
                                                 "__null__"}
    assert set(c.GroupByQuery(nimb.Query("v", vector=q), group_field="flag")) == {"true", "false"}
    assert set(c.GroupByQuery(nimb.Query("v", vector=q), group_field="tags")) == {"[0,1]", "[1,1]"}
    assert set(c.GroupByQuery(nimb.Query("v", vector=q), group_field="missing")) == {"__null__"}


def test_max_groups_keeps_the_groups_with_the_best_first_scores(make):
    # First scores 9 (a), 8 (b), 10 (c); b has more members and higher later scores.
    rows = [("a1", "a", 9), ("b1", "b", 8), ("b2", "b", 7.5), ("c1", "c", 10), ("a2", "a", 1),
            ("b3", "b", 7), ("c2", "c", 0)]
    c = make([nimb.Doc(i, vectors={"v": [s] + [0.0] * (DIM - 1)}, fields={"g": g})
              for i, g, s in rows])
    got = c.GroupByQuery(nimb.Query("v", vector=[1.0] + [0.0] * (DIM - 1)), group_field="g",
                         group_topk=2, max_groups=2)
    assert as_pairs(got) == {"c": [("c1", 10.0), ("c2", 0.0)], "a": [("a1", 9.0), ("a2", 1.0)]}


@pytest.mark.parametrize("max_groups, keys", [(2, {"a"}), (0, {"a", "b"})])
def test_underlying_search_size(make, max_groups, keys):
    # 300 documents of group a outscore the single document of group b. With at most two
    # groups of one document the search fetches 256 documents and never sees b; without a
    # group limit it fetches enough to reach it.
    docs = [nimb.Doc(f"a{i}", vectors={"v": [1.0 + i] + [0.0] * (DIM - 1)}, fields={"g": "a"})
            for i in range(300)]
    docs.append(nimb.Doc("b0", vectors={"v": [0.0] * DIM}, fields={"g": "b"}))
    c = make(docs)
    got = c.GroupByQuery(nimb.Query("v", vector=[1.0] + [0.0] * (DIM - 1)), group_field="g",
                         group_topk=1, max_groups=max_groups)
    assert set(got) == keys
    assert [d.id for d in got["a"]] == ["a299"]


def test_only_the_first_query_is_used(make, data):
    docs, queries = data
    c = make(docs)
    first = nimb.Query("v", vector=queries[0])
    second = nimb.Query("v", vector=queries[1])
    want = as_pairs(c.GroupByQuery(first, group_field="g"))
    assert as_pairs(c.GroupByQuery([first, second], group_field="g")) == want
    assert as_pairs(c.GroupByQuery([first, nimb.Query("g", fts=nimb.Fts("x"))],
                                   group_field="g")) == want
    assert want == expected_groups(docs, queries[0], IP, "g", 3, 0)


@pytest.mark.parametrize("query_kwargs, coll_filter, keep", [
    (dict(filter_expr="num > 7"), None, lambda d: (d.fields.get("num") or 0) > 7),
    (dict(filter_expr="num > 7"), "flag = true", lambda d: d.fields["flag"]),
    (dict(filter={"flag": False}), "num > 7",
     lambda d: not d.fields["flag"] and (d.fields.get("num") or 0) > 7),
])
def test_filters(make, data, query_kwargs, coll_filter, keep):
    docs, queries = data
    c = make(docs, nimb.FlatIndexParam(metric_type=L2))
    got = c.GroupByQuery(nimb.Query("v", vector=queries[2], **query_kwargs), group_field="g",
                         group_topk=2, filter=coll_filter)
    assert as_pairs(got) == expected_groups(docs, queries[2], L2, "g", 2, 0, keep)


def test_projection(make, data):
    docs, queries = data
    c = make(docs)
    q = nimb.Query("v", vector=queries[0])
    plain = c.GroupByQuery(q, group_field="g")
    assert all(d.vectors == {} and set(d.fields) <= {"g", "num", "flag", "tags"}
               for ds in plain.values() for d in ds)
    full = c.GroupByQuery(q, group_field="g", include_vector=True, output_fields=["num"])
    assert as_pairs(full) == as_pairs(plain)
    for ds in full.values():
        for d in ds:
            stored = c.get(d.id)
            assert d.vectors == stored.vectors
            assert d.fields == {k: v for k, v in stored.fields.items() if k == "num"}


def test_unbuilt_graph_parameters_limit_the_scan(make, data):
    # The search behind a group-by uses the column's graph parameters; without a built graph
    # that scans the first ef_construction documents only.
    docs, queries = data
    c = make(docs, nimb.HnswIndexParam(metric_type=L2, ef_construction=30))
    q = queries[0]
    got = c.GroupByQuery(nimb.Query("v", vector=q), group_field="g")
    assert as_pairs(got) == expected_groups(docs[:30], q, L2, "g", 3, 0)
    got = c.GroupByQuery(nimb.Query("v", vector=q, param=nimb.HnswQueryParam(is_linear=True)),
                         group_field="g")
    assert as_pairs(got) == expected_groups(docs, q, L2, "g", 3, 0)


def test_large_sizes_and_telemetry(make, data):
    docs, queries = data
    c = make(docs)
    before = c.stats
    q = nimb.Query("v", vector=queries[0])
    want = expected_groups(docs, queries[0], IP, "g", N, 0)
    assert as_pairs(c.GroupByQuery(q, group_field="g", group_topk=2**64 - 1)) == want
    assert as_pairs(c.GroupByQuery(q, group_field="g", group_topk=2**63,
                                   max_groups=2**64 - 1)) == want
    after = c.stats
    assert after.query_count - before.query_count == 2
    assert after.ann_candidates_scanned_total - before.ann_candidates_scanned_total == 2 * N
    assert c.GroupByQuery(nimb.Query("v", id="missing"), group_field="g") == {}
    assert c.GroupByQuery(nimb.Query("nope", vector=queries[0]), group_field="g") == {}


Q1 = nimb.Query("v", vector=[1.0] * DIM)


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(queries=Q1, group_field=""), ValueError, "^group_field must not be empty$"),
    (dict(group_field="g"), ValueError, "^No query to execute for GroupByQuery$"),
    (dict(queries=[], group_field="g"), ValueError, "^No query to execute for GroupByQuery$"),
    (dict(queries=[], group_field=""), ValueError, "^No query to execute for GroupByQuery$"),
    (dict(queries=Q1, vectors=Q1, group_field="g"), ValueError,
     "^Cannot specify both 'queries' and 'vectors'\\.$"),
    (dict(queries="x", group_field="g"), ValueError,
     "^queries must be a Query or a list of Query objects$"),
    (dict(queries=Q1, group_field="g", filter="num >"), ValueError, "invalid filter"),
    (dict(queries=Q1), TypeError, "group_field"),
    (dict(queries=Q1, group_field=None), TypeError, "'group_field'"),
    (dict(queries=Q1, group_field=5), TypeError, "'group_field'"),
    (dict(queries=Q1, group_field="g", group_topk=-1), TypeError, "'group_topk'"),
    (dict(queries=Q1, group_field="g", max_groups=2**64), TypeError, "'max_groups'"),
    (dict(queries=Q1, group_field="g", filter=1), TypeError, "'filter'"),
    (dict(queries=Q1, group_field="g", output_fields="g"), TypeError, "'output_fields'"),
])
def test_argument_errors(make, data, kwargs, exc, message):
    c = make(data[0][:10])
    before = c.stats.query_count
    with pytest.raises(exc, match=message):
        c.GroupByQuery(**kwargs)
    assert c.stats.query_count == before


def test_deprecated_vectors_argument(make, data):
    docs, queries = data
    c = make(docs)
    q = nimb.Query("v", vector=queries[1])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = c.GroupByQuery(vectors=q, group_field="num")
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, "The 'vectors' parameter is deprecated; use 'queries' instead.")]
    assert as_pairs(got) == as_pairs(c.GroupByQuery(q, group_field="num"))
