"""What every workload receives: which peers run, the sizes, repeats and a scratch
directory; and the helpers that make a failing peer a table entry instead of a crash."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import traceback
from dataclasses import dataclass, field

import numpy as np

from . import data as datasets
from .peers import PEERS, probe
from .peers.base import Batch


@dataclass
class Context:
    smoke: bool = False                 # 1,000 rows, nimb and numpy only, seconds
    peers: list = field(default_factory=lambda: list(PEERS))
    repeats: int = 3
    workdir: str = ""
    versions: dict = field(default_factory=dict)
    stores: dict = field(default_factory=dict)  # (side, n, dim) -> path of an ingested store

    def __post_init__(self):
        if not self.workdir:
            self.workdir = tempfile.mkdtemp(prefix="nimb-bench-")
        if self.smoke:
            self.peers = [p for p in self.peers if p in ("nimb", "numpy")]
            self.repeats = 1

    def rows(self, n):
        return 1000 if self.smoke else n

    def dataset(self, n, dim):
        return datasets.load(self.rows(n), dim, nq=10 if self.smoke else 30)

    def probe(self, name):
        peer, version = probe(name)
        self.versions.setdefault(name, version)
        return peer, version

    def fresh_dir(self, *parts):
        path = os.path.join(self.workdir, *[str(p).replace(" ", "_").replace("(", "").replace(")", "") for p in parts])
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return path

    def cleanup(self):
        shutil.rmtree(self.workdir, ignore_errors=True)


def batches(data, size):
    ids = data.ids()
    cats = data.category_names()
    titles = data.titles()
    for start in range(0, data.n, size):
        end = min(start + size, data.n)
        yield Batch(ids[start:end], data.vectors[start:end], cats[start:end],
                    data.rank[start:end], titles[start:end])


def failure(e):
    """The table entry of a peer that failed while running."""
    last = traceback.extract_tb(e.__traceback__)[-1] if e.__traceback__ else None
    where = f" at {os.path.basename(last.filename)}:{last.lineno}" if last else ""
    return f"failed: {type(e).__name__}: {str(e)[:80]}{where}"


def ingest_store(ctx, peer, data, path, batch=10_000):
    peer.create(path, data.dim)
    for b in batches(data, batch):
        peer.insert(b)
    peer.finish()


def ingested_store(ctx, side, peer, n, dim, batch=1000):
    """The directory of side's store of n x dim: the one the ingest workload left, or a new
    one written now (the peer is closed afterwards)."""
    data = ctx.dataset(n, dim)
    path = ctx.stores.get((side, data.n, dim, batch))
    if path is None:
        path = ctx.fresh_dir("stores", side, data.n, dim)
        ingest_store(ctx, peer, data, path, batch=batch)
        peer.close()
        ctx.stores[(side, data.n, dim, batch)] = path
    return path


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


def open_in_fresh_process(side, path, timeout=600):
    """Opens side's store at path, and reads one row, in a new interpreter: {"seconds": the
    time of both, "rss": that process's resident memory after, "rss_added": by the open}."""
    out = subprocess.run([sys.executable, "-c", OPENER, BENCH_DIR, side, path],
                         capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip().splitlines()[-1] if out.stderr else "failed")
    return json.loads(out.stdout.strip().splitlines()[-1])


def call_worker(script, kind, env, **args):
    """Runs worker `kind` of a workload script in a fresh process (`script --worker kind
    json`), with env laid over this process's environment; its dict, or RuntimeError with the
    last line of its stderr."""
    import os
    import subprocess

    out = subprocess.run([sys.executable, os.path.abspath(script), "--worker", kind,
                          json.dumps(args)], capture_output=True, text=True, timeout=3600,
                         env=dict(os.environ, **env))
    if out.returncode != 0:
        lines = out.stderr.strip().splitlines() or ["no output"]
        raise RuntimeError(f"worker {kind}: {lines[-1]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_worker(workers):
    """In a process started by call_worker: runs the named worker, prints its dict as JSON and
    returns True; otherwise returns False."""
    if len(sys.argv) > 3 and sys.argv[1] == "--worker":
        kind, args = sys.argv[2], json.loads(sys.argv[3])
        print(json.dumps(workers[kind](**args)))
        return True
    return False


def main(run):
    """Runs one workload on its own and prints its table."""
    import sys

    from .report import to_markdown

    ctx = Context(smoke="--smoke" in sys.argv)
    try:
        result = run(ctx)
        for table in result if isinstance(result, list) else [result]:
            print(to_markdown(table))
    finally:
        ctx.cleanup()
