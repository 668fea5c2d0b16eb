"""Point reads: get() calls per second (10,000 random ids) and fetch() of 1,000 random ids,
on the store of 100,000 x 128 written by the ingest workload."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

from suite.context import failure, ingested_store, main  # noqa: E402
from suite.report import Table  # noqa: E402
from suite.timing import Summary  # noqa: E402

SIDES = ["nimb", "lancedb", "chroma", "sqlite-vec"]


def run(ctx):
    table = Table("Point reads (100,000 x 128)", ["side", "rows x dim"],
                  [("get/s", "", True), ("fetch 1,000 ids", "ms", False)], headline="get/s")
    n, dim = ctx.rows(100_000), 128
    rng = np.random.default_rng(7)
    gets = [str(i) for i in rng.integers(0, n, 1000 if ctx.smoke else 10_000)]
    # Distinct ids: some stores refuse a fetch that names an id twice.
    fetches = [[str(i) for i in rng.choice(n, 1000, replace=False)] for _ in range(5)]
    for side in SIDES:
        if side not in ctx.peers:
            continue
        key = (side, f"{n:,} x {dim}")
        peer, version = ctx.probe(side)
        if peer is None:
            table.add(key, {"get/s": version})
            continue
        try:
            path = ingested_store(ctx, side, peer, 100_000, dim)
            peer.open(path)
            assert peer.get(gets[0]) is not None, "a stored id was not found"
            rates = []
            for _ in range(ctx.repeats):
                t0 = time.perf_counter()
                for i in gets:
                    peer.get(i)
                rates.append(len(gets) / (time.perf_counter() - t0))
            times = []
            for ids in fetches:
                t0 = time.perf_counter()
                peer.fetch(ids)
                times.append(time.perf_counter() - t0)
            table.add(key, {"get/s": Summary.of(rates), "fetch 1,000 ids": Summary.of(times)})
            peer.close()
        except Exception as e:
            table.add(key, {"get/s": failure(e)})
    return table


if __name__ == "__main__":
    main(run)
