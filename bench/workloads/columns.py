"""Column changes: on a store of 1,000,000 x 128 just ingested, its first checkpoint, then
adding an int64 column with a value for every row and dropping it, adding a 128-float vector
column with a value for every row and dropping it; resident memory after each step and the
time to reopen the store before and after the changes. nimb beside LanceDB, each side and
repeat in a process of its own."""

import gc
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from suite.context import batches, failure, main, open_in_fresh_process  # noqa: E402
from suite.peers import PEERS, nimb_in_mode  # noqa: E402
from suite.report import Table  # noqa: E402
from suite.timing import (Summary, dir_bytes, peak_rss_bytes, reset_peak_rss,  # noqa: E402
                          rss_bytes)

SIDES = ["nimb", "lancedb"]
ROWS, DIM = 1_000_000, 128
BATCH = 10_000
TARGET = 1.5  # each change of the int64 column: at most this many times nimb's first flush
# Column changes are bulk work: every side may use both cores (the suite pins one for latency).
BULK_THREADS = ("LANCE_CPU_THREADS", "RAYON_NUM_THREADS")

# The steps in the order they run.
START = "start: modules imported, no data"
INGEST = f"ingest, batches of {BATCH:,}"
FIRST_CHECKPOINT = {"nimb": "first flush (full snapshot)", "lancedb": "optimize + id index"}
REOPEN_BEFORE = "reopen after the checkpoint (fresh process)"
ADD_FLAG = "add int64 column flag = 30"
DROP_FLAG = "drop column flag"
ADD_VECTOR = f"add {DIM}-float vector column v2"
DROP_VECTOR = "drop column v2"
REOPEN_AFTER = "reopen after the changes (fresh process)"
TARGETED = (ADD_FLAG, DROP_FLAG)


def backfill_vector(dim):
    """The value of the added vector column in every row: fixed, not constant along it."""
    return [round(-1 + 2 * i / (dim - 1), 4) for i in range(dim)]


def make_peer(side):
    # nimb without automatic checkpoints, so that the flush after the ingest writes its first
    # snapshot of every document.
    return nimb_in_mode("manual") if side == "nimb" else PEERS[side]()


def child(side, path, rows, dim, nq):
    """Runs every step on a new store at path; prints {step: figures} as JSON."""
    from suite import data as datasets

    peer = make_peer(side)
    peer.version()  # the peer's modules are imported before anything is measured
    steps = {START: {"rss": rss_bytes()}}

    def measure(name, fn, column=None, then=None):
        reset_peak_rss()
        t0 = time.perf_counter()
        fn()
        seconds = time.perf_counter() - t0
        if then is not None:
            then()
        gc.collect()
        steps[name] = {"seconds": seconds, "rss": rss_bytes(), "peak": peak_rss_bytes(),
                       "disk": dir_bytes(path)}
        if column is not None:  # a change that silently did nothing would time nothing
            name_of, present = column
            if (name_of in peer.column_names()) != present:
                raise RuntimeError(f"{name}: column {name_of} is {'not ' if present else ''}there")

    data = datasets.load(rows, dim, nq=nq)
    prepared = list(batches(data, BATCH))
    del data

    def ingest():
        peer.create(path, dim)
        for b in prepared:
            peer.insert(b)

    measure(INGEST, ingest, then=prepared.clear)  # the data leaves memory before RSS is read
    measure(FIRST_CHECKPOINT[side], peer.finish)
    # The writer holds its store locked, so the reopen before the changes opens a copy.
    copy = path + "-copy"
    shutil.copytree(path, copy)
    steps[REOPEN_BEFORE] = open_in_fresh_process(side, copy)
    shutil.rmtree(copy)
    measure(ADD_FLAG, lambda: peer.add_int_column("flag", "30"), ("flag", True))
    measure(DROP_FLAG, lambda: peer.drop_column("flag"), ("flag", False))
    measure(ADD_VECTOR, lambda: peer.add_vector_column("v2", backfill_vector(dim)), ("v2", True))
    measure(DROP_VECTOR, lambda: peer.drop_column("v2"), ("v2", False))
    peer.close()
    gc.collect()
    steps[REOPEN_AFTER] = open_in_fresh_process(side, path)
    print(json.dumps(steps))


