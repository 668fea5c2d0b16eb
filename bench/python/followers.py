"""Followers beside a writer: open time, catch_up() latency against the writer's write rate,
and query latency on a follower against the writer's own handle.

    python bench/python/followers.py --rows 100000 --dim 128 --out followers.json

The store: --rows x --dim of the suite's clustered data (field `n`, one FP32 vector column,
flat, inner product), written by insert_arrays and flushed.

- open: open_follower() in a fresh process, the files read once first (warm page cache):
  seconds and resident memory added, the median of --repeats.
- catch-up: a writer process upserts batches of --batch documents at a fixed rate for
  --seconds in durability mode "always" (a checkpoint every 100 writes) or "manual" (no
  checkpoint until the end) while a follower in this process calls catch_up() every
  --every seconds. Reported per rate: the median and slowest catch_up() of the calls that read
  new log records and of those that met a checkpoint and so loaded the new snapshot
  (Follower.loads), and how many records the calls applied.
- queries: exact top-10 (linear scan over the flat column) and, up to --hnsw-rows rows, an
  HNSW top-10 (ef 64) after create_index: the median latency of --queries queries on one
  thread, on the writer's own handle and on a follower in the same process.
"""

import argparse
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ONE_THREAD = {v: "1" for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}
os.environ.update(ONE_THREAD)

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BENCH_DIR)

from suite.timing import rss_bytes  # noqa: E402

VECTOR = "v"


def schema(nimb, dim):
    return nimb.CollectionSchema(
        "followers", fields=[nimb.FieldSchema("n", nimb.DataType.INT64)],
        vectors=[nimb.VectorSchema(VECTOR, nimb.DataType.VECTOR_FP32, dim,
                                   index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP))])


def build_store(path, rows, dim):
    import numpy as np
    import nimb_native as nimb
    from suite import data as datasets

    data = datasets.load(rows, dim)
    c = nimb.create_and_open(path, schema(nimb, dim), durability_mode="manual")
    step = 50_000
    for b in range(0, rows, step):
        status = c.insert_arrays([str(i) for i in range(b, min(rows, b + step))],
                                 {VECTOR: data.vectors[b:b + step]},
                                 {"n": np.arange(b, min(rows, b + step), dtype=np.int64)})
        if not status.ok():
            raise RuntimeError(status.message)
    c.flush()
    return data


def read_all(path):
    for root, _, files in os.walk(path):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                while f.read(1 << 20):
                    pass


# --- child processes ------------------------------------------------------------------------

def child_open(path):
    import nimb_native as nimb

    read_all(path)
    before = rss_bytes()
    t0 = time.perf_counter()
    f = nimb.open_follower(path)
    seconds = time.perf_counter() - t0
    return {"open_s": seconds, "rss_added": rss_bytes() - before, "count": f.count()}


def child_writer(path, dim, rate, batch, seconds, mode):
    """Upserts batch-sized writes at `rate` documents per second; prints the writes made."""
    import numpy as np
    import nimb_native as nimb

    rng = np.random.default_rng(7)
    c = nimb.open(path, durability_mode=mode)
    writes, t0 = 0, time.perf_counter()
    if rate <= 0:  # an idle writer: the follower's calls find nothing new
        time.sleep(seconds)
        return {"writes": 0, "achieved_docs_per_s": 0.0}
    interval = batch / rate
    while time.perf_counter() - t0 < seconds:
        # Ids no earlier run wrote: each write appends (replacing documents would make every
        # checkpoint rewrite the snapshot, which is another figure).
        ids = [f"{mode}-{rate:g}-{writes}-{k}" for k in range(batch)]
        vecs = rng.standard_normal((batch, dim), dtype=np.float32)
        status = c.upsert_arrays(ids, {VECTOR: vecs}, {"n": np.full(batch, writes, dtype=np.int64)})
        if not status.ok():
            raise RuntimeError(status.message)
        writes += 1
        wait = t0 + writes * interval - time.perf_counter()
        if wait > 0:
            time.sleep(wait)
    c.flush()
    return {"writes": writes, "achieved_docs_per_s": writes * batch / (time.perf_counter() - t0)}


def run_child(args):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "child", *map(str, args)],
                         capture_output=True, text=True, env={**os.environ, **ONE_THREAD})
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-2000:])
    return json.loads(out.stdout.strip().splitlines()[-1])


# --- measurements -------------------------------------------------------------------------

