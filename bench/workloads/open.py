"""Open: time to open the store written by the ingest workload (100,000 x 128, batches of
1,000) in a fresh process, and that process's resident memory after opening."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from suite.context import failure, ingested_store, main, open_in_fresh_process  # noqa: E402
from suite.report import Table  # noqa: E402
from suite.timing import Summary  # noqa: E402

SIDES = ["nimb", "lancedb", "chroma", "sqlite-vec"]


def run(ctx):
    table = Table("Open (fresh process, store of 100,000 x 128)", ["side", "rows x dim"],
                  [("open", "ms", False), ("RSS after open", "MB", False),
                   ("RSS added by open", "MB", False)], headline="open")
    table.notes.append("Open includes one get() so that stores that open lazily do their work.")
    n, dim = ctx.rows(100_000), 128
    for side in SIDES:
        if side not in ctx.peers:
            continue
        key = (side, f"{n:,} x {dim}")
        peer, version = ctx.probe(side)
        if peer is None:
            table.add(key, {"open": version})
            continue
        try:
            path = ingested_store(ctx, side, peer, 100_000, dim)
            runs = [open_in_fresh_process(side, path) for _ in range(ctx.repeats)]
            table.add(key, {"open": Summary.of([r["seconds"] for r in runs]),
                            "RSS after open": Summary.of([r["rss"] for r in runs]),
                            "RSS added by open": Summary.of([r["rss_added"] for r in runs])})
        except Exception as e:
            table.add(key, {"open": failure(e)})
    return table


if __name__ == "__main__":
    main(run)