def run_child(ctx, side, rows, nq, rep):
    path = ctx.fresh_dir("columns", side, rows, rep)
    env = dict(os.environ, **{var: str(os.cpu_count()) for var in BULK_THREADS})
    try:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", side, path,
                              str(rows), str(DIM), str(nq)],
                             capture_output=True, text=True, timeout=3600, env=env)
    finally:
        shutil.rmtree(path, ignore_errors=True)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip().splitlines()[-1] if out.stderr else "failed")
    return json.loads(out.stdout.strip().splitlines()[-1])


def rows_of(side, runs):
    """The table rows of one side from its repeats: (step, values)."""
    flush = [r[FIRST_CHECKPOINT["nimb"]]["seconds"] for r in runs] if side == "nimb" else None
    for name in runs[0]:
        figures = [r[name] for r in runs]
        values = {}
        if "seconds" in figures[0]:
            values["time"] = Summary.of([f["seconds"] for f in figures])
        if flush and name not in (START, INGEST, REOPEN_BEFORE, REOPEN_AFTER):
            ratio = Summary.of([f["seconds"] / s for f, s in zip(figures, flush)])
            values["x first flush"] = ratio
            if name in TARGETED:
                met = ratio.median <= TARGET
                values["target"] = f"≤ {TARGET:g} x: {'met' if met else 'missed'}"
        for label, field in (("RSS after", "rss"), ("peak RSS in step", "peak"),
                             ("disk after", "disk")):
            if field in figures[0]:
                values[label] = Summary.of([f[field] for f in figures])
        yield name, values


def run(ctx):
    n = ctx.rows(ROWS)
    shape = f"{n:,} x {DIM}"
    table = Table(f"Column changes (store of {shape})", ["side", "rows x dim", "step"],
                  [("time", "s", False), ("x first flush", "x", False), ("target", "", False),
                   ("RSS after", "MB", False), ("peak RSS in step", "MB", False),
                   ("disk after", "MB", False)], headline="time")
    table.notes.append(
        "Each repeat runs in a process of its own on a store it has just ingested, the steps "
        "in the order of the table, each durable on return. nimb is written in durability "
        "mode \"manual\", so the flush after the ingest writes its first full snapshot; each "
        "of its column changes checkpoints, records the change, applies it to every document "
        f"and checkpoints again. Target: each change of the int64 column at most {TARGET:g} x "
        "that flush (x first flush: per repeat, against the flush of the same repeat).")
    table.notes.append(
        "LanceDB: add_columns with a SQL expression (\"30\"; the vector as arrow_cast of "
        "make_array to FixedSizeList(128, Float32)) writes only the new column's files beside "
        "the others, and a column of one integer value takes next to no space there (see "
        "disk after); drop_columns commits new metadata only, the data stays on disk. nimb "
        "rewrites its whole snapshot for each change.")
    table.notes.append(
        "RSS after: the process's VmRSS after the step (the ingested data freed); peak RSS "
        "in step: its VmHWM, reset before the step. Reopen rows: nimb.open (LanceDB: "
        "connect and open_table) and one get in a fresh process, and that process's RSS; "
        "before the changes on a copy of the store, which the writer holds locked. Both "
        "sides may use both cores.")
    data = ctx.dataset(ROWS, DIM)  # generated and cached here; each child loads it
    nq = len(data.queries)
    del data
    for side in SIDES:
        if side not in ctx.peers:
            continue
        peer, version = ctx.probe(side)
        if peer is None:
            table.add((side, shape, INGEST), {"time": version})
            continue
        try:
            runs = [run_child(ctx, side, n, nq, rep) for rep in range(ctx.repeats)]
            for name, values in rows_of(side, runs):
                table.add((side, shape, name), values)
        except Exception as e:
            table.add((side, shape, INGEST), {"time": failure(e)})
    return table


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        side, path, rows, dim, nq = sys.argv[2:7]
        child(side, path, int(rows), int(dim), int(nq))
    else:
        main(run)
