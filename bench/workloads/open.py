"""Open: time to open the store written by the ingest workload (100,000 x 128, batches of
1,000) in a fresh process, and that process's resident memory after opening."""

import json
import os
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from suite.context import failure, ingested_store, main  # noqa: E402
from suite.report import Table  # noqa: E402
from suite.timing import Summary  # noqa: E402

SIDES = ["nimb", "lancedb", "chroma", "sqlite-vec"]
BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Runs in a fresh interpreter: imports the peer first, so the figures cover the open only.
OPENER = textwrap.dedent("""
    import json, sys, time
    sys.path.insert(0, sys.argv[1])
    from suite.peers import PEERS
    from suite.timing import rss_bytes
    peer = PEERS[sys.argv[2]]()
    peer.version()
    before = rss_bytes()
    t0 = time.perf_counter()
    peer.open(sys.argv[3])
    peer.get("0")  # a first read, so lazy stores have really opened
    elapsed = time.perf_counter() - t0
    print(json.dumps({"seconds": elapsed, "rss": rss_bytes(), "rss_added": rss_bytes() - before}))
""")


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
            runs = []
            for _ in range(ctx.repeats):
                out = subprocess.run([sys.executable, "-c", OPENER, BENCH_DIR, side, path],
                                     capture_output=True, text=True, timeout=600)
                if out.returncode != 0:
                    raise RuntimeError(out.stderr.strip().splitlines()[-1] if out.stderr else "failed")
                runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
            table.add(key, {"open": Summary.of([r["seconds"] for r in runs]),
                            "RSS after open": Summary.of([r["rss"] for r in runs]),
                            "RSS added by open": Summary.of([r["rss_added"] for r in runs])})
        except Exception as e:
            table.add(key, {"open": failure(e)})
    return table


if __name__ == "__main__":
    main(run)
