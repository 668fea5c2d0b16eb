"""Documents written after an index build: 100,000 x 128 clustered unit vectors, a default
graph index (and an IVF index) built, then 1,000 and 20,000 more documents inserted from the
same distribution: recall@10 over all documents against numpy, and p50 latency, one query per
call, before and after each insert.

    python bench/python/fresh_writes.py [--n 100000] [--queries 200]
"""

import argparse
import os
import shutil
import tempfile
import time
import warnings

import numpy as np

import nimb_native as nimb

SEED = 2028
K = 10


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=200)
    args = ap.parse_args()
    rng = np.random.default_rng(SEED)
    dim, extra = 128, 21_000
    centres = rng.standard_normal((1000, dim)).astype(np.float32)
    total = args.n + extra
    x = centres[rng.integers(0, 1000, total)] + 0.35 * rng.standard_normal((total, dim)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    qs = x[rng.integers(0, total, args.queries)] + 0.05 * rng.standard_normal((args.queries, dim)).astype(np.float32)
    qs /= np.linalg.norm(qs, axis=1, keepdims=True)
    root = tempfile.mkdtemp()
    print("| index | documents | of which after the build | recall@10 | p50 ms |")
    print("|---|---:|---:|---:|---:|")
    for kind, param, qparam in [
            ("graph (default)", nimb.HnswIndexParam(metric_type=nimb.MetricType.IP), nimb.HnswQueryParam()),
            ("IVF, 316 lists", nimb.IVFIndexParam(metric_type=nimb.MetricType.IP, n_list=316),
             nimb.IVFQueryParam())]:
        s = nimb.CollectionSchema("w", vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, dim)])
        c = nimb.create_and_open(os.path.join(root, kind.split()[0]), s, durability_mode="manual")

        def add(lo, hi):
            for i in range(lo, hi, 10_000):
                c.insert([nimb.Doc(str(j), vectors={"v": x[j].tolist()}) for j in range(i, min(hi, i + 10_000))])

        add(0, args.n)
        c.create_index("v", param)
        held = args.n
        for after in (0, 1_000, 20_000):
            add(held, args.n + after)
            held = args.n + after
            xs = x[:held]
            recall, lat = [], []
            # The answers first, so that numpy's pass does not leave the caches cold.
            truths = [set(np.argsort(-(xs @ q), kind="stable")[:K].tolist()) for q in qs]
            for q, truth in zip(qs, truths):
                t0 = time.perf_counter()
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", UserWarning)
                    got = c.query(nimb.Query("v", vector=q.tolist(), param=qparam), topk=K)
                lat.append(time.perf_counter() - t0)
                recall.append(len(truth & {int(d.id) for d in got}) / K)
            print(f"| {kind} | {held:,} | {after:,} | {np.mean(recall):.3f} | {np.median(lat) * 1e3:.2f} |")
        del c
    shutil.rmtree(root)


if __name__ == "__main__":
    main()
