"""Several queries fused in one call: on 100,000 documents with a dense and a sparse vector
column, exact top-10 of each column alone and of both fused by RrfReRanker and by a Python
CallbackReRanker, checked against numpy; every measured side in a fresh process of its own."""

import os

# One thread per side: set before numpy or nimb load, here and in the workers.
ONE_THREAD = {v: "1" for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}
for _var, _value in ONE_THREAD.items():
    os.environ.setdefault(_var, _value)

import gc  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

from suite import data as datasets  # noqa: E402
from suite.context import call_worker, failure, main, run_worker  # noqa: E402
from suite.report import Table  # noqa: E402
from suite.timing import Summary, dir_bytes, malloc_trim, rss_bytes  # noqa: E402

N, DIM = 100_000, 128
K = 10
# What each sub-query of a fused call fetches; the single-column rows ask for as many.
PER_QUERY_K = 2 * max(K, 10)
RRF_K = 60
VOCAB = 30_000
ZIPF_S = 1.0
KEYS = (20, 60)             # keys per sparse vector, inclusive
SEED = 20261214
BATCH = 5_000
DENSE, SPARSE = "dense", "sparse"
ROWS = {"dense": f"dense alone (topk={PER_QUERY_K})",
        "sparse": f"sparse alone (topk={PER_QUERY_K})",
        "rrf": f"dense + sparse, RrfReRanker (top-{K})",
        "callback": f"dense + sparse, CallbackReRanker (top-{K})"}
FUSED_TARGET = 1.1          # fused p50 <= this x (dense p50 + sparse p50)
CALLBACK_TARGET = 50e-6     # the callback's extra seconds per sub-query list over RRF
# The callback's cost does not grow with the collection, but at N a sparse scan varies by far
# more than it from call to call: it is measured again on a store this small, where it shows.
SMALL_N = 1_000
SMALL_ROUNDS = 100


# --- data ------------------------------------------------------------------------------------

def sparse_vectors(n, seed):
    """n seeded sparse vectors as CSR arrays (indptr, term ids, float32 weights): each of
    20..60 distinct terms drawn with probability ~ 1 / rank ** ZIPF_S from VOCAB terms,
    weights uniform in [0.05, 1)."""
    rng = np.random.default_rng([SEED, seed, n])
    cdf = np.cumsum(1.0 / np.arange(1, VOCAB + 1) ** ZIPF_S)
    cdf /= cdf[-1]
    counts = rng.integers(KEYS[0], KEYS[1] + 1, n)
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(counts, out=indptr[1:])
    terms = np.empty(indptr[-1], dtype=np.int64)
    for i, c in enumerate(counts):
        draw = np.empty(0, dtype=np.int64)
        while len(draw) < c:  # repeats of the frequent terms are drawn again
            more = np.searchsorted(cdf, rng.random(2 * c), side="right")
            draw = np.concatenate([draw, more])
            _, first = np.unique(draw, return_index=True)
            draw = draw[np.sort(first)]
        terms[indptr[i]:indptr[i + 1]] = draw[:c]
    weights = rng.uniform(0.05, 1.0, len(terms)).astype(np.float32)
    return indptr, terms, weights


def as_dicts(indptr, terms, weights, start, end):
    return [{str(t): float(w) for t, w in zip(terms[indptr[i]:indptr[i + 1]].tolist(),
                                              weights[indptr[i]:indptr[i + 1]].tolist())}
            for i in range(start, end)]


def cached_sparse(n, seed):
    """sparse_vectors(n, seed), generated once and kept in the suite's data cache."""
    path = datasets.cache_dir() / f"sparse-{n}-s{seed}-v{VOCAB}-z{ZIPF_S:g}.npz"
    if path.exists():
        with np.load(path) as z:
            return z["indptr"], z["terms"], z["weights"]
    indptr, terms, weights = sparse_vectors(n, seed)
    tmp = path.with_suffix(".tmp.npz")
    np.savez(tmp, indptr=indptr, terms=terms, weights=weights)
    os.replace(tmp, path)
    return indptr, terms, weights


def dataset(n, nq):
    """Dense rows and queries from the suite's mixture, sparse rows and queries of their own."""
    dense = datasets.load(n, DIM, nq=nq)
    return dense.vectors, dense.queries, cached_sparse(n, 0), cached_sparse(nq, 1)


