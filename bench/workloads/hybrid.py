"""Hybrid search: a dense vector query and a full-text query fused by reciprocal rank, on
100,000 documents with a 128-d vector and a short generated text; nimb (RrfReRanker over a
dense and an Fts sub-query) beside LanceDB's hybrid search with its RRF reranker, one thread
per side. nimb's answers are checked against RRF over numpy's exact dense list and a
pure-Python BM25 list."""

import os

# One thread per side: set before numpy, nimb or LanceDB load.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "LANCE_CPU_THREADS",
             "RAYON_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

from suite import data as datasets  # noqa: E402
from suite.context import failure, main  # noqa: E402
from suite.report import Table  # noqa: E402
from suite.timing import Summary  # noqa: E402
from workloads import fts, fusion  # noqa: E402

N, DIM, K = 100_000, 128, 10
PER_QUERY_K = 2 * max(K, 10)  # what nimb fetches per sub-query of a fused call
BATCH = 5_000
ROUNDS = 5


def dataset(n, nq):
    """The suite's clustered unit rows and queries, fts's generated texts, and per query the
    text query of fts's OR kind (two mid-frequency words)."""
    dense = datasets.load(n, DIM, nq=nq)
    texts = fts.documents(n)
    return dense.vectors, dense.queries, texts, fts.queries(texts, nq)["OR"]


def nimb_side(path, x, texts):
    import nimb_native as nimb

    schema = nimb.CollectionSchema(
        "hybrid", fields=[nimb.FieldSchema("t", nimb.DataType.STRING)],
        vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, DIM,
                                   index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP))])
    col = nimb.create_and_open(path, schema, durability_mode="interval")
    t0 = time.perf_counter()
    for s in range(0, len(texts), BATCH):
        e = min(len(texts), s + BATCH)
        status = col.insert([nimb.Doc(str(i), fields={"t": texts[i]}, vectors={"v": x[i]})
                             for i in range(s, e)])
        if not status.ok():
            raise RuntimeError(status.message)
    col.flush()
    col.create_index("t", nimb.FtsIndexParam())
    build = time.perf_counter() - t0
    # A scan of every row that keeps every score, as LanceDB's unindexed vector search does.
    param = nimb.HnswQueryParam(is_linear=True, radius=-1e30)
    rrf = nimb.RrfReRanker(rank_constant=fusion.RRF_K)

    def search(q, terms):
        subs = [nimb.Query("v", vector=q, param=param),
                nimb.Query("t", fts=nimb.Fts(match_string=" ".join(terms)))]
        return [int(d.id) for d in col.query(subs, topk=K, reranker=rrf, output_fields=[])]

    return build, search


def lancedb_side(path, x, texts):
    import lancedb
    import pyarrow as pa
    from lancedb.rerankers import RRFReranker

    db = lancedb.connect(path)
    t0 = time.perf_counter()
    table = db.create_table("docs", pa.table({
        "id": pa.array(np.arange(len(texts), dtype=np.int64)),
        "vector": pa.FixedSizeListArray.from_arrays(pa.array(x.ravel()), DIM),
        "t": pa.array(texts)}))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # Plain lowercased words, as nimb's standard tokenizer indexes them.
        table.create_fts_index("t", use_tantivy=False, stem=False, remove_stop_words=False,
                               ascii_folding=False)
    build = time.perf_counter() - t0
    reranker = RRFReranker()  # rank constant 60, as nimb's

    def search(q, terms):
        hits = (table.search(query_type="hybrid", vector_column_name="vector").vector(q)
                .text(" ".join(terms)).distance_type("dot").rerank(reranker).limit(K).to_arrow())
        return hits.column("id").to_pylist()

    return build, search


def exact_fused(x, dq, texts, terms):
    """Per query, {row: fused score}: RRF over numpy's exact top-PER_QUERY_K by inner product
    and the pure-Python BM25 top-PER_QUERY_K of the OR query."""
    reference = fts.Reference(texts)
    out = []
    for q, words in zip(dq, terms):
        dense = [int(r) for r in fusion.top(x @ q, PER_QUERY_K)]
        text = [int(i) for _, i in reference.top(words, False, k=PER_QUERY_K)]
        out.append(fusion.rrf([dense, text]))
    return out


