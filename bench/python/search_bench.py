"""Exact top-10 inner-product search from Python, side by side in one process: nimb
(Collection.query over a flat column), numpy (X @ q then argpartition, float32) and faiss
IndexFlatIP. Latency rows pin every side to one thread; the throughput row runs two Python
threads on every side. Every row checks recall@10 against numpy's exact answer.

    python bench/python/search_bench.py [--sizes 100000x128,1000000x128,100000x768]
"""

import os

# Pin BLAS and OpenMP to one thread before numpy or faiss load.
os.environ["OMP_NUM_THREADS"] = "1"
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"

import argparse
import gc
import shutil
import statistics
import tempfile
import threading
import time

import numpy as np

import nimb_native as nimb

try:
    import faiss

    faiss.omp_set_num_threads(1)
except ImportError:  # reported as a missing peer
    faiss = None

K = 10
CATEGORIES = 10  # a filter on one category matches 10% of the documents


def build_collection(path, x, cats):
    dim = x.shape[1]
    schema = nimb.CollectionSchema(
        "bench",
        fields=[nimb.FieldSchema("cat", nimb.DataType.INT64)],
        vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, dim,
                                   index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP))],
    )
    c = nimb.create_and_open(path, schema, durability_mode="manual")
    batch = 10_000
    for start in range(0, len(x), batch):
        docs = [nimb.Doc(str(i), vectors={"v": x[i]}, fields={"cat": int(cats[i])})
                for i in range(start, min(start + batch, len(x)))]
        status = c.insert(docs)
        assert status.ok(), status.message
    return c


def exact_topk(x, q, mask=None):
    scores = x @ q
    if mask is not None:
        scores = np.where(mask, scores, -np.inf)
    idx = np.argpartition(-scores, K)[:K]
    return idx[np.argsort(-scores[idx], kind="stable")]


def recall(found, truth):
    return len(set(found) & set(truth)) / K


def time_each(fn, queries, rounds):
    times = []
    for _ in range(rounds):
        for q in queries:
            t0 = time.perf_counter()
            fn(q)
            times.append(time.perf_counter() - t0)
    return times


def two_thread_qps(fn, queries, rounds):
    def run():
        for _ in range(rounds):
            for q in queries:
                fn(q)

    threads = [threading.Thread(target=run) for _ in range(2)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return 2 * rounds * len(queries) / (time.perf_counter() - t0)


def bench_size(n, dim, nq, rounds, workdir, rng):
    x = rng.standard_normal((n, dim), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    cats = rng.integers(0, CATEGORIES, n)
    mask = cats == 3
    queries = rng.standard_normal((nq, dim), dtype=np.float32)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)

    path = os.path.join(workdir, f"c{n}x{dim}")
    t0 = time.perf_counter()
    col = build_collection(path, x, cats)
    load_s = time.perf_counter() - t0

    sides = {}

    def nimb_search(q, flt=None):
        hits = col.query(nimb.Query("v", vector=q), topk=K, filter=flt)
        return [int(d.id) for d in hits]

    sides["nimb"] = (nimb_search, lambda q: nimb_search(q, "cat = 3"))
    sides["numpy"] = (lambda q: exact_topk(x, q), lambda q: exact_topk(x, q, mask))
    if faiss is not None:
        index = faiss.IndexFlatIP(dim)
        index.add(x)
        bitmap = np.packbits(mask, bitorder="little")
        selector = faiss.IDSelectorBitmap(n, faiss.swig_ptr(bitmap))
        params = faiss.SearchParameters(sel=selector)

        def faiss_search(q, filtered=False):
            _, idx = index.search(q[None, :], K, params=params if filtered else None)
            return idx[0]

        sides["faiss"] = (faiss_search, lambda q: faiss_search(q, True))

    truth = [exact_topk(x, q) for q in queries]
    truth_f = [exact_topk(x, q, mask) for q in queries]
    rows = []
    for name, (plain, filtered) in sides.items():
        r_plain = min(recall(plain(q), t) for q, t in zip(queries, truth))
        r_filt = min(recall(filtered(q), t) for q, t in zip(queries, truth_f))
        lat = time_each(plain, queries, rounds)
        lat_f = time_each(filtered, queries, rounds)
        qps1 = len(lat) / sum(lat)
        qps2 = two_thread_qps(plain, queries, rounds)
        rows.append(dict(side=name, p50=statistics.median(lat) * 1e3,
                         p99=float(np.percentile(lat, 99)) * 1e3,
                         p50f=statistics.median(lat_f) * 1e3, qps1=qps1, qps2=qps2,
                         recall=r_plain, recall_f=r_filt))
    del col
    gc.collect()
    shutil.rmtree(path, ignore_errors=True)
    return rows, load_s


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", default="100000x128,1000000x128,100000x768")
    parser.add_argument("--queries", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    rng = np.random.default_rng(2026)
    workdir = tempfile.mkdtemp(prefix="nimb-search-", dir=args.dir)
    print(f"cores={os.cpu_count()} numpy={np.__version__} "
          f"faiss={faiss.__version__ if faiss else 'not installed'} nimb={nimb.hello()}")
    try:
        for size in args.sizes.split(","):
            n, dim = (int(v) for v in size.split("x"))
            rows, load_s = bench_size(n, dim, args.queries, args.rounds, workdir, rng)
            base = {r["side"]: r for r in rows}
            print(f"\n{n:,} x {dim} (nimb load {load_s:.1f} s), top-{K} inner product")
            print("| side | p50 ms | p99 ms | p50 ms, 10% filter | QPS 1 thread | QPS 2 threads | "
                  "2T/1T | nimb p50 / side p50 | recall@10 (filtered) |")
            print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
            for r in rows:
                ratio = base["nimb"]["p50"] / r["p50"]
                print(f"| {r['side']} | {r['p50']:.2f} | {r['p99']:.2f} | {r['p50f']:.2f} | "
                      f"{r['qps1']:.0f} | {r['qps2']:.0f} | {r['qps2'] / r['qps1']:.2f} | "
                      f"{ratio:.2f} | {r['recall']:.2f} ({r['recall_f']:.2f}) |")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