# --- workers: each runs in a fresh process and returns a dict --------------------------------

def worker_store(path, n, nq):
    """Writes the collection (no graph on either column) and checkpoints it."""
    import nimb_native as nimb

    vectors, _, (indptr, terms, weights), _ = dataset(n, nq)
    schema = nimb.CollectionSchema("fusion", vectors=[
        nimb.VectorSchema(DENSE, nimb.DataType.VECTOR_FP32, DIM,
                          index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP)),
        nimb.VectorSchema(SPARSE, nimb.DataType.SPARSE_VECTOR_FP32)])
    col = nimb.create_and_open(path, schema, durability_mode="interval")
    t0 = time.perf_counter()
    for s in range(0, n, BATCH):
        e = min(n, s + BATCH)
        docs = [nimb.Doc(str(s + j), vectors={DENSE: vectors[s + j], SPARSE: sv})
                for j, sv in enumerate(as_dicts(indptr, terms, weights, s, e))]
        status = col.insert(docs)
        if not status.ok():
            raise RuntimeError(status.message)
    col.flush()
    if col.count() != n:
        raise RuntimeError(f"collection holds {col.count()} documents, expected {n}")
    return {"ingest_s": time.perf_counter() - t0, "disk": dir_bytes(path)}


def settled_rss():
    gc.collect()
    malloc_trim()
    return rss_bytes()


def worker_queries(path, n, nq, kinds, rounds):
    """Latency of each kind of call in `kinds` (several: interleaved query by query, so they
    share the machine's state), the ids and scores of each query's answer, and RSS after."""
    import nimb_native as nimb

    _, dq, _, (qp, qt, qw) = dataset(n, nq)
    sq = as_dicts(qp, qt, qw, 0, nq)
    base = settled_rss()
    col = nimb.open(path, durability_mode="interval")
    # Every sub-query scans every document and keeps every score, however low.
    param = nimb.HnswQueryParam(is_linear=True, radius=-1e30)
    rrf = nimb.RrfReRanker(rank_constant=RRF_K)
    callback = nimb.CallbackReRanker(
        lambda lists, fields, topn: nimb.RrfReRanker(rank_constant=RRF_K).rerank(lists, topn))

    def dense(i):
        return nimb.Query(DENSE, vector=dq[i], param=param)

    def sparse(i):
        return nimb.Query(SPARSE, sparse_vector=sq[i], param=param)

    calls = {
        "dense": lambda i: col.query(dense(i), topk=PER_QUERY_K),
        "sparse": lambda i: col.query(sparse(i), topk=PER_QUERY_K),
        "rrf": lambda i: col.query([dense(i), sparse(i)], topk=K, reranker=rrf),
        "callback": lambda i: col.query([dense(i), sparse(i)], topk=K, reranker=callback),
    }
    out = {kind: {"ids": [], "scores": [], "lat": []} for kind in kinds}
    for i in range(nq):  # untimed: the answers, and warm caches
        for kind in kinds:
            hits = calls[kind](i)
            out[kind]["ids"].append([int(d.id) for d in hits])
            out[kind]["scores"].append([float(d.score) for d in hits])
    for _ in range(rounds):
        for i in range(nq):
            for kind in kinds:
                t0 = time.perf_counter()
                calls[kind](i)
                out[kind]["lat"].append(time.perf_counter() - t0)
    rss = settled_rss()
    for kind in kinds:
        out[kind].update(rss=rss, base=base)
    return out


WORKERS = {"store": worker_store, "queries": worker_queries}


def call(kind, **args):
    """Runs a worker in a fresh process; its dict, or RuntimeError with its stderr."""
    return call_worker(__file__, kind, ONE_THREAD, **args)


# --- exact answers ---------------------------------------------------------------------------

def sparse_scores(indptr, terms, weights, qp, qt, qw, i):
    """Query i's score against every row: the sum over common terms of the products of the
    two weights, in float64."""
    q = np.zeros(VOCAB, dtype=np.float64)
    q[qt[qp[i]:qp[i + 1]]] = qw[qp[i]:qp[i + 1]]
    return np.add.reduceat(weights.astype(np.float64) * q[terms], indptr[:-1])


def top(scores, k):
    """Row numbers of the k highest scores, ties broken by row order."""
    return np.argsort(-scores, kind="stable")[:k]


