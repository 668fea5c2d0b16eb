"""Sharded collections on a local Ray cluster against one local collection: ingest, exact and
graph query latency (single and batched), recall and resident memory.

    python bench/python/sharded.py --rows 1000000 --dim 128 --shards 1,2,4 --out sharded.json

Data: --rows x --dim of the suite's clustered vectors (ids "0".."n-1", an int64 field `n`),
written with insert_arrays in batches of --batch rows. For the local collection and for each
shard count:
- ingest: rows/s from the first batch to the return of the last, flush excluded;
- exact top-10 (linear scan): the median latency of --queries single queries, and the time
  per query when all of them go as one batch (query_batch: one call per shard);
- graph top-10 (HNSW, m 16, ef_construction 100, queried at ef 64 with oversample 1), on the
  first --graph-rows rows (when that is all of them, on the measured collection itself):
  latency and recall@10 against numpy's exact answer;
- with several shards, the graph queries again at each --oversample factor (per-shard top
  k x factor): latency and recall;
- memory: resident memory the local collections added to this process, or that of the shard
  actors' processes.
The Ray cluster runs on 127.0.0.1 with the machine's cores; actors take no CPU reservation.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BENCH_DIR)

from suite.timing import rss_bytes  # noqa: E402

VECTOR = "v"


def schema(nimb, dim):
    return nimb.CollectionSchema(
        "sharded", fields=[nimb.FieldSchema("n", nimb.DataType.INT64)],
        vectors=[nimb.VectorSchema(VECTOR, nimb.DataType.VECTOR_FP32, dim,
                                   index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP))])


def rss_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def ingest(target, vectors, batch):
    import numpy as np

    t0 = time.perf_counter()
    for b in range(0, len(vectors), batch):
        rows = np.arange(b, min(len(vectors), b + batch))
        status = target.insert_arrays([str(i) for i in rows], {VECTOR: vectors[rows]},
                                      {"n": rows.astype(np.int64)})
        if not status.ok():
            raise RuntimeError(status.message)
    return len(vectors) / (time.perf_counter() - t0)


def latencies(target, nimb, queries, param, sharded):
    single = []
    for q in queries:
        t0 = time.perf_counter()
        target.query(nimb.Query(VECTOR, vector=q, param=param), topk=10)
        single.append(time.perf_counter() - t0)
    calls = [dict(queries=nimb.Query(VECTOR, vector=q, param=param), topk=10) for q in queries]
    t0 = time.perf_counter()
    if sharded:
        answers = target.query_batch(calls)
    else:
        answers = [target.query(**c) for c in calls]
    batched = (time.perf_counter() - t0) / len(calls)
    return 1000 * statistics.median(single), 1000 * batched, answers


def recall(answers, truth):
    hits = sum(len({d.id for d in a} & {str(i) for i in t}) for a, t in zip(answers, truth))
    return hits / (10 * len(truth))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--shards", default="1,2,4")
    ap.add_argument("--batch", type=int, default=50_000)
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--graph-rows", type=int, default=100_000)
    ap.add_argument("--oversample", type=float, nargs="*", default=[2.0],
                    help="per-shard oversampling factors of the graph route also measured")
    ap.add_argument("--out", default=None)
    args = ap.parse_args()

    import numpy as np
    import ray

    import nimb_native as nimb
    import nimb_ray
    from suite import data as datasets

    data = datasets.load(args.rows, args.dim, nq=args.queries)
    vectors, queries = data.vectors, [q.tolist() for q in data.queries]
    truth = np.argsort(-(data.queries @ vectors.T), axis=1)[:, :10]
    gv = vectors[:args.graph_rows]
    gtruth = np.argsort(-(data.queries @ gv.T), axis=1)[:, :10]
    exact = nimb.HnswQueryParam(is_linear=True)
    graph_index = nimb.HnswIndexParam(metric_type=nimb.MetricType.IP, m=16, ef_construction=100)
    graph = nimb.HnswQueryParam(ef=64)

    ray.init(_node_ip_address="127.0.0.1", include_dashboard=False, logging_level="ERROR",
             log_to_driver=False)
    work = tempfile.mkdtemp(prefix="nimb-sharded-")
    rows = []
    baseline = rss_bytes()  # the data and the exact answers
    try:
        for shards in [0] + [int(s) for s in args.shards.split(",")]:
            name = "local" if shards == 0 else f"{shards} shard{'s' * (shards > 1)}"
            path = os.path.join(work, name.replace(" ", "-"))
            gpath = path + "-graph"
            same = args.graph_rows >= args.rows  # the graph is built on the measured collection
            if shards == 0:
                target = nimb.create_and_open(path, schema(nimb, args.dim), durability_mode="manual")
                gtarget = target if same else nimb.create_and_open(
                    gpath, schema(nimb, args.dim), durability_mode="manual")
            else:
                target = nimb_ray.ShardedCollection.create(path, schema(nimb, args.dim), shards,
                                                           durability_mode="manual", timeout=3600)
                gtarget = target if same else nimb_ray.ShardedCollection.create(
                    gpath, schema(nimb, args.dim), shards, durability_mode="manual", timeout=3600)
            rate = ingest(target, vectors, args.batch)
            target.flush()
            e_single, e_batched, answers = latencies(target, nimb, queries, exact, shards > 0)
            e_recall = recall(answers, truth)
            if not same:
                ingest(gtarget, gv, args.batch)
            t0 = time.perf_counter()
            gtarget.create_index(VECTOR, graph_index)
            build_s = time.perf_counter() - t0
            g_single, g_batched, answers = latencies(gtarget, nimb, queries, graph, shards > 0)
            g_recall = recall(answers, gtruth)
            over = {}
            if shards > 1:
                for factor in args.oversample:
                    gtarget.oversample = factor
                    single, batched, answers = latencies(gtarget, nimb, queries, graph, True)
                    over[str(factor)] = {"single_ms": single, "batched_ms_per_query": batched,
                                         "recall": recall(answers, gtruth)}
                gtarget.oversample = 1.0
            if shards == 0:
                rss = rss_bytes() - baseline
            else:
                actors = target._actors + ([] if same else gtarget._actors)
                pids = ray.get([a.pid.remote() for a in actors])
                rss = sum(rss_of(p) for p in pids)
            row = {"config": name, "shards": shards, "ingest_rows_per_s": rate,
                   "exact_single_ms": e_single, "exact_batched_ms_per_query": e_batched,
                   "exact_recall": e_recall, "graph_build_s": build_s,
                   "graph_single_ms": g_single, "graph_batched_ms_per_query": g_batched,
                   "graph_recall": g_recall, "graph_oversample": over, "rss_mb": rss / 2**20}
            rows.append(row)
            print(f"| {name} | {rate:,.0f} rows/s | exact {e_single:.2f} ms, batched "
                  f"{e_batched:.2f} ms/q, recall {e_recall:.3f} | graph build {build_s:.1f} s, "
                  f"{g_single:.2f} ms, batched {g_batched:.2f} ms/q, recall {g_recall:.3f} | "
                  f"RSS {rss / 2**20:,.0f} MB | oversample "
                  + ", ".join(f"{k}: {v['single_ms']:.2f} ms, recall {v['recall']:.3f}"
                              for k, v in over.items()), flush=True)
            if shards:
                target.close()
                if not same:
                    gtarget.close()
            del target, gtarget
    finally:
        ray.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"rows": args.rows, "dim": args.dim, "graph_rows": args.graph_rows,
                       "results": rows}, f, indent=1)


if __name__ == "__main__":
    main()
