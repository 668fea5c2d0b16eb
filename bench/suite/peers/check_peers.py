"""Quick check of the persistent peers on a small random set: ingest, close, reopen, point
reads, and recall@10 of plain and category-filtered search against numpy's exact answer,
single-threaded and from two threads at once.

Run from the repository root:  python -m bench.suite.peers.check_peers"""

import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from .base import Batch
from .chroma_peer import ChromaPeer
from .lancedb_peer import LanceDbPeer
from .sqlite_vec_peer import SqliteVecPeer

N, DIM, CATS, BATCH, NQ, K = 2000, 32, 20, 500, 20, 10


def unit(x):
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def make_data(rng):
    vectors = unit(rng.standard_normal((N, DIM)))
    category = rng.integers(0, CATS, N)
    rank = rng.integers(0, 1_000_000, N, dtype=np.int64)
    queries = unit(rng.standard_normal((NQ, DIM)))
    filters = [[f"c{a}", f"c{b}"] for a, b in
               (rng.choice(CATS, 2, replace=False) for _ in range(NQ))]
    return vectors, category, rank, queries, filters


def exact(vectors, category, q, cats):
    scores = vectors @ q
    if cats:
        allowed = np.isin(category, [int(c[1:]) for c in cats])
        scores = np.where(allowed, scores, -np.inf)
    return np.argsort(-scores, kind="stable")[:K]


def recall(got, want):
    return len(set(got) & set(int(i) for i in want)) / len(want)


def check(peer, data, root):
    vectors, category, rank, queries, filters = data
    path = f"{root}/{peer.name}"
    t0 = time.perf_counter()
    peer.create(path, DIM)
    for lo in range(0, N, BATCH):
        hi = min(lo + BATCH, N)
        peer.insert(Batch(ids=[str(i) for i in range(lo, hi)], vectors=vectors[lo:hi],
                          category=[f"c{c}" for c in category[lo:hi]], rank=rank[lo:hi],
                          title=[f"item {i}" for i in range(lo, hi)]))
    peer.finish()
    peer.close()
    ingest = time.perf_counter() - t0

    t0 = time.perf_counter()
    peer.open(path)
    opened = time.perf_counter() - t0

    row = peer.get("7")
    assert row is not None and row["category"] == f"c{category[7]}", row
    assert int(row["rank"]) == int(rank[7]), row
    assert peer.get(str(N + 5)) is None
    rows = peer.fetch(["3", "1999", "x", str(N + 5)])
    assert set(rows) == {"3", "1999"}, rows

    out = {}
    for label, cats_of in (("plain", lambda i: None), ("filter", lambda i: filters[i])):
        got = []
        t0 = time.perf_counter()
        for i, q in enumerate(queries):
            got.append(peer.search(q, K, cats_of(i)))
        ms = (time.perf_counter() - t0) / NQ * 1e3
        want = [exact(vectors, category, q, cats_of(i)) for i, q in enumerate(queries)]
        out[label] = (np.mean([recall(g, w) for g, w in zip(got, want)]), ms)
        if label == "filter":
            for i, g in enumerate(got):
                assert all(f"c{category[j]}" in filters[i] for j in g), (i, g)

    # Two threads querying at once must give the same answers as one.
    one = [peer.search(q, K, filters[i]) for i, q in enumerate(queries)]
    with ThreadPoolExecutor(2) as pool:
        two = list(pool.map(lambda i: peer.search(queries[i], K, filters[i]), range(NQ)))
    threads_ok = one == two
    peer.close()
    return ingest, opened, out, threads_ok


def main():
    data = make_data(np.random.default_rng(7))
    failed = False
    print(f"{N} vectors x {DIM} dims, {CATS} categories, batches of {BATCH}, "
          f"{NQ} queries, recall@{K}")
    for peer in (LanceDbPeer(), ChromaPeer(), SqliteVecPeer()):
        try:
            version = peer.version()
        except ImportError as e:
            print(f"{peer.name:11s} missing: {e}")
            failed = True
            continue
        with tempfile.TemporaryDirectory() as root:
            try:
                ingest, opened, out, threads_ok = check(peer, data, root)
            except Exception as e:  # report and go on with the other peers
                print(f"{peer.name:11s} {version}: FAILED {type(e).__name__}: {e}")
                failed = True
                continue
        (rp, msp), (rf, msf) = out["plain"], out["filter"]
        print(f"{peer.name:11s} {version:22s} ingest {ingest:6.2f}s  open {opened*1e3:7.1f}ms  "
              f"recall {rp:.3f} ({msp:6.2f} ms/q)  filtered recall {rf:.3f} "
              f"({msf:6.2f} ms/q)  two threads {'ok' if threads_ok else 'DIFFER'}")
        failed |= not threads_ok
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
