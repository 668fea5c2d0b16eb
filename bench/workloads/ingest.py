"""Ingest: documents per second in batches of 100 and 1,000 at 100,000 x 128 (every nimb
durability mode with the default checkpoint_interval, and each store peer), batches of 1 at
10,000 rows; bytes on disk once everything is durable."""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from suite.context import batches, failure, main  # noqa: E402
from suite.peers import nimb_in_mode  # noqa: E402
from suite.report import Table  # noqa: E402
from suite.timing import Summary, dir_bytes  # noqa: E402

STORES = ["lancedb", "chroma", "sqlite-vec"]
# A single run longer than this is not repeated, and one that reaches RUN_LIMIT_S stops
# taking rows, to keep the whole suite within its time budget.
REPEAT_BUDGET_S = 30
RUN_LIMIT_S = 45


def sides(ctx):
    out = []
    for mode in ("always", "interval", "manual"):
        out.append((f"nimb ({mode})" if mode != "interval" else "nimb", lambda m=mode: nimb_in_mode(m)))
    for name in STORES:
        if name in ctx.peers:
            out.append((name, name))
    return out


def one_run(ctx, peer, data, batch, path, limit_s):
    """Rows per second until every row is in and durable, or until limit_s has passed: a
    store too slow for the whole dataset is measured on the rows it took in that time."""
    prepared = list(batches(data, batch))
    done = 0
    t0 = time.perf_counter()
    peer.create(path, data.dim)
    for b in prepared:
        peer.insert(b)
        done += len(b.ids)
        if time.perf_counter() - t0 > limit_s:
            break
    # Every store's insert is durable on return, so the clock stops here; finish() then
    # compacts (a checkpoint, an optimize) before the size on disk is taken.
    elapsed = time.perf_counter() - t0
    peer.finish()
    peer.close()
    return done / elapsed, dir_bytes(path), done


def run(ctx):
    table = Table("Ingest (durable writes, docs per second)", ["side", "rows x dim", "batch"],
                  [("docs/s", "", True), ("disk", "MB", False)], headline="docs/s")
    table.notes.append("Timed from creating the store to the return of the last insert, each "
                       "of which is durable (nimb: its log record is flushed; sqlite-vec: one "
                       "commit per insert; LanceDB and Chroma: each add persisted); nimb's "
                       "automatic checkpoints (every 100 writes in modes always and interval) "
                       "are included. Disk is measured after a final checkpoint or compaction.")
    table.notes.append(f"A run still going after {RUN_LIMIT_S} s stops taking rows and is "
                       "measured on the rows it took.")
    plan = [(100_000, 128, [100, 1000]), (10_000, 128, [1])]
    for n, dim, sizes in plan:
        data = ctx.dataset(n, dim)
        for side, make in sides(ctx):
            for batch in sizes:
                key = (side, f"{data.n:,} x {dim}", batch)
                if isinstance(make, str):
                    peer, version = ctx.probe(make)
                    if peer is None:
                        table.add(key, {"docs/s": version})
                        continue
                else:
                    ctx.versions.setdefault("nimb", "this build")
                rates, sizes_on_disk, partial = [], [], None
                try:
                    for rep in range(ctx.repeats):
                        peer = make() if not isinstance(make, str) else ctx.probe(make)[0]
                        path = ctx.fresh_dir("ingest", side, n, dim, batch, rep)
                        t0 = time.perf_counter()
                        rate, size, done = one_run(ctx, peer, data, batch, path, RUN_LIMIT_S)
                        if done < data.n:
                            partial = done
                        rates.append(rate)
                        sizes_on_disk.append(size)
                        # The last store of batch 1,000 serves the open and point-read
                        # workloads; the others only cost disk.
                        previous = ctx.stores.pop((side, data.n, dim, batch), None)
                        if previous:
                            shutil.rmtree(previous, ignore_errors=True)
                        if batch == 1000 and (side == "nimb" or side in STORES):
                            ctx.stores[(side, data.n, dim, batch)] = path
                        else:
                            shutil.rmtree(path, ignore_errors=True)
                        if time.perf_counter() - t0 > REPEAT_BUDGET_S:
                            break
                    values = {"docs/s": Summary.of(rates), "disk": Summary.of(sizes_on_disk)}
                    if partial is not None:
                        values["disk"] = f"— (stopped at {partial:,} rows after {RUN_LIMIT_S} s)"
                    table.add(key, values)
                except Exception as e:
                    table.add(key, {"docs/s": failure(e)})
    return table


if __name__ == "__main__":
    main(run)