def p95(values):
    return Summary.of([fts.p95(values)])


def run(ctx):
    from importlib import metadata

    ctx.versions.setdefault("nimb", "this build")
    if not ctx.smoke:
        try:
            ctx.versions.setdefault("lancedb", metadata.version("lancedb"))
        except metadata.PackageNotFoundError:
            pass  # its row says why it failed
    n = ctx.rows(N)
    nq = 20 if ctx.smoke else 100
    rounds = 1 if ctx.smoke else ROUNDS
    table = Table(f"Hybrid search: dense + full text fused by RRF ({n:,} documents, top-{K})",
                  ["side"], [("p50", "ms", False), ("p95", "ms", False), ("build", "s", False),
                             ("top 10 = exact RRF", "", True), ("recall@10", "fraction", True)],
                  headline="p50")
    x, dq, texts, terms = dataset(n, nq)
    truth = exact_fused(x, dq, texts, terms)
    want = [sorted(f, key=lambda r: (-f[r], r))[:K] for f in truth]
    sides = {"nimb": nimb_side, "lancedb": lancedb_side}
    for side, make in sides.items():
        if ctx.smoke and side != "nimb":
            continue
        try:
            build, search = make(ctx.fresh_dir("hybrid", side), x, texts)
            found = [search(q, words) for q, words in zip(dq, terms)]  # untimed: answers, warm-up
            lat = []
            for _ in range(rounds):
                for q, words in zip(dq, terms):
                    t0 = time.perf_counter()
                    search(q, words)
                    lat.append(time.perf_counter() - t0)
            exact = sum(fusion.fused_check(f, t) for f, t in zip(found, truth))
            recall = np.mean([len(set(f) & set(w)) / K for f, w in zip(found, want)])
            table.add((side,), {"p50": Summary.of(lat), "p95": p95(lat),
                                "build": Summary.of([build]),
                                "top 10 = exact RRF": f"{exact} / {nq}",
                                "recall@10": float(recall)})
        except Exception as e:
            table.add((side,), {"p50": failure(e)})
    table.notes.append(
        f"Documents: `v` FP32 x {DIM}, the suite's clustered unit rows; `t`, 5-15 words drawn "
        "~ 1/rank from 20,000 generated words (the full-text workload's texts). Each query: "
        "its dense vector and two mid-frequency words (the full-text workload's OR query). "
        f"{nq} queries, {rounds} timed rounds after an untimed one; one thread per side.")
    table.notes.append(
        "nimb: `query([Query('v', vector=q, param=HnswQueryParam(is_linear=True, "
        "radius=-1e30)), Query('t', fts=Fts(match_string=words))], topk=10, "
        f"reranker=RrfReRanker(), output_fields=[])`, a flat scan and a BM25 index, each "
        f"sub-query fetching {PER_QUERY_K} hits. LanceDB: `search(query_type='hybrid')"
        ".vector(q).text(words).distance_type('dot').rerank(RRFReranker()).limit(10)`, its "
        "vector side unindexed (an exact scan) and its native full-text index without stemming "
        "or stop words, rank constant 60 on both sides. Build: insert, flush and full-text "
        "index (nimb); table creation and full-text index (LanceDB).")
    table.notes.append(
        f"top 10 = exact RRF: queries whose answer has the scores of RRF (k = 60) over numpy's "
        f"exact top-{PER_QUERY_K} by inner product and a pure-Python BM25 top-{PER_QUERY_K} "
        "(rows of equal fused score may trade places); recall@10: the mean share of that "
        "top 10 found. LanceDB weighs BM25 its own way and decides itself how many hits each "
        "side fetches, so its lists differ; it is not held to the check.")
    return table


if __name__ == "__main__":
    main(run)
