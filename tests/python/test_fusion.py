"""Several queries in one Collection.query call: engine fusion (no reranker, RrfReRanker,
WeightedReRanker) against numpy, the custom route through a Python reranker, where the
collection-level filter goes on each route, argument errors, and GroupByQuery given several
queries."""

import sys

import numpy as np
import pytest

import nimb_native as nimb

N, DIM = 60, 6
LINEAR = nimb.HnswQueryParam(is_linear=True, radius=-1e30)


@pytest.fixture
def coll(tmp_path):
    """Documents d0..d59 with dense columns a and b (inner product) and a field g; vectors of
    small integers, so float32 scores are exact."""
    seed = 5
    rng = np.random.default_rng(seed)
    a = rng.integers(-4, 5, size=(N, DIM)).astype(np.float32)
    b = rng.integers(-4, 5, size=(N, DIM)).astype(np.float32)
    schema = nimb.CollectionSchema("f", fields=[nimb.FieldSchema("g", nimb.DataType.STRING)],
                                   vectors=[nimb.VectorSchema("a", nimb.DataType.VECTOR_FP32, DIM),
                                            nimb.VectorSchema("b", nimb.DataType.VECTOR_FP32, DIM)])
    c = nimb.create_and_open(str(tmp_path / "f"), schema, durability_mode="manual")
    c.insert([nimb.Doc(f"d{i}", fields={"g": "ab"[i % 2]}, vectors={"a": a[i], "b": b[i]})
              for i in range(N)])
    qa = rng.integers(-4, 5, size=DIM).astype(np.float32)
    qb = rng.integers(-4, 5, size=DIM).astype(np.float32)
    return c, a, b, qa, qb, seed


def exact(m, q, k, keep=None):
    """Ids of the k best rows by inner product, ties by position, as the engine ranks them."""
    scores = m @ q
    order = [i for i in sorted(range(len(m)), key=lambda i: (-scores[i], i))
             if keep is None or keep(i)][:k]
    return [(f"d{i}", float(scores[i])) for i in order]


def queries(qa, qb, **kwargs):
    return [nimb.Query("a", vector=qa, param=LINEAR, **kwargs),
            nimb.Query("b", vector=qb, param=LINEAR, **kwargs)]


def rrf(lists, k, c=60.0, weights=None):
    fused = {}
    for li, lst in enumerate(lists):
        w = weights[li] if weights and li < len(weights) else 1.0
        for r, (i, _) in enumerate(lst):
            fused[i] = fused.get(i, 0.0) + w / (r + c + 1.0)
    return fused


@pytest.mark.parametrize("topk", [1, 5, 25])
def test_rrf_matches_numpy(coll, topk):
    c, a, b, qa, qb, seed = coll
    per = 2 * max(topk, 10)
    lists = [exact(a, qa, per), exact(b, qb, per)]
    want = rrf(lists, topk, c=30.0)
    got = c.query(queries(qa, qb), topk=topk, reranker=nimb.RrfReRanker(30))
    assert len(got) == min(topk, len(want)), f"seed={seed}"
    scores = [d.score for d in got]
    assert scores == sorted(scores, reverse=True)
    for d in got:
        assert d.score == pytest.approx(want[d.id], rel=1e-12), f"seed={seed} {d.id}"
    # Nothing outside the result scores higher than its last.
    assert max(want.values()) == pytest.approx(scores[0])
    assert sorted(want.values(), reverse=True)[len(got) - 1] == pytest.approx(scores[-1])


def test_full_text_sub_query_fuses_like_its_own_list(coll):
    # A full-text sub-query runs on the same route as a vector one: its hits (BM25 through the
    # index) count by rank like any other list.
    c, a, b, qa, qb, seed = coll
    c.create_index("g", nimb.FtsIndexParam())
    text = nimb.Query("g", fts=nimb.Fts(match_string="a"))
    per = 20
    own = [(d.id, d.score) for d in c.query(text, topk=per)]
    assert len(own) == per and all(int(i[1:]) % 2 == 0 for i, _ in own), f"seed={seed}"
    want = rrf([exact(a, qa, per), own], 10)
    got = c.query([queries(qa, qb)[0], text], topk=10, reranker=nimb.RrfReRanker())
    assert [d.score for d in got] == pytest.approx(sorted(want.values(), reverse=True)[:10])
    for d in got:
        assert d.score == pytest.approx(want[d.id], rel=1e-12), f"seed={seed} {d.id}"


def test_weighted_and_plain_fusion_match_numpy(coll):
    c, a, b, qa, qb, seed = coll
    topk = 8
    per = 2 * max(topk, 10)
    lists = [exact(a, qa, per), exact(b, qb, per)]

    def fused(weights, minmax):
        out = {}
        for li, lst in enumerate(lists):
            s = np.array([x for _, x in lst])
            if minmax:
                s = (s - s.min()) / max(s.max() - s.min(), 1e-12)
            for (i, _), x in zip(lst, s):
                out[i] = out.get(i, 0.0) + weights[li] * float(x)
        return out

    for reranker, want in ((None, fused([1.0, 1.0], False)),
                           (nimb.WeightedReRanker([2.0]), fused([2.0, 1.0], True))):
        got = c.query(queries(qa, qb), topk=topk, reranker=reranker)
        best = sorted(want.values(), reverse=True)[:topk]
        assert [d.score for d in got] == pytest.approx(best), f"seed={seed} {reranker}"
        for d in got:
            assert d.score == pytest.approx(want[d.id]), f"seed={seed} {d.id}"


