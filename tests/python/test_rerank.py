"""The reranker classes: construction, the fused scores and order of the built-in fusions,
the callback hand-off, argument errors and reference counts."""

import gc
import inspect
import math
import random
import sys
import weakref

import pytest

import nimb_native as nimb

NAN = float("nan")
INF = float("inf")


def docs(*specs):
    """One ranked list: each spec is an id or (id, score)."""
    out = []
    for s in specs:
        doc_id, score = (s, None) if isinstance(s, str) else s
        out.append(nimb.Doc(doc_id, score=score))
    return out


def fused(result):
    return [(d.id, d.score) for d in result]


def same_scores(got, want):
    assert [i for i, _ in got] == [i for i, _ in want]
    for (_, g), (_, w) in zip(got, want):
        assert (math.isnan(g) and math.isnan(w)) or g == pytest.approx(w, rel=1e-12, abs=0)


# ---------------------------------------------------------------------------------------------
# Construction and attributes


def test_docstrings_and_hierarchy():
    assert nimb.ReRanker.__doc__ == (
        "Abstract base so user code can `isinstance`-check and subclass rerankers.")
    assert nimb.RrfReRanker.__doc__ == "Reciprocal Rank Fusion reranker."
    assert nimb.WeightedReRanker.__doc__ == (
        "Weighted-sum reranker over per-sub-query min-max normalized scores.")
    assert nimb.CallbackReRanker.__doc__ == (
        "Reranker that delegates fusion to a user-supplied Python callable\n"
        "`(query_results, fields, topn) -> list[Doc]`.")
    for cls, sig in [(nimb.ReRanker, "()"), (nimb.RrfReRanker, "(rank_constant=60)"),
                     (nimb.WeightedReRanker, "(weights)"), (nimb.CallbackReRanker, "(callback)")]:
        assert str(inspect.signature(cls)) == sig
    base = nimb.ReRanker()
    assert not hasattr(base, "rerank")
    for r in [nimb.RrfReRanker(), nimb.WeightedReRanker([]), nimb.CallbackReRanker(len)]:
        assert isinstance(r, nimb.ReRanker)


@pytest.mark.parametrize("value", [0, 1, 60, 2**32 - 1])
def test_rank_constant_range(value):
    assert nimb.RrfReRanker(value).rank_constant == value
    assert nimb.RrfReRanker(rank_constant=value).rank_constant == value


def test_rank_constant_default():
    r = nimb.RrfReRanker()
    assert type(r.rank_constant) is int and r.rank_constant == 60


@pytest.mark.parametrize(
    "value, error",
    [(-1, OverflowError), (2**32, OverflowError), (2**70, OverflowError),
     (1.0, TypeError), ("60", TypeError), (None, TypeError), (True, TypeError)],
)
def test_rank_constant_errors(value, error):
    with pytest.raises(error, match="rank_constant"):
        nimb.RrfReRanker(value)


@pytest.mark.parametrize(
    "weights, expected",
    [([], []), ([2.0], [2.0]), ((1, 0.5, -3), [1.0, 0.5, -3.0]), (range(3), [0.0, 1.0, 2.0])],
)
def test_weights_stored_as_floats(weights, expected):
    r = nimb.WeightedReRanker(weights)
    got = r.weights
    assert got == expected and all(type(w) is float for w in got)
    got.append(9.0)
    assert r.weights == expected  # a new list each time


@pytest.mark.parametrize(
    "weights, error",
    [("ab", TypeError), ([1, "x"], TypeError), (None, TypeError), (3.0, TypeError),
     ([NAN], ValueError), ([1.0, INF], ValueError), ([-INF], ValueError)],
)
def test_weights_errors(weights, error):
    with pytest.raises(error, match="weights"):
        nimb.WeightedReRanker(weights)


@pytest.mark.parametrize(
    "obj, attr, value",
    [(nimb.RrfReRanker(), "rank_constant", 1), (nimb.WeightedReRanker([1.0]), "weights", [2.0]),
     (nimb.CallbackReRanker(len), "callback", len)],
)
def test_immutable(obj, attr, value):
    with pytest.raises(AttributeError):
        setattr(obj, attr, value)


# ---------------------------------------------------------------------------------------------
# Reciprocal rank fusion

