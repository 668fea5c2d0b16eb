"""One exact top-10 query at a time over n x 128 clustered unit vectors: nimb's linear pass
(`is_linear=True`, split over the worker pool above 2^21 floats) beside numpy's `X @ q` plus
`argpartition` and faiss `IndexFlatIP`, both with their default threads; p50 of 50 queries,
one query per Python call, and the process's peak resident memory.

    python bench/python/exact_query.py 100000
    python bench/python/exact_query.py 1000000
"""

import os
import resource
import shutil
import sys
import tempfile
import time

import numpy as np

import nimb_native as nimb


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    d = 128
    rng = np.random.default_rng(1)
    centres = rng.standard_normal((64, d)).astype(np.float32)
    x = centres[rng.integers(0, 64, n)] + 0.3 * rng.standard_normal((n, d)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    root = tempfile.mkdtemp()
    s = nimb.CollectionSchema("e", vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, d)])
    c = nimb.create_and_open(os.path.join(root, "c"), s, durability_mode="manual")
    for i in range(0, n, 100_000):
        c.insert_arrays([str(j) for j in range(i, min(n, i + 100_000))], {"v": x[i:i + 100_000]})
    queries = x[rng.integers(0, n, 50)] + 0.01

    def p50_ms(f):
        ts = []
        for q in queries:
            t0 = time.perf_counter()
            f(q)
            ts.append(time.perf_counter() - t0)
        return float(np.median(ts)) * 1e3

    qp = nimb.HnswQueryParam(is_linear=True, radius=-1e30)
    print(f"rows {n:,} x {d}")
    print(f"nimb   p50 {p50_ms(lambda q: c.query(nimb.Query('v', vector=q), topk=10)):.3f} ms "
          f"(with a query parameter: {p50_ms(lambda q: c.query(nimb.Query('v', vector=q, param=qp), topk=10)):.3f} ms)")
    print(f"numpy  p50 {p50_ms(lambda q: np.argpartition(-(x @ q), 10)[:10]):.3f} ms")
    try:
        import faiss

        index = faiss.IndexFlatIP(d)
        index.add(x)
        print(f"faiss  p50 {p50_ms(lambda q: index.search(q[None, :], 10)):.3f} ms")
    except ImportError:
        print("faiss  not installed")
    print(f"peak resident memory {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024} MB")
    shutil.rmtree(root)


if __name__ == "__main__":
    main()
