"""What a built vector index costs a collection: for clustered unit vectors of 128 dimensions,
the same collection without an index, with the default HnswIndexParam() and with an IVF index.
Per collection: the build (time, peak and final resident memory), schema.json's size, a fresh
open plus the first query (time, resident memory, recall@10 against numpy), flush() with no
change, add_column with a constant backfill and drop_column, and 10,000 single-document upserts
in the default durability mode.

Every step runs in a fresh process of its own (this script with --worker), so the memory
reported is that step's alone. `--n 100000` (default: 100,000 and 1,000,000) picks the sizes."""

import os

ONE_THREAD = {v: "1" for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}
for _var, _value in ONE_THREAD.items():
    os.environ.setdefault(_var, _value)

import json  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

from suite import data as datasets  # noqa: E402
from suite.context import Context, call_worker, failure, run_worker  # noqa: E402
from suite.peers.numpy_peer import exact_answer  # noqa: E402
from suite.report import Table, to_markdown  # noqa: E402
from suite.timing import dir_bytes, malloc_trim, peak_rss_bytes, reset_peak_rss, rss_bytes  # noqa: E402

DIM, K, QUERIES = 128, 10, 30
KINDS = ["none", "hnsw", "ivf"]
BATCH = 10_000
UPSERTS = 10_000


def index_param(nimb, kind):
    if kind == "hnsw":
        return nimb.HnswIndexParam()
    if kind == "ivf":
        return nimb.IVFIndexParam(n_list=256)
    return None


def query_param(nimb, kind):
    if kind == "none":
        return nimb.HnswQueryParam(is_linear=True)
    if kind == "ivf":
        return nimb.IVFQueryParam(nprobe=16)
    return None


# --- workers: each runs in a fresh process and returns a dict --------------------------------

def build_worker(path, n, index):
    kind = index
    import nimb_native as nimb

    data = datasets.load(n, DIM, nq=QUERIES)
    schema = nimb.CollectionSchema(
        "bench", fields=[nimb.FieldSchema("cat", nimb.DataType.STRING)],
        vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, DIM,
                                   index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP))])
    c = nimb.create_and_open(path, schema, durability_mode="interval", checkpoint_interval=10**9)
    cats = data.category_names()
    for start in range(0, n, BATCH):
        end = min(n, start + BATCH)
        c.insert([nimb.Doc(str(i), fields={"cat": cats[i]}, vectors={"v": data.vectors[i]})
                  for i in range(start, end)])
    c.flush()
    del data, cats
    malloc_trim()
    rss_before = rss_bytes()
    reset_peak_rss()
    t0 = time.perf_counter()
    if kind != "none":
        c.create_index("v", index_param(nimb, kind))
    seconds = time.perf_counter() - t0
    peak = peak_rss_bytes()
    malloc_trim()
    stats = c.stats
    return {"build_s": seconds, "rss_before": rss_before, "peak": peak, "rss_after": rss_bytes(),
            "edges": stats.hnsw_graph_edge_count,
            "schema_bytes": os.path.getsize(os.path.join(path, "schema.json")),
            "dir_bytes": dir_bytes(path)}


def open_worker(path, index, queries):
    kind = index
    import nimb_native as nimb

    before = rss_bytes()
    t0 = time.perf_counter()
    c = nimb.open(path)
    opened = time.perf_counter() - t0
    q = np.asarray(queries, dtype=np.float32)
    t0 = time.perf_counter()
    first = c.query(nimb.Query("v", vector=q[0], param=query_param(nimb, kind)), topk=K)
    first_s = time.perf_counter() - t0
    rss = rss_bytes()
    ids = [[h.id for h in first]]
    lat = []
    for row in q[1:]:
        t0 = time.perf_counter()
        hits = c.query(nimb.Query("v", vector=row, param=query_param(nimb, kind)), topk=K)
        lat.append(time.perf_counter() - t0)
        ids.append([h.id for h in hits])
    flushes = []
    for _ in range(5):
        t0 = time.perf_counter()
        c.flush()
        flushes.append(time.perf_counter() - t0)
    return {"open_s": opened, "first_s": first_s, "rss_base": before, "rss": rss,
            "query_p50_s": statistics.median(lat), "flush_s": statistics.median(flushes),
            "ids": ids}