RRF_CASES = [
    pytest.param([["a"], ["b"]], 60, [("a", 1 / 61), ("b", 1 / 61)], id="equal-by-id"),
    pytest.param([["b"], ["a"]], 60, [("a", 1 / 61), ("b", 1 / 61)], id="equal-by-id-reversed"),
    pytest.param([["a", "b"], ["a"]], 60, [("a", 2 / 61), ("b", 1 / 62)], id="first-in-two"),
    pytest.param([["a", "x"], ["y", "z", "a"]], 60,
                 [("a", 1 / 61 + 1 / 63), ("y", 1 / 61), ("x", 1 / 62), ("z", 1 / 62)],
                 id="first-and-third"),
    pytest.param([["a", "a"]], 0, [("a", 1.0 + 1 / 2)], id="repeat-within-list"),
    pytest.param([[("a", 0.1), ("b", 99.0)]], 0, [("a", 1.0), ("b", 0.5)],
                 id="input-scores-unused"),
    pytest.param([["ab", "a", "b"]], 2**32 - 1, None, id="large-constant"),
    pytest.param([[], ["a"]], 60, [("a", 1 / 61)], id="empty-list"),
    pytest.param([], 60, [], id="no-lists"),
    pytest.param([["é", "z", "e"]], 0, [("é", 1.0), ("z", 0.5), ("e", 1 / 3)], id="utf8"),
]


@pytest.mark.parametrize("lists, k, expected", RRF_CASES)
def test_rrf_fused_scores_and_order(lists, k, expected):
    got = fused(nimb.RrfReRanker(k).rerank([docs(*l) for l in lists]))
    if expected is None:
        expected = [(i, 1 / (r + k + 1.0)) for r, i in enumerate(lists[0])]
    same_scores(got, expected)


def test_ties_order_by_id_bytes():
    # Byte-wise UTF-8 order with a prefix first: "a" < "ab" < "b" < "é" (0xC3 > 'b').
    lists = [[i] for i in ["é", "b", "ab", "a"]]
    got = fused(nimb.RrfReRanker().rerank([docs(*l) for l in lists]))
    assert [i for i, _ in got] == ["a", "ab", "b", "é"]


@pytest.mark.parametrize(
    "topn, expected",
    [(0, []), (1, ["d2"]), (2, ["d2", "d1"]), (3, ["d2", "d1", "d3"]), (10, ["d2", "d1", "d3"]),
     (2**64 - 1, ["d2", "d1", "d3"])],
)
def test_topn_keeps_the_first(topn, expected):
    d1, d2, d3 = docs("d1", "d2", "d3")
    for r in [nimb.RrfReRanker(), nimb.WeightedReRanker([])]:
        got = r.rerank([[d1, d2], [d2, d3]], topn=topn)
        assert [d.id for d in got] == expected
        assert [d.id for d in r.rerank([[d1, d2], [d2, d3]], topn)] == expected


def test_default_topn_is_ten():
    lists = [docs(*[f"{i:02d}" for i in range(15)])]
    assert len(nimb.RrfReRanker().rerank(lists)) == 10
    assert len(nimb.WeightedReRanker([]).rerank(lists)) == 10


def test_results_are_new_docs_copied_from_the_first_occurrence():
    first = nimb.Doc("a", score=0.5, vectors={"v": [1.0, 2.0]}, fields={"n": 1})
    later = nimb.Doc("a", score=0.9, vectors={"v": [3.0, 4.0]}, fields={"n": 2})
    other = nimb.Doc("b", score=0.1)
    for r in [nimb.RrfReRanker(), nimb.WeightedReRanker([])]:
        out = r.rerank([[other, first], [later]], fields=["n"])
        a = next(d for d in out if d.id == "a")
        assert a is not first and a is not later
        assert a.fields == {"n": 1} and a.vectors == {"v": [1.0, 2.0]}
        assert all(type(d) is nimb.Doc for d in out)
        assert (first.score, later.score, other.score) == (0.5, 0.9, 0.1)


# ---------------------------------------------------------------------------------------------
# Weighted fusion

WEIGHTED_CASES = [
    pytest.param([2.0], [[("a", 0.2), ("b", 0.8)], [("a", 5.0), ("c", 1.0)],
                         [("c", 3.0), ("b", 7.0)]],
                 [("b", 2.0 + 1.0), ("a", 0.0 + 1.0), ("c", 0.0 + 0.0)], id="weights-2-1-1"),
    pytest.param([], [[("a", 0.2), ("b", 0.8)]], [("b", 1.0), ("a", 0.0)], id="min-max"),
    pytest.param([3.0], [[("a", 0.7)]], [("a", 3.0)], id="single-score-is-one"),
    pytest.param([], [[("a", 0.5), ("b", 0.5)]], [("a", 1.0), ("b", 1.0)], id="flat-list"),
    pytest.param([], [[("a", 1.0), ("b", 1.0 + 2.0**-52)]], [("a", 1.0), ("b", 1.0)],
                 id="range-at-epsilon-is-flat"),
    pytest.param([], [[("a", 0.0), ("b", 2.0**-51)]], [("b", 1.0), ("a", 0.0)],
                 id="range-above-epsilon"),
    pytest.param([], [["a", ("b", 4.0)]], [("b", 1.0), ("a", 0.0)], id="missing-score-is-zero"),
    pytest.param([], [["a", "b"]], [("a", 1.0), ("b", 1.0)], id="all-missing-flat"),
    pytest.param([5.0, 1.0], [[], [("a", 1.0)]], [("a", 1.0)], id="empty-list-skipped"),
    pytest.param([-1.0], [[("a", 0.0), ("b", 1.0)]], [("a", 0.0), ("b", -1.0)],
                 id="negative-weight"),
    pytest.param([], [[("a", 0.0), ("a", 1.0)]], [("a", 1.0)], id="repeat-within-list"),
    pytest.param([1.0, 1.0, 1.0], [[("a", 1.0)]], [("a", 1.0)], id="more-weights-than-lists"),
]