def measure_catch_up(nimb, path, dim, rate, mode, args):
    f = nimb.open_follower(path)
    writer = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "child", "writer",
         *map(str, (path, dim, rate, args.batch, args.seconds, mode))],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**os.environ, **ONE_THREAD})
    # A call that loaded a new snapshot (it met a checkpoint) or read the log's new records.
    tails, loads, applied = [], [], 0
    while writer.poll() is None:
        before = f.loads
        t0 = time.perf_counter()
        applied += f.catch_up()
        (loads if f.loads != before else tails).append(time.perf_counter() - t0)
        time.sleep(args.every)
    out, err = writer.communicate()
    if writer.returncode != 0:
        raise RuntimeError(err[-2000:])
    w = json.loads(out.strip().splitlines()[-1])
    t0 = time.perf_counter()
    applied += f.catch_up()
    final = time.perf_counter() - t0
    ms = lambda xs, f: round(1000 * f(xs), 3) if xs else None  # noqa: E731
    return {"rate": rate, "mode": mode, "achieved_docs_per_s": w["achieved_docs_per_s"],
            "writes": w["writes"], "tail_calls": len(tails),
            "tail_median_ms": ms(tails, statistics.median), "tail_max_ms": ms(tails, max),
            "load_calls": len(loads), "load_median_ms": ms(loads, statistics.median),
            "load_max_ms": ms(loads, max), "records_applied": applied,
            "final_ms": 1000 * final, "follower_count": f.count()}


def query_latencies(handles, queries, param, n):
    """Median latency per handle; each query runs on every handle in turn (the order rotating),
    so drift in the machine's speed falls on all of them alike."""
    import nimb_native as nimb

    times = [[] for _ in handles]
    for i, q in enumerate(queries[:n]):
        for k in range(len(handles)):
            j = (i + k) % len(handles)
            t0 = time.perf_counter()
            handles[j].query(nimb.Query(VECTOR, vector=q, param=param), topk=10)
            times[j].append(time.perf_counter() - t0)
    return [1000 * statistics.median(t) for t in times]


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "child":
        kind, rest = sys.argv[2], sys.argv[3:]
        if kind == "open":
            print(json.dumps(child_open(rest[0])))
        else:
            print(json.dumps(child_writer(rest[0], int(rest[1]), float(rest[2]), int(rest[3]),
                                          float(rest[4]), rest[5])))
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--rates", default="0,1000,10000",
                    help="writer docs/s, comma-separated; empty: no catch-up figures")
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--every", type=float, default=0.1)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--hnsw-rows", type=int, default=200_000,
                    help="largest store on which the HNSW route is built and measured")
    ap.add_argument("--out", default=None)
    args = ap.parse_args()

    import nimb_native as nimb

    work = tempfile.mkdtemp(prefix="nimb-followers-")
    path = os.path.join(work, "store")
    results = {"rows": args.rows, "dim": args.dim}
    try:
        t0 = time.perf_counter()
        data = build_store(path, args.rows, args.dim)
        print(f"store of {args.rows:,} x {args.dim} written in {time.perf_counter() - t0:.1f} s",
              flush=True)
        opens = [run_child(["open", path]) for _ in range(args.repeats)]
        results["open"] = {"open_s": statistics.median(o["open_s"] for o in opens),
                           "rss_added_mb": statistics.median(o["rss_added"] for o in opens) / 2**20}
        print(f"| follower open | {results['open']['open_s']:.3f} s | "
              f"+{results['open']['rss_added_mb']:.0f} MB RSS |", flush=True)

        results["catch_up"] = []
        for mode in ("always", "manual") if args.rates else ():
            for rate in (float(r) for r in args.rates.split(",")):
                r = measure_catch_up(nimb, path, args.dim, rate, mode, args)
                r["rate"] = rate
                results["catch_up"].append(r)
                print(f"| {mode} | {rate:,.0f} docs/s (achieved {r['achieved_docs_per_s']:,.0f}) | "
                      f"log reads: {r['tail_calls']}, median {r['tail_median_ms']} ms, max "
                      f"{r['tail_max_ms']} ms | loads: {r['load_calls']}, median "
                      f"{r['load_median_ms']} ms, max {r['load_max_ms']} ms | "
                      f"{r['records_applied']} records |", flush=True)
                gc.collect()

        writer = nimb.open(path)
        queries = [q.tolist() for q in data.queries]
        results["queries"] = {}
        routes = [("exact", None, nimb.HnswQueryParam(is_linear=True))]
        if args.rows <= args.hnsw_rows:
            routes.append(("hnsw_ef64", nimb.HnswIndexParam(metric_type=nimb.MetricType.IP, m=16,
                                                            ef_construction=100),
                           nimb.HnswQueryParam(ef=64)))
        for name, index, param in routes:
            if index is not None:
                writer.create_index(VECTOR, index)
            follower = nimb.open_follower(path)
            query_latencies((writer, follower), queries, param, 5)  # warm both
            w, f = query_latencies((writer, follower), queries * 4, param, args.queries)
            results["queries"][name] = {"writer_ms": w, "follower_ms": f}
            print(f"| query {name} | writer {w:.3f} ms | follower {f:.3f} ms |", flush=True)
            del follower
        results["rss_follower_process_mb"] = rss_bytes() / 2**20
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.out:
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
