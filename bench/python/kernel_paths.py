"""Query speed on the AVX2 and the AVX-512 kernel paths, which give the same answers: the
graph walk (default HnswIndexParam, m 50, ef 10) and the DiskANN route (R 32, build list 200,
64-byte codes, list_size 10 and 40) over the approximate-search workload's 100,000 x 128
mixture, top 10 by inner product, one query per Python call. Each path runs in fresh
processes (the kernel choice is made once per process; NIMB_AVX512 turns AVX-512 on), the two
alternating over --rounds rounds; the answers of both paths are compared id for id.

    python bench/python/kernel_paths.py [--n 100000] [--rounds 3]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
K = 10
QUERIES = 1000


def dataset(n):
    from suite import data

    return data.load(n, 128, nq=QUERIES, centres=1000)


def build(root, n):
    import nimb_native as nimb

    d = dataset(n)
    ids = [str(i) for i in range(n)]
    out = {}
    for name, param in (("hnsw", nimb.HnswIndexParam(metric_type=nimb.MetricType.IP)),
                        ("diskann", nimb.DiskAnnIndexParam(metric_type=nimb.MetricType.IP, max_degree=32,
                                                           list_size=200, pq_chunk_num=64))):
        s = nimb.CollectionSchema("k", vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 128)])
        c = nimb.create_and_open(os.path.join(root, name), s, durability_mode="manual")
        c.insert_arrays(ids, {"v": np.ascontiguousarray(d.vectors, dtype=np.float32)})
        t0 = time.perf_counter()
        c.create_index("v", param)
        out[name] = time.perf_counter() - t0
        c.flush()
        del c
    return out


def worker(root, n):
    import nimb_native as nimb

    d = dataset(n)
    qs = [q.tolist() for q in d.queries]
    out = {}
    for name, param in (("hnsw ef 10", nimb.HnswQueryParam(ef=10)),
                        ("diskann list 10", nimb.DiskAnnQueryParam(list_size=10)),
                        ("diskann list 40", nimb.DiskAnnQueryParam(list_size=40))):
        c = nimb.open(os.path.join(root, name.split()[0]))
        answers = [[doc.id for doc in c.query(nimb.Query("v", vector=q, param=param), topk=K)] for q in qs]
        t0 = time.perf_counter()
        for q in qs:
            c.query(nimb.Query("v", vector=q, param=param), topk=K)
        out[name] = {"qps": len(qs) / (time.perf_counter() - t0), "answers": answers}
        del c
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--worker", default="")
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, args.n)))
        return
    root = tempfile.mkdtemp(prefix="nimb-kernels-")
    try:
        print("build s:", {k: round(v, 1) for k, v in build(root, args.n).items()}, flush=True)
        runs = {"AVX2": [], "AVX-512": []}
        for _ in range(args.rounds):
            for path in runs:
                env = dict(os.environ)
                env.pop("NIMB_AVX512", None)
                if path == "AVX-512":
                    env["NIMB_AVX512"] = "1"
                res = subprocess.run([sys.executable, __file__, "--worker", root, "--n", str(args.n)],
                                     env=env, capture_output=True, text=True, check=True)
                runs[path].append(json.loads(res.stdout))
        first = runs["AVX2"][0]
        truth = dataset(args.n)
        print("| route | AVX2 QPS (median) | AVX-512 QPS (median) | ratio | same answers |")
        print("|---|---:|---:|---:|---|")
        for name in first:
            a = float(np.median([r[name]["qps"] for r in runs["AVX2"]]))
            b = float(np.median([r[name]["qps"] for r in runs["AVX-512"]]))
            same = all(r[name]["answers"] == first[name]["answers"] for p in runs.values() for r in p)
            print(f"| {name} | {a:,.0f} | {b:,.0f} | {b / a:.2f} | {'yes' if same else 'NO'} |")
        del truth
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