def columns_worker(path):
    import nimb_native as nimb

    c = nimb.open(path)
    t0 = time.perf_counter()
    c.add_column(nimb.FieldSchema("extra", nimb.DataType.INT64), "3")
    add_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    c.drop_column("extra")
    drop_s = time.perf_counter() - t0
    return {"add_s": add_s, "drop_s": drop_s}


def upserts_worker(path, n, count=UPSERTS):
    import nimb_native as nimb

    data = datasets.load(n, DIM, nq=QUERIES)
    c = nimb.open(path)  # the default durability mode
    rows = data.vectors[:count]
    t0 = time.perf_counter()
    for i in range(count):
        c.upsert([nimb.Doc(f"u{i}", fields={"cat": "c0"}, vectors={"v": rows[i % len(rows)]})])
    return {"upserts_s": time.perf_counter() - t0}


WORKERS = {"build": build_worker, "open": open_worker, "columns": columns_worker,
           "upserts": upserts_worker}


# --- the run ------------------------------------------------------------------------------

def measure(ctx, n, kind, data, truth):
    path = ctx.fresh_dir("index_state", n, kind)
    out = call_worker(__file__, "build", {}, path=path, n=n, index=kind)
    out.update(call_worker(__file__, "open", {}, path=path, index=kind,
                           queries=data.queries.tolist()))
    found = out.pop("ids")
    out["recall"] = float(np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth)]))
    out.update(call_worker(__file__, "columns", {}, path=path))
    out.update(call_worker(__file__, "upserts", {}, path=path, n=n,
                           count=1000 if ctx.smoke else UPSERTS))
    return out


def run(ctx, sizes=(100_000, 1_000_000)):
    table = Table("Index state: build, open, flush, column changes and upserts (128-d)",
                  ["index", "rows"],
                  [("build", "s", False), ("peak RSS in build", "MB", False),
                   ("RSS after build", "MB", False), ("schema.json", "MB", False),
                   ("open", "s", False), ("first query", "ms", False),
                   ("RSS added by open + query", "MB", False), ("recall@10", "", True),
                   ("flush, no change", "ms", False), ("add_column", "s", False),
                   ("drop_column", "s", False), ("10,000 upserts (1,000 in smoke runs)", "s", False),
                   ("query p50", "ms", False)])
    table.notes.append("HNSW: HnswIndexParam() (m 50, ef_construction 500); IVF: n_list 256, "
                       "nprobe 16; none: a flat column scanned whole. Each step in a fresh process.")
    for n in sorted({ctx.rows(n) for n in sizes}):
        data = datasets.load(n, DIM, nq=QUERIES)
        truth = [[str(i) for i in exact_answer(data.vectors, q, K)] for q in data.queries]
        for kind in KINDS:
            key = (kind, f"{n:,}")
            try:
                r = measure(ctx, n, kind, data, truth)
            except Exception as e:  # a failing step is a table entry, not a crash
                table.add(key, {"build": failure(e)})
                continue
            print(json.dumps({"kind": kind, "n": n, **r}), file=sys.stderr)
            table.add(key, {"build": r["build_s"], "peak RSS in build": r["peak"],
                            "RSS after build": r["rss_after"], "schema.json": r["schema_bytes"],
                            "open": r["open_s"], "first query": r["first_s"],
                            "RSS added by open + query": r["rss"] - r["rss_base"],
                            "recall@10": r["recall"],
                            "flush, no change": r["flush_s"], "add_column": r["add_s"],
                            "drop_column": r["drop_s"],
                            "10,000 upserts (1,000 in smoke runs)": r["upserts_s"],
                            "query p50": r["query_p50_s"]})
    return table


if __name__ == "__main__":
    if not run_worker(WORKERS):
        sizes = [100_000, 1_000_000]
        if "--n" in sys.argv:
            sizes = [int(sys.argv[sys.argv.index("--n") + 1])]
        ctx = Context(smoke="--smoke" in sys.argv)
        try:
            print(to_markdown(run(ctx, sizes)))
        finally:
            ctx.cleanup()