def test_custom_reranker_gets_the_lists_and_its_order_is_kept(coll):
    c, a, b, qa, qb, seed = coll
    seen = []

    def callback(lists, fields, topn):
        seen.append(([len(x) for x in lists], fields, topn))
        return nimb.RrfReRanker().rerank(lists, topn)

    got = c.query(queries(qa, qb), topk=5, reranker=nimb.CallbackReRanker(callback),
                  output_fields=["g"])
    assert seen == [([20, 20], None, 5)]
    native = c.query(queries(qa, qb), topk=5, reranker=nimb.RrfReRanker())
    assert {d.id for d in got} == {d.id for d in native}, f"seed={seed}"
    assert [d.score for d in got] == pytest.approx([d.score for d in native])
    assert all(d.fields.keys() == {"g"} and d.vectors == {} for d in got)

    class Reverse(nimb.ReRanker):
        def rerank(self, lists, topn):
            return list(reversed(lists[0]))[:topn]

    got = c.query(queries(qa, qb), topk=3, reranker=Reverse(), include_vector=True)
    tail = exact(a, qa, 20)[::-1][:3]
    assert [d.id for d in got] == [i for i, _ in tail], f"seed={seed}"
    assert all(set(d.vectors) == {"a", "b"} for d in got)


def test_collection_filter_fills_on_engine_fusion_and_replaces_on_custom(coll):
    c, a, b, qa, qb, seed = coll
    even = lambda i: i % 2 == 0  # noqa: E731  g == "a"
    own = [nimb.Query("a", vector=qa, param=LINEAR, filter_expr="g = 'b'"),
           nimb.Query("b", vector=qb, param=LINEAR)]
    # Engine fusion: the sub-query's own filter stays, the other one gets the call's filter.
    got = c.query(own, topk=N, filter="g = 'a'")
    want = rrf([exact(a, qa, N, lambda i: not even(i)), exact(b, qb, N, even)], N)
    assert {d.id for d in got} == set(want), f"seed={seed}"

    def identity(lists, fields, topn):
        return [d for lst in lists for d in lst]

    got = c.query(own, topk=N, filter="g = 'a'", reranker=nimb.CallbackReRanker(identity))
    assert got and all(d.field("g") == "a" for d in got)


class NoRerank:
    rerank = 5


BAD_RERANKERS = [
    pytest.param(5, TypeError, "reranker", id="int"),
    pytest.param(nimb.ReRanker(), TypeError, "reranker", id="bare-base"),
    pytest.param(NoRerank(), TypeError, "reranker", id="attribute-not-callable"),
    pytest.param(nimb.CallbackReRanker(lambda q, f, n: "abc"), TypeError, "rerank", id="returns-str"),
    pytest.param(nimb.CallbackReRanker(lambda q, f, n: 7), TypeError, "rerank", id="returns-int"),
    pytest.param(nimb.CallbackReRanker(lambda q, f, n: [1]), TypeError, "Doc", id="returns-non-doc"),
    pytest.param(nimb.CallbackReRanker(lambda q, f, n: 1 / 0), ZeroDivisionError, None, id="raises"),
]


@pytest.mark.parametrize("reranker, exc, match", BAD_RERANKERS)
def test_bad_rerankers(coll, reranker, exc, match):
    c, a, b, qa, qb, seed = coll
    before = c.stats.query_count
    with pytest.raises(exc, match=match):
        c.query(queries(qa, qb), reranker=reranker)
    # A reranker without a callable rerank is refused before any sub-query runs.
    if exc is TypeError and match == "reranker":
        assert c.stats.query_count == before
    # With one query the reranker is ignored.
    assert len(c.query(queries(qa, qb)[0], topk=3, reranker=reranker)) == 3


def test_references_do_not_leak(coll):
    c, a, b, qa, qb, seed = coll
    def callback(lists, fields, topn):
        return lists[0][:topn]

    reranker = nimb.CallbackReRanker(callback)
    failing = nimb.CallbackReRanker(lambda q, f, n: 1 / 0)
    qs = queries(qa, qb)
    counts = (sys.getrefcount(reranker), sys.getrefcount(callback), sys.getrefcount(failing))
    for _ in range(50):
        c.query(qs, topk=3, reranker=reranker)
        with pytest.raises(ZeroDivisionError):
            c.query(qs, topk=3, reranker=failing)
    assert (sys.getrefcount(reranker), sys.getrefcount(callback), sys.getrefcount(failing)) == counts


def test_huge_topk_saturates(coll):
    c, a, b, qa, qb, seed = coll
    got = c.query(queries(qa, qb), topk=2**63, reranker=nimb.RrfReRanker())
    assert len(got) == N


def test_group_by_given_several_queries_uses_the_first(coll):
    c, a, b, qa, qb, seed = coll
    groups = c.GroupByQuery(queries(qa, qb), group_field="g", group_topk=2)
    for g, docs in groups.items():
        keep = (lambda i: i % 2 == 0) if g == "a" else (lambda i: i % 2 == 1)
        assert [d.id for d in docs] == [i for i, _ in exact(a, qa, 2, keep)], f"seed={seed}"
