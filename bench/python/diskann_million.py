"""DiskANN at 1,000,000 x 128: the build (with its logged phases), the file, resident memory
split into anonymous and file-backed pages while serving, recall@10 and queries per second as
list_size grows, and a cold start (the index file evicted from the page cache with
posix_fadvise DONTNEED, the collection opened again, the first queries timed one by one).

The rows are unit vectors from a mixture of clusters (unit centres, a spread of `--spread`
times 1/sqrt(dim) per component, then normalised), scored by inner product. The approximate-
search workload's mixture has spread 1: clusters as wide as their separation, where the exact
first pass of the graph build can skip no group and compares every pair (see
docs/diskann.md); at 0.5 the clusters are half as wide and most groups are skipped. With as
many clusters as the build has groups (sqrt(n): 1,000 at 1,000,000) the k-means grouping
merges some clusters into wide groups that no bound excludes, so the default is 100 clusters
(about ten groups each).

    python bench/python/diskann_million.py [--n 1000000] [--centres 100] [--out FILE.json]
    python bench/python/diskann_million.py --peers-only --out FILE.json   # hnswlib, faiss IVFPQ
"""

import argparse
import gc
import json
import logging
import os
import shutil
import sys
import tempfile
import time

import numpy as np

K = 10
R, BUILD_LIST, PQ_BYTES = 32, 200, 64
LIST_SIZES = (10, 20, 40, 80, 160)
COLD_QUERIES = 100


def memory():
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(("RssAnon:", "RssFile:", "VmHWM:")):
                key, kb = line.split()[:2]
                out[key.rstrip(":")] = int(kb) * 1024
    return out


def mixture(n, nq, dim, centres, spread, seed=31):
    rng = np.random.default_rng(seed)
    means = rng.standard_normal((centres, dim), dtype=np.float32)
    means /= np.linalg.norm(means, axis=1, keepdims=True)
    spread = np.float32(spread / np.sqrt(dim))

    def draw(m):
        x = means[rng.integers(0, centres, m)]
        x += spread * rng.standard_normal((m, dim), dtype=np.float32)
        x /= np.linalg.norm(x, axis=1, keepdims=True)
        return x

    return draw(n), draw(nq)


def exact_top(x, q):
    out = np.empty((len(q), K), dtype=np.int64)
    for s in range(0, len(q), 100):
        scores = q[s:s + 100] @ x.T
        part = np.argpartition(-scores, K, axis=1)[:, :K]
        order = np.take_along_axis(scores, part, 1).argsort(axis=1)[:, ::-1]
        out[s:s + 100] = np.take_along_axis(part, order, 1)
    return out


