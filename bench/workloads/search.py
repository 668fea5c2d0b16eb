"""Exact search: top-10 latency (median and 99th percentile, one thread on every side) and
throughput with two Python threads on every side, with and without a filter matching 10% of
the rows (two of twenty categories), at 100,000 x 128, 100,000 x 768 and 1,000,000 x 128.
Every row checks recall@10 against numpy's exact answer."""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

from suite.context import failure, ingested_store, main  # noqa: E402
from suite.peers.numpy_peer import exact_answer  # noqa: E402
from suite.report import Table  # noqa: E402
from suite.timing import Summary  # noqa: E402

K = 10
FILTER = ["c3", "c7"]  # 2 of 20 categories: 10% of the rows
SIDES = ["nimb", "numpy", "faiss", "lancedb", "chroma", "sqlite-vec"]
SHAPES = [(100_000, 128), (100_000, 768), (1_000_000, 128)]
# Stores whose ingest of a million rows does not fit the suite's time budget.
SKIP_AT_1M = {"chroma": "skipped at 1,000,000 rows: its ingest (graph build) exceeds the suite's time budget"}


def recall(found, truth):
    if not truth:
        return 1.0
    return len(set(found[:K]) & set(truth)) / len(truth)


def latencies(fn, queries, rounds):
    out = []
    for _ in range(rounds):
        for q in queries:
            t0 = time.perf_counter()
            fn(q)
            out.append(time.perf_counter() - t0)
    return out


def qps_two_threads(fn, queries, rounds):
    errors = []

    def worker():
        try:
            for _ in range(rounds):
                for q in queries:
                    fn(q)
        except Exception as e:  # reported as the row's failure
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(2)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return 2 * rounds * len(queries) / (time.perf_counter() - t0)


def prepare(ctx, side, data):
    peer, version = ctx.probe(side)
    if peer is None:
        return None, version
    if peer.persistent:
        peer.open(ingested_store(ctx, side, peer, data.n, data.dim))
    else:
        peer.load(data)
    return peer, version


def run(ctx):
    table = Table("Exact search, top-10 inner product", ["side", "rows x dim"],
                  [("p50", "ms", False), ("p99", "ms", False), ("p50, 10% filter", "ms", False),
                   ("QPS, 2 threads", "", True), ("2 threads / 1", "x", True),
                   ("recall@10", "", True), ("recall@10, filter", "", True)],
                  headline="p50")
    table.notes.append("Latency rows run one thread on every side (OMP_NUM_THREADS=1, "
                       "OPENBLAS_NUM_THREADS=1, faiss.omp_set_num_threads(1), "
                       "LANCE_CPU_THREADS=1 set before import); the throughput column runs two "
                       "Python threads on every side.")
    table.notes.append("numpy gets a precomputed boolean mask and faiss a precomputed bitmap "
                       "for the filter; nimb, LanceDB, Chroma and sqlite-vec evaluate it "
                       "themselves.")
    rounds = 1 if ctx.smoke else 3
    shapes = [(1000, 128)] if ctx.smoke else SHAPES
    for n, dim in shapes:
        data = ctx.dataset(n, dim)
        mask = np.isin(data.category, [int(c[1:]) for c in FILTER])
        truth = [exact_answer(data.vectors, q, K) for q in data.queries]
        truth_f = [exact_answer(data.vectors, q, K, mask) for q in data.queries]
        for side in SIDES:
            if side not in ctx.peers:
                continue
            key = (side, f"{data.n:,} x {dim}")
            if data.n >= 1_000_000 and side in SKIP_AT_1M:
                table.add(key, {"p50": SKIP_AT_1M[side]})
                continue
            try:
                peer, version = prepare(ctx, side, data)
                if peer is None:
                    table.add(key, {"p50": version})
                    continue
                plain = lambda q: peer.search(q, K)  # noqa: E731
                filtered = lambda q: peer.search(q, K, FILTER)  # noqa: E731
                r = min(recall(plain(q), t) for q, t in zip(data.queries, truth))
                rf = min(recall(filtered(q), t) for q, t in zip(data.queries, truth_f))
                lat = latencies(plain, data.queries, rounds)
                lat_f = latencies(filtered, data.queries, rounds)
                qps1 = len(lat) / sum(lat)
                qps2 = qps_two_threads(plain, data.queries, rounds)
                table.add(key, {"p50": Summary.of(lat), "p99": Summary.of(lat).p99,
                                "p50, 10% filter": Summary.of(lat_f), "QPS, 2 threads": qps2,
                                "2 threads / 1": qps2 / qps1, "recall@10": r,
                                "recall@10, filter": rf})
                if peer.persistent:
                    peer.close()
            except Exception as e:
                table.add(key, {"p50": failure(e)})
    return table


if __name__ == "__main__":
    main(run)