def rrf(lists):
    """{row: fused score}: the sum of 1 / (RRF_K + rank) over the lists, ranks from 1."""
    fused = {}
    for ids in lists:
        for rank, row in enumerate(ids, start=1):
            fused[row] = fused.get(row, 0.0) + 1.0 / (RRF_K + rank)
    return fused


def single_check(found, scores, k):
    """Whether `found` is an exact top-k of `scores`: equal to numpy's, or differing only by
    rows whose score equals the k-th best to within float32 rounding."""
    want = top(scores, k)
    if list(found) == [int(r) for r in want]:
        return True
    kth = scores[want[-1]]
    slack = 1e-6 * max(1.0, abs(float(scores[want[0]])))
    got = np.array(found, dtype=np.int64)
    return (len(got) == len(want) and len(set(found)) == len(got)
            and bool(np.all(scores[got] >= kth - slack))
            and bool(np.all(np.diff(scores[got]) <= slack)))


def fused_check(found, fused):
    """Whether `found` is a top-K of the exact fused scores: the same multiset of scores as
    numpy's top-K, in non-increasing order (rows of equal fused score may trade places)."""
    want = sorted(fused.values(), reverse=True)[:K]
    if len(found) != len(want) or any(r not in fused for r in found):
        return False
    got = [fused[r] for r in found]
    return (np.allclose(sorted(got, reverse=True), want, rtol=0, atol=1e-12)
            and all(a >= b - 1e-12 for a, b in zip(got, got[1:])))


def truths(n, nq):
    """Per query: dense and sparse scores of every row, and the exact fused scores."""
    vectors, dq, (indptr, terms, weights), (qp, qt, qw) = dataset(n, nq)
    dense = [vectors @ q for q in dq]
    sparse = [sparse_scores(indptr, terms, weights, qp, qt, qw, i) for i in range(nq)]
    fused = [rrf([[int(r) for r in top(d, PER_QUERY_K)], [int(r) for r in top(s, PER_QUERY_K)]])
             for d, s in zip(dense, sparse)]
    return dense, sparse, fused


def checked(kind, ids, dense, sparse, fused):
    """How many of the queries' answers are exact, as 'a / b'."""
    if kind == "dense":
        ok = [single_check(f, s, PER_QUERY_K) for f, s in zip(ids, dense)]
    elif kind == "sparse":
        ok = [single_check(f, s, PER_QUERY_K) for f, s in zip(ids, sparse)]
    else:
        ok = [fused_check(f, fz) for f, fz in zip(ids, fused)]
    return sum(ok), len(ok)


# --- the table -------------------------------------------------------------------------------

def verdict(ok):
    return "met" if ok else "MISSED"


