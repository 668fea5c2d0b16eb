"""The "choosing an index" table: 100,000 x 128 clustered unit vectors (1,000 centres), inner
product, one configuration per fresh process (the documents written by another process first): build
time, the resident memory the build adds at its peak and after it (beyond the opened
collection), the collection's size on disk, and recall@10 against numpy with
p50 latency (one thread, one query per call, each kind's default query parameters) without a
filter and with filters admitting 1% and 10% of the documents (no inverted index).

    python bench/python/choosing_an_index.py [--n 100000] [--queries 200] [--only flat,hnsw16]
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

SCRIPT = os.path.abspath(__file__)
sys.path.insert(0, os.path.dirname(os.path.dirname(SCRIPT)))

from suite.timing import rss_bytes  # noqa: E402
CONFIGS = ["flat", "hnsw16", "hnsw50", "ivf", "vamana", "diskann"]


def data(n, nq, dim=128):
    import numpy as np

    rng = np.random.default_rng(2029)
    centres = rng.standard_normal((1000, dim)).astype(np.float32)
    x = centres[rng.integers(0, 1000, n)] + 0.35 * rng.standard_normal((n, dim)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    q = x[rng.integers(0, n, nq)] + 0.05 * rng.standard_normal((nq, dim)).astype(np.float32)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    tags = np.where(np.arange(n) % 100 == 7, "p1", np.where(np.arange(n) % 10 == 3, "p10", "rest"))
    return x, q, tags


def params(nimb, config):
    ip = nimb.MetricType.IP
    return {
        "flat": ("flat (exact)", nimb.FlatIndexParam(metric_type=ip), None),
        "hnsw16": ("graph, m=16", nimb.HnswIndexParam(metric_type=ip, m=16), nimb.HnswQueryParam()),
        "hnsw50": ("graph, default (m=50)", nimb.HnswIndexParam(metric_type=ip), nimb.HnswQueryParam()),
        "ivf": ("IVF, 316 lists", nimb.IVFIndexParam(metric_type=ip, n_list=316), nimb.IVFQueryParam()),
        "vamana": ("Vamana, default", nimb.VamanaIndexParam(metric_type=ip), nimb.VamanaQueryParam()),
        "diskann": ("DiskANN, degree 32, list 200, 64 PQ chunks",
                    nimb.DiskAnnIndexParam(metric_type=ip, max_degree=32, list_size=200, pq_chunk_num=64),
                    nimb.DiskAnnQueryParam()),
    }[config]


def rss_mb():
    return rss_bytes() / 2**20


def dir_mb(path):
    total = 0
    for root, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total / 2**20


def ingest(n, path):
    import nimb_native as nimb

    x, _, tags = data(n, 1)
    s = nimb.CollectionSchema("c", fields=[nimb.FieldSchema("tag", nimb.DataType.STRING)],
                              vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, x.shape[1])])
    c = nimb.create_and_open(path, s, durability_mode="interval")
    for b in range(0, n, 100_000):
        c.insert_arrays([str(i) for i in range(b, min(n, b + 100_000))], {"v": x[b:b + 100_000]},
                        {"tag": tags[b:b + 100_000].tolist()})
    c.flush()


def worker(config, n, nq, path):
    import warnings

    import numpy as np

    import nimb_native as nimb

    x, qs, tags = data(n, nq)
    name, param, qparam = params(nimb, config)
    # The collection was written by another process: this one's peak is the open plus the build.
    before_open = rss_mb()
    c = nimb.open(path)
    base = rss_mb()
    open_mb = base - before_open
    t0 = time.perf_counter()
    c.create_index("v", param)
    build_s = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    c.flush()
    out = {"name": name, "build_s": build_s, "open_mb": open_mb, "peak_mb": peak - base,
           "after_mb": rss_mb() - base, "disk_mb": dir_mb(path)}
    for label, flt in (("none", None), ("1%", "tag = 'p1'"), ("10%", "tag = 'p10'")):
        mask = np.ones(n, bool) if flt is None else tags == flt.split("'")[1]
        idx = np.flatnonzero(mask)
        # The answers first, so that numpy's pass over the rows does not leave the caches cold
        # for the timed queries.
        truths = [set(idx[np.argsort(-(x[idx] @ q), kind="stable")[:10]].tolist()) for q in qs]
        recall, lat = [], []
        for q, truth in zip(qs, truths):
            query = nimb.Query("v", vector=q) if qparam is None else nimb.Query("v", vector=q, param=qparam)
            t0 = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)
                got = c.query(query, topk=10, filter=flt) if flt else c.query(query, topk=10)
            lat.append(time.perf_counter() - t0)
            recall.append(len(truth & {int(d.id) for d in got}) / 10)
        out[label] = (float(np.mean(recall)), float(np.median(lat)) * 1e3)
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--only", default=",".join(CONFIGS))
    ap.add_argument("--worker", default=None)
    ap.add_argument("--path", default=None)
    ap.add_argument("--ingest", action="store_true")
    args = ap.parse_args()
    if args.ingest:
        ingest(args.n, args.path)
        return
    if args.worker:
        worker(args.worker, args.n, args.queries, args.path)
        return
    print("| index | build | memory added: peak in build / after | on disk | recall@10 / p50, no filter | 1% filter | 10% filter |")
    print("|---|---:|---:|---:|---|---|---|")
    for config in args.only.split(","):
        root = tempfile.mkdtemp()
        try:
            env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
            subprocess.run([sys.executable, SCRIPT, "--ingest", "--n", str(args.n), "--path",
                            os.path.join(root, "c")], check=True, env=env)
            r = subprocess.run([sys.executable, SCRIPT, "--worker", config, "--n", str(args.n),
                                "--queries", str(args.queries), "--path", os.path.join(root, "c")],
                               capture_output=True, text=True, env=env)
            if r.returncode != 0:
                print(f"| {config} | failed: {r.stderr.strip().splitlines()[-1:]} |")
                continue
            o = json.loads(r.stdout.strip().splitlines()[-1])
            cells = [f"{o[k][0]:.3f} / {o[k][1]:.2f} ms" for k in ("none", "1%", "10%")]
            print(f"| {o['name']} | {o['build_s']:.1f} s | {max(o['peak_mb'], 0):.0f} / {max(o['after_mb'], 0):.0f} MB | "
                  f"{o['disk_mb']:.0f} MB | " + " | ".join(cells) + " |", flush=True)
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