def peer_sweeps(x, queries, truth, threads):
    """hnswlib (M 16, ef_construction 200) and faiss IVFPQ (sqrt(n) lists, 64-byte codes) on the
    same rows: build time (on `threads` threads), then one-thread queries over an effort sweep."""
    out = {}
    try:
        import hnswlib

        index = hnswlib.Index(space="ip", dim=x.shape[1])
        t0 = time.perf_counter()
        index.init_index(max_elements=len(x), ef_construction=200, M=16)
        index.add_items(x, np.arange(len(x)), num_threads=threads)
        build_s = time.perf_counter() - t0
        index.set_num_threads(1)
        rows = []
        for ef in (10, 20, 40, 80, 160):
            index.set_ef(ef)
            labels = [index.knn_query(q, k=K)[0][0] for q in queries]
            recall = float(np.mean([len(set(l.tolist()) & set(t.tolist())) for l, t in zip(labels, truth)])) / K
            t1 = time.perf_counter()
            for q in queries:
                index.knn_query(q, k=K)
            rows.append({"ef": ef, "recall": recall, "qps": len(queries) / (time.perf_counter() - t1)})
            print(f"  hnswlib ef {ef}: recall {recall:.3f}, {rows[-1]['qps']:,.0f} QPS", file=sys.stderr, flush=True)
        out["hnswlib"] = {"build_s": build_s, "threads": threads, "sweep": rows}
        del index
    except ImportError as e:
        out["hnswlib"] = str(e)
    try:
        import faiss

        faiss.omp_set_num_threads(threads)
        nlist = int(round(np.sqrt(len(x))))
        index = faiss.IndexIVFPQ(faiss.IndexFlatIP(x.shape[1]), x.shape[1], nlist, PQ_BYTES, 8,
                                 faiss.METRIC_INNER_PRODUCT)
        t0 = time.perf_counter()
        index.train(x[np.random.default_rng(1).choice(len(x), min(len(x), 256 * nlist), replace=False)])
        index.add(x)
        build_s = time.perf_counter() - t0
        faiss.omp_set_num_threads(1)
        rows = []
        for nprobe in (1, 4, 16, 64):
            index.nprobe = nprobe
            labels = [index.search(q[None, :], K)[1][0] for q in queries]
            recall = float(np.mean([len(set(l.tolist()) & set(t.tolist())) for l, t in zip(labels, truth)])) / K
            t1 = time.perf_counter()
            for q in queries:
                index.search(q[None, :], K)
            rows.append({"nprobe": nprobe, "recall": recall, "qps": len(queries) / (time.perf_counter() - t1)})
            print(f"  faiss nprobe {nprobe}: recall {recall:.3f}, {rows[-1]['qps']:,.0f} QPS", file=sys.stderr, flush=True)
        out["faiss IVFPQ"] = {"build_s": build_s, "threads": threads, "sweep": rows}
    except ImportError as e:
        out["faiss IVFPQ"] = str(e)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--centres", type=int, default=100)
    ap.add_argument("--nq", type=int, default=1000)
    ap.add_argument("--spread", type=float, default=0.5,
                    help="cluster spread per component, times 1/sqrt(dim); the workload's mixture uses 1")
    ap.add_argument("--out", default="")
    ap.add_argument("--peers-only", action="store_true",
                    help="run hnswlib and faiss IVFPQ only, adding their figures to --out if it exists")
    args = ap.parse_args()
    import nimb_native as nimb

    stamps = []

    class Phases(logging.Handler):
        def emit(self, record):
            stamps.append((time.perf_counter(), record.getMessage()))
            print(f"  [{time.strftime('%H:%M:%S')}] {record.getMessage()}", file=sys.stderr, flush=True)

    log = logging.getLogger("nimb")
    log.setLevel(logging.DEBUG)
    log.addHandler(Phases())

    x, queries = mixture(args.n, args.nq, 128, args.centres, args.spread)
    truth = exact_top(x, queries)
    if args.peers_only:
        result = {}
        if args.out and os.path.exists(args.out):
            with open(args.out) as f:
                result = json.load(f)
        result["peers"] = peer_sweeps(x, queries, truth, os.cpu_count() or 1)
        text = json.dumps(result, indent=1)
        if args.out:
            with open(args.out, "w") as f:
                f.write(text + "\n")
        print(json.dumps(result["peers"], indent=1))
        return
    path = tempfile.mkdtemp(prefix="nimb-diskann-")
    result = {"n": args.n, "centres": args.centres, "spread": args.spread, "R": R, "build_list": BUILD_LIST, "pq_bytes": PQ_BYTES}
    try:
        schema = nimb.CollectionSchema("dk", vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 128)])
        col = nimb.create_and_open(os.path.join(path, "c"), schema, durability_mode="interval")
        ids = [str(i) for i in range(args.n)]
        for s in range(0, args.n, 100_000):
            col.insert_arrays(ids[s:s + 100_000], {"v": x[s:s + 100_000]})
        col.flush()
        del ids
        gc.collect()
        result["before_build"] = memory()
        t0 = time.perf_counter()
        col.create_index("v", nimb.DiskAnnIndexParam(metric_type=nimb.MetricType.IP, max_degree=R,
                                                     list_size=BUILD_LIST, pq_chunk_num=PQ_BYTES))
        result["build_s"] = time.perf_counter() - t0
        result["build_log"] = [(round(t - t0, 2), m) for t, m in stamps if t >= t0]
        result["peak_rss"] = memory()["VmHWM"]
        index_file = os.path.join(path, "c", "index", "v.diskann")
        result["file_bytes"] = os.path.getsize(index_file)
        del x
        gc.collect()
        sweep = []
        for ls in LIST_SIZES:
            qp = nimb.DiskAnnQueryParam(list_size=ls)
            hits = [len({int(d.id) for d in col.query(nimb.Query("v", vector=q, param=qp), topk=K)} & set(t.tolist()))
                    for q, t in zip(queries, truth)]
            lat = []
            t1 = time.perf_counter()
            for q in queries:
                t2 = time.perf_counter()
                col.query(nimb.Query("v", vector=q, param=qp), topk=K)
                lat.append(time.perf_counter() - t2)
            qps = len(queries) / (time.perf_counter() - t1)
            sweep.append({"list_size": ls, "recall": float(np.mean(hits)) / K, "qps": qps,
                          "p50_ms": float(np.median(lat)) * 1e3, "p99_ms": float(np.percentile(lat, 99)) * 1e3})
            print(f"  list_size {ls}: recall {sweep[-1]['recall']:.3f}, {qps:,.0f} QPS", file=sys.stderr, flush=True)
        result["sweep"] = sweep
        result["serving"] = memory()
        # Cold start: no handle left, the file evicted, the collection opened again.
        good = [p for p in sweep if p["recall"] >= 0.9] or sweep
        ls = good[0]["list_size"]
        del col
        gc.collect()
        fd = os.open(index_file, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
        t0 = time.perf_counter()
        col = nimb.open(os.path.join(path, "c"))
        open_s = time.perf_counter() - t0
        qp = nimb.DiskAnnQueryParam(list_size=ls)
        lat = []
        for q in queries[:COLD_QUERIES]:
            t2 = time.perf_counter()
            col.query(nimb.Query("v", vector=q, param=qp), topk=K)
            lat.append(time.perf_counter() - t2)
        result["cold"] = {"list_size": ls, "open_s": open_s, "first_ms": lat[0] * 1e3,
                          "p50_ms": float(np.median(lat)) * 1e3, "memory": memory()}
    finally:
        shutil.rmtree(path, ignore_errors=True)
    text = json.dumps(result, indent=1)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