def run(ctx):
    ctx.versions.setdefault("nimb", "this build")
    n = ctx.rows(N)
    nq = 10 if ctx.smoke else 30
    rounds = 2 if ctx.smoke else 10
    shape = f"{n:,} x {DIM} + sparse"
    table = Table(f"Several queries fused in one call, exact top-{K} ({n:,} documents; "
                  f"target: fused p50 <= {FUSED_TARGET:g} x (dense p50 + sparse p50), "
                  f"callback <= {CALLBACK_TARGET * 1e6:.0f} µs per list over RRF)",
                  ["call", "documents"],
                  [("p50", "ms", False), ("p99", "ms", False), ("exact answers", "", True),
                   ("RSS", "MB", False), ("RSS added", "MB", False)])
    table.notes.append(
        f"One collection: `{DENSE}` FP32 x {DIM}, flat IP, the suite's clustered unit rows; "
        f"`{SPARSE}` sparse FP32, {KEYS[0]}-{KEYS[1]} distinct keys per row drawn with "
        f"probability ~ 1 / rank from a vocabulary of {VOCAB:,}, weights uniform in "
        f"[0.05, 1) (queries from the same generators). Every sub-query with "
        "`HnswQueryParam(is_linear=True, radius=-1e30)`: a scan of every document. "
        f"{nq} queries, {rounds} timed rounds after an untimed one; one thread.")
    table.notes.append(
        f"Each sub-query of a fused call fetches {PER_QUERY_K} hits, so the single-column "
        f"rows ask for top-{PER_QUERY_K}. RrfReRanker: rank constant {RRF_K}, fused in the "
        "engine; CallbackReRanker: `lambda lists, fields, topn: "
        "RrfReRanker().rerank(lists, topn)`, the same fusion in Python. The single-column "
        "rows each run in a fresh process; the two fused rows share one, their calls "
        "alternating query by query so that their difference is not the machine's drift.")
    table.notes.append(
        "exact answers: queries whose ids match numpy's exact lists (dense: inner products "
        "in float32; sparse: sum over common keys of the weight products in float64; fused: "
        f"RRF with k = {RRF_K} over the two exact top-{PER_QUERY_K} lists, compared as the "
        "multiset of fused scores, so rows of equal fused score may trade places). RSS: the "
        "process after the queries (gc and malloc_trim first); RSS added: less the process "
        "before the store was opened.")
    key = f"{n:,}"
    path = ctx.fresh_dir("fusion", "nimb", n)
    try:
        built = call("store", path=path, n=n, nq=nq)
        table.notes.append(f"Store: written in {built['ingest_s']:.0f} s in batches of "
                           f"{BATCH:,}, {built['disk'] / 1e6:.0f} MB on disk.")
        results = {}
        for kinds in (["dense"], ["sparse"], ["rrf", "callback"]):
            try:
                results.update(call("queries", path=path, n=n, nq=nq, kinds=kinds,
                                    rounds=rounds))
            except Exception as e:
                for kind in kinds:
                    results[kind] = failure(e)
        small_path = ctx.fresh_dir("fusion", "nimb", SMALL_N)
        try:
            call("store", path=small_path, n=SMALL_N, nq=nq)
            small = call("queries", path=small_path, n=SMALL_N, nq=nq, kinds=["rrf", "callback"],
                         rounds=SMALL_ROUNDS if not ctx.smoke else rounds)
        except Exception as e:
            small = failure(e)
        finally:
            shutil.rmtree(small_path, ignore_errors=True)
    except Exception as e:
        table.add((ROWS["dense"], key), {"p50": failure(e)})
        return table
    finally:
        shutil.rmtree(path, ignore_errors=True)
    dense, sparse, fused = truths(n, nq)
    p50 = {}
    for kind, name in ROWS.items():
        r = results[kind]
        if isinstance(r, str):
            table.add((name, key), {"p50": r})
            continue
        lat = Summary.of(r["lat"])
        p50[kind] = lat.median
        good, total = checked(kind, r["ids"], dense, sparse, fused)
        table.add((name, key), {"p50": lat, "p99": lat.p99,
                                "exact answers": f"{good} / {total}",
                                "RSS": r["rss"], "RSS added": r["rss"] - r["base"]})
    if isinstance(small, str):
        table.add((ROWS["callback"] + " - RRF, per list", f"{SMALL_N:,}"), {"p50": small})
    else:
        for kind in ("rrf", "callback"):
            lat = Summary.of(small[kind]["lat"])
            table.add((ROWS[kind], f"{SMALL_N:,}"), {"p50": lat, "p99": lat.p99})
    if all(k in p50 for k in ROWS):
        ratio = p50["rrf"] / (p50["dense"] + p50["sparse"])
        table.notes.append(
            f"Target: fused p50 / (dense p50 + sparse p50) = {ratio:.2f} (<= {FUSED_TARGET:g}): "
            f"{verdict(ratio <= FUSED_TARGET)}.")
    if all(k in p50 for k in ROWS) and not isinstance(small, str):
        big = (p50["callback"] - p50["rrf"]) / 2
        per_list = (statistics.median(small["callback"]["lat"])
                    - statistics.median(small["rrf"]["lat"])) / 2
        paired = statistics.median(
            c - f for c, f in zip(small["callback"]["lat"], small["rrf"]["lat"])) / 2
        table.notes.append(
            f"Target: (callback p50 - RRF p50) / 2 = {per_list * 1e6:.0f} µs per list "
            f"(<= {CALLBACK_TARGET * 1e6:.0f}): {verdict(per_list <= CALLBACK_TARGET)}, taken "
            f"on the {SMALL_N:,}-document rows ({len(small['rrf']['lat']):,} calls each, the "
            f"same {PER_QUERY_K} hits per list, alternating; the median of the paired "
            f"differences / 2: {paired * 1e6:.0f} µs). At {n:,} documents the same figure is "
            f"{big * 1e6:.0f} µs, within the call-to-call spread of the sparse scan there.")
    return table


if __name__ == "__main__":
    if not run_worker(WORKERS):
        main(run)
