"""Bulk ingestion: n x 128 clustered float32 vectors with two scalar fields (an int and a
short string), interval durability, each side in a fresh process:

- nimb insert_arrays, in batches of 100,000 rows read in place from numpy;
- nimb insert of prebuilt Doc lists (building the Doc objects is not timed), batches of 10,000;
- LanceDB table.add of the same columns as a pyarrow table, when lancedb is installed.

Reports documents per second (end to end, including the final flush or close) and the peak
resident memory of the process during the ingestion beside its resident memory before.

    python bench/python/bulk_ingest.py [--n 100000] [--sides nimb_arrays,nimb_docs,lancedb]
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
DIM = 128


def data(n):
    import numpy as np

    rng = np.random.default_rng(30)
    centres = rng.standard_normal((256, DIM)).astype(np.float32)
    x = centres[rng.integers(0, 256, n)] + 0.3 * rng.standard_normal((n, DIM)).astype(np.float32)
    ids = [str(i) for i in range(n)]
    k = rng.integers(0, 1000, n)
    tag = np.array([f"t{i % 97}" for i in range(n)], dtype=object)
    return ids, x, k, tag


def rss_mb():
    return rss_bytes() / 2**20


def worker(side, n, path):
    import numpy as np

    ids, x, k, tag = data(n)
    before = rss_mb()
    if side.startswith("nimb"):
        import nimb_native as nimb

        schema = nimb.CollectionSchema(
            "bulk", fields=[nimb.FieldSchema("k", nimb.DataType.INT64), nimb.FieldSchema("tag", nimb.DataType.STRING)],
            vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, DIM)])
        c = nimb.create_and_open(path, schema, durability_mode="interval")
        if side == "nimb_arrays":
            t0 = time.perf_counter()
            for b in range(0, n, 100_000):
                e = min(n, b + 100_000)
                s = c.insert_arrays(ids[b:e], {"v": x[b:e]}, {"k": k[b:e], "tag": tag[b:e]})
                assert s.ok(), s.message
            c.flush()
            secs = time.perf_counter() - t0
        else:
            batches = []
            for b in range(0, n, 10_000):
                e = min(n, b + 10_000)
                batches.append([nimb.Doc(ids[i], vectors={"v": x[i]}, fields={"k": int(k[i]), "tag": tag[i]})
                                for i in range(b, e)])
            before = rss_mb()
            t0 = time.perf_counter()
            for batch in batches:
                s = c.insert(batch)
                assert s.ok(), s.message
            c.flush()
            secs = time.perf_counter() - t0
        assert c.count() == n
    else:
        import lancedb
        import pyarrow as pa

        vec = pa.FixedSizeListArray.from_arrays(pa.array(x.reshape(-1)), DIM)
        db = lancedb.connect(path)
        t0 = time.perf_counter()
        table = None
        for b in range(0, n, 100_000):
            e = min(n, b + 100_000)
            batch = pa.table({"id": pa.array(ids[b:e]), "v": vec[b:e], "k": pa.array(k[b:e]),
                              "tag": pa.array(tag[b:e].tolist())})
            if table is None:
                table = db.create_table("bulk", batch)
            else:
                table.add(batch)
        secs = time.perf_counter() - t0
        assert table.count_rows() == n
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"side": side, "n": n, "seconds": secs, "docs_per_s": n / secs,
                      "rss_before_mb": before, "peak_rss_mb": peak}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--sides", default="nimb_arrays,nimb_docs,lancedb")
    ap.add_argument("--worker", default=None)
    ap.add_argument("--path", default=None)
    args = ap.parse_args()
    if args.worker:
        worker(args.worker, args.n, args.path)
        return
    print(f"| side | documents | seconds | documents/s | RSS before | peak RSS |")
    print("|---|---:|---:|---:|---:|---:|")
    for side in args.sides.split(","):
        root = tempfile.mkdtemp()
        try:
            out = subprocess.run([sys.executable, SCRIPT, "--worker", side, "--n", str(args.n),
                                  "--path", os.path.join(root, "c")], capture_output=True, text=True)
            if out.returncode != 0:
                print(f"| {side} | failed: {out.stderr.strip().splitlines()[-1] if out.stderr else out.returncode} |")
                continue
            r = json.loads(out.stdout.strip().splitlines()[-1])
            print(f"| {side} | {r['n']:,} | {r['seconds']:.2f} | {r['docs_per_s']:,.0f} | "
                  f"{r['rss_before_mb']:.0f} MB | {r['peak_rss_mb']:.0f} MB |")
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