@pytest.mark.parametrize("weights, lists, expected", WEIGHTED_CASES)
def test_weighted_fused_scores_and_order(weights, lists, expected):
    got = fused(nimb.WeightedReRanker(weights).rerank([docs(*l) for l in lists]))
    same_scores(got, expected)


@pytest.mark.parametrize(
    "lists, expected_ids, nan_ids",
    [
        # A NaN among numbers: min/max skip it, its own normalised score is NaN.
        ([[("n", NAN), ("a", 0.0), ("b", 1.0)]], ["b", "a", "n"], {"n"}),
        # Only NaN: the range is not positive, so every entry normalises to 1.
        ([[("n", NAN), ("m", NAN)]], ["m", "n"], set()),
        # Several NaN fused scores order among themselves by id, after every number.
        ([[("z", NAN), ("y", NAN), ("a", -5.0), ("b", 5.0)]], ["b", "a", "y", "z"], {"y", "z"}),
        # inf - inf gives NaN too.
        ([[("i", INF), ("a", 0.0)]], ["a", "i"], {"i"}),
    ],
)
def test_weighted_nan_ranks_last(lists, expected_ids, nan_ids):
    got = nimb.WeightedReRanker([]).rerank([docs(*l) for l in lists])
    assert [d.id for d in got] == expected_ids
    assert {d.id for d in got if math.isnan(d.score)} == nan_ids


def reference(lists, fuse):
    """Per-id fused score from per-occurrence gains, first-occurrence order kept."""
    scores = {}
    for i, lst in enumerate(lists):
        for r, (doc_id, score) in enumerate(lst):
            scores[doc_id] = scores.get(doc_id, 0.0) + fuse(i, r, score, lst)
    nan_last = lambda kv: (math.isnan(kv[1]), 0.0 if math.isnan(kv[1]) else -kv[1],
                           kv[0].encode())
    return sorted(scores.items(), key=nan_last)


def weighted_gain(weights):
    def gain(i, r, score, lst):
        vals = [s for _, s in lst if not math.isnan(s)]
        lo, hi = (min(vals), max(vals)) if vals else (sys.float_info.max, -sys.float_info.max)
        norm = (score - lo) / (hi - lo) if hi - lo > sys.float_info.epsilon else 1.0
        return norm * (weights[i] if i < len(weights) else 1.0)
    return gain


def test_random_lists_match_a_reference():
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    for _ in range(200):
        ids = [rng.choice("abcdé") + rng.choice(["", "x", "é"]) for _ in range(8)]
        lists = [[(rng.choice(ids), rng.choice([rng.random(), 0.5, NAN]))
                  for _ in range(rng.randrange(6))] for _ in range(rng.randrange(4))]
        k = rng.randrange(3)
        weights = [rng.uniform(-2, 2) for _ in range(rng.randrange(4))]
        topn = rng.randrange(8)
        inputs = [docs(*l) for l in lists]
        for reranker, gain in [
            (nimb.RrfReRanker(k), lambda i, r, s, l: 1.0 / (r + k + 1.0)),
            (nimb.WeightedReRanker(weights), weighted_gain(weights)),
        ]:
            got = fused(reranker.rerank(inputs, topn))
            want = reference(lists, gain)[:topn]
            try:
                same_scores(got, want)
            except AssertionError as e:
                raise AssertionError(f"seed {seed}: {lists} -> {got} != {want}") from e


# ---------------------------------------------------------------------------------------------
# Callback


