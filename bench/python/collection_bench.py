"""Writes and point reads through the Python handle: 100,000 documents of a 128-dimensional
vector and three scalar fields inserted from numpy in batches of 1,000 (default
checkpoint_interval, so automatic checkpoints count), in each durability mode; then the
open time of the collection after a flush, random get() calls and fetch() of 1,000 ids.

    python bench/python/collection_bench.py [--docs 100000] [--dim 128] [--dir /tmp/x]
"""

import argparse
import gc
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

import nimb_native as nimb


def schema(dim):
    return nimb.CollectionSchema(
        "bench",
        fields=[
            nimb.FieldSchema("category", nimb.DataType.STRING),
            nimb.FieldSchema("rank", nimb.DataType.INT64),
            nimb.FieldSchema("title", nimb.DataType.STRING),
        ],
        vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, dim)],
    )


def make_batches(n, dim, batch, seed=3):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, dim), dtype=np.float32)
    cats = [f"cat{i % 20}" for i in range(n)]
    for start in range(0, n, batch):
        yield [
            nimb.Doc(str(i), vectors={"v": vectors[i]},
                     fields={"category": cats[i], "rank": i, "title": f"document {i}"})
            for i in range(start, min(start + batch, n))
        ]


def dir_size(path):
    return sum(os.path.getsize(os.path.join(root, f)) for root, _, files in os.walk(path) for f in files)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--batch", type=int, default=1000)
    parser.add_argument("--dir", default=None, help="parent directory for the collections")
    args = parser.parse_args()
    base = tempfile.mkdtemp(prefix="nimb-bench-", dir=args.dir)
    try:
        print(f"{args.docs} docs x {args.dim} dims, batches of {args.batch}, cores={os.cpu_count()}")
        print("| durability mode | docs/s (incl. Doc construction) | docs/s (insert only) | disk MB |")
        print("|---|---:|---:|---:|")
        for mode in ["always", "interval", "manual"]:
            path = os.path.join(base, mode)
            c = nimb.create_and_open(path, schema(args.dim), durability_mode=mode)
            insert_time = 0.0
            start = time.perf_counter()
            for docs in make_batches(args.docs, args.dim, args.batch):
                t0 = time.perf_counter()
                status = c.insert(docs)
                insert_time += time.perf_counter() - t0
                assert status.ok(), status.message
            total = time.perf_counter() - start
            c.flush()
            print(f"| {mode} | {args.docs / total:,.0f} | {args.docs / insert_time:,.0f} | "
                  f"{dir_size(path) / 1e6:.1f} |")
            del c
            gc.collect()

        path = os.path.join(base, "interval")
        opens = []
        for _ in range(3):
            t0 = time.perf_counter()
            c = nimb.open(path, reload=True)
            opens.append(time.perf_counter() - t0)
            assert c.count() == args.docs
            del c
            gc.collect()
        c = nimb.open(path)
        print(f"\nopen after flush: median {statistics.median(opens) * 1e3:.0f} ms "
              f"(min {min(opens) * 1e3:.0f}, max {max(opens) * 1e3:.0f})")

        rng = np.random.default_rng(5)
        ids = [str(i) for i in rng.integers(0, args.docs, 10_000)]
        get = c.get
        runs = []
        for _ in range(5):
            t0 = time.perf_counter()
            for i in ids:
                get(i)
            runs.append(time.perf_counter() - t0)
        print(f"get: {len(ids) / statistics.median(runs):,.0f} calls/s (median of 5 x 10,000)")

        batch_ids = [str(i) for i in rng.integers(0, args.docs, 1000)]
        runs = []
        for _ in range(9):
            t0 = time.perf_counter()
            c.fetch(batch_ids)
            runs.append(time.perf_counter() - t0)
        print(f"fetch of 1,000 ids: median {statistics.median(runs) * 1e3:.2f} ms")
        runs = []
        for _ in range(9):
            t0 = time.perf_counter()
            c.fetch(batch_ids, output_fields=["rank"], include_vector=False)
            runs.append(time.perf_counter() - t0)
        print(f"fetch of 1,000 ids without vectors: median {statistics.median(runs) * 1e3:.2f} ms")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