class Recorder:
    def __init__(self, result=None):
        self.calls = []
        self.result = result if result is not None else ["anything"]

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.mark.parametrize(
    "args, kwargs, fields, topn",
    [((), {}, None, 10), ((5,), dict(fields=["a"]), ["a"], 5), ((), dict(topn=0), None, 0),
     ((), dict(fields="anything"), "anything", 10), ((2**64 - 1,), {}, None, 2**64 - 1)],
)
def test_callback_gets_the_arguments_and_its_result_is_returned(args, kwargs, fields, topn):
    f = Recorder()
    q = [docs("a", "b"), docs("c")]
    out = nimb.CallbackReRanker(f).rerank(q, *args, **kwargs)
    assert out is f.result
    ((got_args, got_kwargs),) = f.calls
    assert got_kwargs == {}
    assert got_args[0] is q and got_args[1] == fields and got_args[2] == topn
    assert type(got_args[2]) is int


def test_callback_not_callable_fails_at_the_call():
    r = nimb.CallbackReRanker(42)
    with pytest.raises(TypeError, match="'int' object is not callable"):
        r.rerank([])


def test_callback_exception_propagates():
    def boom(*_):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        nimb.CallbackReRanker(boom).rerank([[]])


def test_callback_reference_cycle_is_collected():
    class Holder:
        def __call__(self, *_):
            return []

    h = Holder()
    h.reranker = nimb.CallbackReRanker(h)
    ref = weakref.ref(h)
    del h
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------------------------
# Argument errors common to every reranker

RERANKERS = [
    pytest.param(lambda: nimb.RrfReRanker(), id="rrf"),
    pytest.param(lambda: nimb.WeightedReRanker([1.0]), id="weighted"),
    pytest.param(lambda: nimb.CallbackReRanker(Recorder()), id="callback"),
]


@pytest.mark.parametrize("make", RERANKERS)
@pytest.mark.parametrize(
    "args, kwargs, error, match",
    [
        (("ab",), {}, TypeError, "query_results"),
        ((["ab"],), {}, TypeError, "query_results"),
        (([[nimb.Doc("a"), "b"]],), {}, TypeError, "query_results"),
        (([[1]],), {}, TypeError, "query_results"),
        (([nimb.Doc("a")],), {}, TypeError, "query_results"),
        ((None,), {}, TypeError, "query_results"),
        ((42,), {}, TypeError, "query_results"),
        (([[]], -1), {}, OverflowError, "topn"),
        (([[]], 2**64), {}, OverflowError, "topn"),
        (([[]], 1.5), {}, TypeError, "topn"),
        (([[]], None), {}, TypeError, "topn"),
        (([[]], 1, ["f"]), {}, TypeError, None),  # fields is keyword-only
        ((), {}, TypeError, None),
    ],
)
def test_argument_errors(make, args, kwargs, error, match):
    with pytest.raises(error, match=match):
        make().rerank(*args, **kwargs)


@pytest.mark.parametrize("make", RERANKERS[:2])
@pytest.mark.parametrize("query_results", [[], (), [[]], [(), []]])
def test_empty_inputs_give_an_empty_list(make, query_results):
    assert make().rerank(query_results) == []


@pytest.mark.parametrize("make", RERANKERS[:2])
def test_tuples_accepted(make):
    assert [d.id for d in make().rerank((tuple(docs("a")),))] == ["a"]


# ---------------------------------------------------------------------------------------------
# Subclassing and reference counts


def test_python_subclass_of_the_base():
    class Mine(nimb.ReRanker):
        def rerank(self, query_results, topn=10, *, fields=None):
            return [d for lst in query_results for d in lst][:topn]

    m = Mine()
    assert isinstance(m, nimb.ReRanker) and not isinstance(m, nimb.RrfReRanker)
    m.note = "subclasses carry attributes"
    assert [d.id for d in m.rerank([docs("a", "b")], 1)] == ["a"]


def test_python_subclass_of_a_concrete_reranker():
    class Scaled(nimb.RrfReRanker):
        pass

    s = Scaled(0)
    assert isinstance(s, nimb.ReRanker) and s.rank_constant == 0
    assert fused(s.rerank([docs("a")])) == [("a", 1.0)]


def test_reference_counts_stay_stable():
    q = [docs("a", "b"), docs("b", "c")]
    inputs = [d for lst in q for d in lst]
    result = ["fixed"]

    def ok(*_):
        return result

    def failing(*_):
        raise ValueError("no")

    rerankers = [nimb.RrfReRanker(), nimb.WeightedReRanker([2.0]), nimb.CallbackReRanker(ok),
                 nimb.CallbackReRanker(failing)]

    def counts():
        return [sys.getrefcount(o) for o in [q, result, ok, failing, *inputs]]

    def run():
        for r in rerankers:
            try:
                r.rerank(q, 2, fields=["x"])
            except ValueError:
                pass
            with pytest.raises(TypeError):
                r.rerank([[q]])

    run()
    before = counts()
    for _ in range(100):
        run()
    assert counts() == before
