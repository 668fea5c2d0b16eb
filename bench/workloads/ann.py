"""Approximate top-10 search at 100,000 x 128 (a mixture of 1,000 clusters): nimb's HNSW graph
(m=16 and m=50) and IVF lists beside hnswlib and faiss (HNSW and IVF), recall@10 against
numpy's exact answer and queries per second as the search effort grows, build time and
resident memory; on request, the graph build alone at 1,000,000 x 128.

Every measured side runs in a fresh process of its own (this script with --worker), one
thread, one query per Python call, so the resident memory reported beside a time is that
side's alone.

    python bench/workloads/ann.py [--smoke] [--peers nimb,numpy,faiss,hnswlib] [--million]
    NIMB_BENCH_ANN_MILLION=1 python bench/run.py --workloads ann --out ann-latest
"""

import os

# One thread per side: set before numpy or faiss load, here and in the workers.
ONE_THREAD = {v: "1" for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}
for _var, _value in ONE_THREAD.items():
    os.environ.setdefault(_var, _value)

import argparse  # noqa: E402
import gc  # noqa: E402
import math  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from dataclasses import dataclass  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

from suite import data as datasets  # noqa: E402
from suite.context import Context, call_worker, failure, run_worker  # noqa: E402
from suite.peers import PEERS  # noqa: E402
from suite.report import Table, run_standalone  # noqa: E402
from suite.timing import Summary, malloc_trim, rss_bytes  # noqa: E402

K = 10
VECTOR = "v"
BATCH = 10_000
TARGET_RECALL = 0.95
EF_CONSTRUCTION = 200   # every graph side, so that build times compare like for like
PEER_M = 16
NIMB_MS = (16, 50)
IVF_ITERS = 10          # k-means iterations on both IVF sides
EFS = (10, 16, 24, 32, 48, 64, 128, 256, 512)
NPROBES = (1, 2, 4, 8, 16, 32, 64)
MILLION = 1_000_000
MILLION_ENV = "NIMB_BENCH_ANN_MILLION"
# Libraries only this workload measures: not store peers, so not in suite.peers.
LIBRARIES = ["hnswlib"]


@dataclass(frozen=True)
class Shape:
    n: int
    dim: int
    nq: int
    centres: int
    rounds: int         # timed rounds over every query, after an untimed one

    @property
    def n_list(self):
        return round(math.sqrt(self.n))   # 316 lists at 100,000 rows

    def load(self, n=None):
        return datasets.load(n or self.n, self.dim, nq=self.nq, centres=self.centres)


FULL = Shape(n=100_000, dim=128, nq=1_000, centres=1_000, rounds=5)
SMOKE = Shape(n=5_000, dim=32, nq=100, centres=50, rounds=1)


@dataclass(frozen=True)
class Side:
    name: str
    peer: str           # the --peers name that turns this side on
    kind: str           # the builder the worker runs
    family: str         # "graph", "lists" or "exact"
    m: int = 0

    def index_text(self, shape):
        if self.family == "graph":
            return f"HNSW, M={self.m}, ef_construction={EF_CONSTRUCTION}"
        if self.family == "lists":
            return f"IVF flat, {shape.n_list} lists, {IVF_ITERS} k-means iterations"
        return "none (matrix-vector product over every row)"


GRAPH_SIDES = [Side(f"nimb HNSW m={m}", "nimb", "nimb_hnsw", "graph", m) for m in NIMB_MS] + [
    Side("hnswlib", "hnswlib", "hnswlib", "graph", PEER_M),
    Side("faiss HNSW", "faiss", "faiss_hnsw", "graph", PEER_M)]
LIST_SIDES = [Side("nimb IVF", "nimb", "nimb_ivf", "lists"),
              Side("faiss IVF", "faiss", "faiss_ivf", "lists")]
EXACT = Side("numpy (exact)", "numpy", "numpy", "exact")
SIDES = GRAPH_SIDES + LIST_SIDES + [EXACT]
BY_NAME = {s.name: s for s in SIDES}
MILLION_SIDES = [BY_NAME["nimb HNSW m=16"], BY_NAME["hnswlib"], BY_NAME["faiss HNSW"]]
# (QPS ratio rows) the side, the side it is divided by.
RATIOS = [("nimb HNSW m=16", "hnswlib"), ("nimb HNSW m=16", "faiss HNSW"),
          ("nimb HNSW m=50", "hnswlib"), ("nimb HNSW m=50", "faiss HNSW"),
          ("nimb IVF", "faiss IVF")]


def efforts(side, shape):
    """The sweep of a side: ef on a graph, nprobe (at most every list) on IVF lists."""
    if side.family == "graph":
        return list(EFS)
    if side.family == "lists":
        return [p for p in NPROBES if p <= shape.n_list]
    return [0]


# --- workers: each runs in a fresh process and returns a dict --------------------------------

def settled_rss():
    gc.collect()
    malloc_trim()
    return rss_bytes()


class Unavailable(Exception):
    """A side cannot build its index (a peer library missing or refusing); the message says
    why."""


def build_nimb(side, shape, x, path):
    """A collection with the index declared in its schema, the rows inserted in batches and
    flushed (the ingest), then create_index (the build). Returns (ingest s, build s, the
    searcher)."""
    import nimb_native as nimb

    if side.family == "graph":
        param = nimb.HnswIndexParam(metric_type=nimb.MetricType.IP, m=side.m,
                                    ef_construction=EF_CONSTRUCTION)
    else:
        param = nimb.IVFIndexParam(metric_type=nimb.MetricType.IP, n_list=shape.n_list,
                                   n_iters=IVF_ITERS)
    schema = nimb.CollectionSchema("ann", vectors=[
        nimb.VectorSchema(VECTOR, nimb.DataType.VECTOR_FP32, x.shape[1], index_param=param)])
    col = nimb.create_and_open(path, schema, durability_mode="interval")
    t0 = time.perf_counter()
    for start in range(0, len(x), BATCH):
        status = col.insert([nimb.Doc(str(start + j), vectors={VECTOR: v})
                             for j, v in enumerate(x[start:start + BATCH])])
        if not status.ok():
            raise RuntimeError(status.message)
    col.flush()
    ingest_s = time.perf_counter() - t0
    if col.count() != len(x):
        raise RuntimeError(f"collection holds {col.count()} documents, expected {len(x)}")
    t0 = time.perf_counter()
    col.create_index(VECTOR, param)
    build_s = time.perf_counter() - t0

    def searcher(effort):
        qp = (nimb.HnswQueryParam(ef=effort) if side.family == "graph"
              else nimb.IVFQueryParam(nprobe=effort))
        return lambda q: [int(d.id) for d in
                          col.query(nimb.Query(VECTOR, vector=q, param=qp), topk=K)]

    return ingest_s, build_s, searcher


def build_hnswlib(side, shape, x, path):
    import hnswlib

    index = hnswlib.Index(space="ip", dim=x.shape[1])
    index.set_num_threads(1)
    t0 = time.perf_counter()
    index.init_index(max_elements=len(x), ef_construction=EF_CONSTRUCTION, M=side.m)
    index.add_items(x, np.arange(len(x)), num_threads=1)
    build_s = time.perf_counter() - t0

    def searcher(ef):
        index.set_ef(ef)
        return lambda q: index.knn_query(q, k=K, num_threads=1)[0][0].tolist()

    return None, build_s, searcher


def build_faiss(side, shape, x, path):
    import faiss

    faiss.omp_set_num_threads(1)
    dim = x.shape[1]
    if side.family == "graph":
        index = faiss.IndexHNSWFlat(dim, side.m, faiss.METRIC_INNER_PRODUCT)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        t0 = time.perf_counter()
        index.add(x)
    else:
        quantizer = faiss.IndexFlatIP(dim)
        index = faiss.IndexIVFFlat(quantizer, dim, shape.n_list, faiss.METRIC_INNER_PRODUCT)
        index.cp.niter = IVF_ITERS
        t0 = time.perf_counter()
        index.train(x)
        index.add(x)
    build_s = time.perf_counter() - t0

    def searcher(effort):
        if side.family == "graph":
            index.hnsw.efSearch = effort
        else:
            index.nprobe = effort
        return lambda q: index.search(q[None, :], K)[1][0].tolist()

    return None, build_s, searcher


def build_numpy(side, shape, x, path):
    x = x.copy()  # the matrix the scans read: this side's "index"

    def searcher(_):
        def search(q):
            scores = x @ q
            top = np.argpartition(-scores, K - 1)[:K]
            return top[np.argsort(-scores[top])].tolist()
        return search

    return None, 0.0, searcher


BUILDERS = {"nimb_hnsw": build_nimb, "nimb_ivf": build_nimb, "hnswlib": build_hnswlib,
            "faiss_hnsw": build_faiss, "faiss_ivf": build_faiss, "numpy": build_numpy}
MODULES = {"nimb_hnsw": "nimb_native", "nimb_ivf": "nimb_native", "hnswlib": "hnswlib",
           "faiss_hnsw": "faiss", "faiss_ivf": "faiss", "numpy": "numpy"}


def built(side_name, shape, n, path):
    """Loads n rows, builds side_name's index on them and drops the loaded rows: (the
    searcher, a dict of build figures and RSS), or (None, {"unavailable": why})."""
    side = BY_NAME[side_name]
    __import__(MODULES[side.kind])  # the library's own memory belongs to the base
    base = settled_rss()
    x = shape.load(n).vectors
    try:
        ingest_s, build_s, searcher = BUILDERS[side.kind](side, shape, x, path)
    except Unavailable as e:
        return None, {"unavailable": str(e)}
    del x
    rss = settled_rss()
    return searcher, {"ingest_s": ingest_s, "build_s": build_s, "rss": rss, "base": base}


def measure(search, effort, queries, truth, rounds):
    """One sweep point: the mean and lowest recall@10 over the queries (an untimed round,
    which also warms caches), then per-call latencies and each round's queries per second."""
    hits = [len(set(search(q)) & set(t.tolist())) / K for q, t in zip(queries, truth)]
    lat, qps = [], []
    for _ in range(rounds):
        round_start = time.perf_counter()
        for q in queries:
            t0 = time.perf_counter()
            search(q)
            lat.append(time.perf_counter() - t0)
        qps.append(len(queries) / (time.perf_counter() - round_start))
    return {"effort": effort, "recall": float(np.mean(hits)), "lowest": float(min(hits)),
            "lat": lat, "qps": qps}


def worker_sweep(side, shape, path, truth_file):
    """Builds one side's index on the shape's rows, then for each effort of its sweep: the
    mean and lowest recall@10 over the queries (an untimed round, which also warms caches),
    then per-call latencies and each round's queries per second over shape.rounds rounds."""
    shape = Shape(**shape)
    searcher, out = built(side, shape, shape.n, path)
    if searcher is None:
        return out
    queries = shape.load().queries
    truth = np.load(truth_file)
    out["sweep"] = [measure(searcher(effort), effort, queries, truth, shape.rounds)
                    for effort in efforts(BY_NAME[side], shape)]
    out["rss_after"] = settled_rss()
    return out


def worker_build(side, shape, n, path):
    """The build alone of one side's index on n rows."""
    _, out = built(side, Shape(**shape), n, path)
    return out


WORKERS = {"sweep": worker_sweep, "build": worker_build}


def call(kind, **args):
    """Runs a worker in a fresh process; its dict, or RuntimeError with its stderr."""
    return call_worker(__file__, kind, ONE_THREAD, **args)


# --- exact answers ---------------------------------------------------------------------------

def exact_top(x, queries, k=K, chunk=100):
    """Row numbers of each query's k highest inner products, best first (numpy)."""
    out = np.empty((len(queries), k), dtype=np.int64)
    for s in range(0, len(queries), chunk):
        scores = queries[s:s + chunk] @ x.T
        top = np.argpartition(-scores, k - 1, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(scores, top, axis=1), axis=1, kind="stable")
        out[s:s + chunk] = np.take_along_axis(top, order, axis=1)
    return out


# --- the tables ------------------------------------------------------------------------------

def recall_qps_plot(exact_qps):
    """A plotter for a sweep table: QPS (log scale) against recall@10, one line per side,
    each point labelled with its effort, the target recall and the exact scan marked."""
    def draw(table, path):
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            return False
        lines = {}
        for (side, effort), values in table.rows:
            if isinstance(values.get("QPS"), Summary):
                lines.setdefault(side, []).append((values["recall@10"], values["QPS"].median,
                                                   effort))
        if not lines:
            return False
        fig, ax = plt.subplots(figsize=(9, 5.5))
        for side, points in lines.items():
            r, q, e = zip(*points)
            ax.plot(r, q, marker="o", label=side,
                    linestyle="-" if side.startswith("nimb") else "--")
            for ri, qi, ei in points:
                ax.annotate(str(ei), (ri, qi), textcoords="offset points", xytext=(3, 3),
                            fontsize=7)
        ax.axvline(TARGET_RECALL, color="grey", linestyle=":", linewidth=1)
        if exact_qps:
            ax.axhline(exact_qps, color="black", linestyle=":", linewidth=1)
            ax.annotate("numpy exact scan", (ax.get_xlim()[0], exact_qps),
                        textcoords="offset points", xytext=(3, 3), fontsize=7)
        ax.set_yscale("log")
        ax.set_xlabel("recall@10 (mean over the queries)")
        ax.set_ylabel("queries per second, one thread (higher is better)")
        ax.set_title(table.title, fontsize=9)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
        fig.tight_layout()
        fig.savefig(path, dpi=100)
        plt.close(fig)
        return True
    return draw


def library_version(name):
    """The installed library's version, or why it cannot run."""
    try:
        __import__(name)
        from importlib.metadata import version
        return version(name)
    except Exception as e:
        return f"unavailable: {type(e).__name__}: {e}"


def side_status(ctx, side):
    """None when the side can run, else the table entry saying why it does not."""
    if side.peer == "nimb":
        ctx.versions.setdefault("nimb", "this build")
        return None
    if side.peer in PEERS:
        peer, version = ctx.probe(side.peer)
        return None if peer is not None else version
    version = library_version(side.peer)
    ctx.versions.setdefault(side.peer, version)
    return version if version.startswith("unavailable") else None


def best_at_target(sweep):
    """The sweep point of highest median QPS among those with recall@10 >= TARGET_RECALL."""
    good = [p for p in sweep if p["recall"] >= TARGET_RECALL]
    return max(good, key=lambda p: Summary.of(p["qps"]).median) if good else None


def effort_name(side):
    return {"graph": "ef", "lists": "nprobe"}.get(side.family, "")


def sweep_table(title, key_name, exact_qps):
    return Table(title, ["side", key_name],
                 [("recall@10", "fraction", True), ("recall@10, lowest", "fraction", True),
                  ("QPS", "", True), ("p50", "µs", False), ("p99", "µs", False)],
                 plotter=recall_qps_plot(exact_qps))


def run_sweeps(ctx, shape, truth_file):
    """{side name: the worker's dict, or the text of why it has no figures}."""
    results = {}
    for side in SIDES:
        if side.peer not in ctx.peers:
            continue
        why = side_status(ctx, side)
        if why:
            results[side.name] = why
            continue
        path = ctx.fresh_dir("ann", side.name)
        try:
            results[side.name] = call("sweep", side=side.name, shape=vars(shape), path=path,
                                      truth_file=truth_file)
        except Exception as e:
            results[side.name] = failure(e)
        finally:
            shutil.rmtree(path, ignore_errors=True)
        print(f"  ann: {side.name} done", file=sys.stderr, flush=True)
    return results


def no_figures(r):
    """The text a table shows for a side without figures, or None when it has them."""
    if isinstance(r, str):
        return r
    return r.get("unavailable")


def build_table(shape, results):
    table = Table(f"Building approximate indexes ({shape.n:,} x {shape.dim}, "
                  f"{shape.centres:,} clusters)", ["side", "index"],
                  [("build", "s", False), ("ingest before build", "s", False),
                   ("RSS", "MB", False), ("RSS added", "MB", False),
                   ("RSS after queries", "MB", False)])
    table.notes.append(
        "build: nimb, `create_index('v', ...)` on a collection whose rows were inserted in "
        f"batches of {BATCH:,} and flushed first (that ingest is its own column, outside the "
        "build); hnswlib, `init_index` + `add_items`; faiss HNSW, `add`; faiss IVF, `train` "
        "(k-means on faiss's own sample of the rows) + `add`. One thread on every side.")
    table.notes.append(
        "RSS: the side's process once its index is built and the loaded rows are dropped "
        "(gc and malloc_trim first); RSS added: less the process before the rows were loaded "
        "(its library already imported); RSS after queries: after the whole sweep.")
    for side in SIDES:
        r = results.get(side.name)
        if r is None:
            continue
        key = (side.name, side.index_text(shape))
        if no_figures(r):
            table.add(key, {"build": no_figures(r)})
            continue
        table.add(key, {"build": r["build_s"] if side.family != "exact" else None,
                        "ingest before build": r["ingest_s"], "RSS": r["rss"],
                        "RSS added": r["rss"] - r["base"], "RSS after queries": r["rss_after"]})
    return table


def fill_sweep(table, sides, results):
    for side in sides:
        r = results.get(side.name)
        if r is None:
            continue
        if no_figures(r):
            table.add((side.name, "—"), {"recall@10": no_figures(r)})
            continue
        for p in r["sweep"]:
            lat = Summary.of(p["lat"])
            table.add((side.name, p["effort"]),
                      {"recall@10": p["recall"], "recall@10, lowest": p["lowest"],
                       "QPS": Summary.of(p["qps"]), "p50": lat, "p99": lat.p99})


def summary_tables(shape, results):
    """The best QPS at the target recall per side, and the ratios between the sides."""
    target = f"recall@10 >= {TARGET_RECALL:g}"
    summary = Table(f"Best queries per second at {target} ({shape.n:,} x {shape.dim}, "
                    "one thread)", ["side"],
                    [(f"best QPS at {target}", "", True), ("at", "", True),
                     ("recall@10", "fraction", True), ("p50", "µs", False),
                     ("build", "s", False)])
    best = {}
    for side in SIDES:
        r = results.get(side.name)
        if r is None:
            continue
        if no_figures(r):
            summary.add((side.name,), {f"best QPS at {target}": no_figures(r)})
            continue
        p = best_at_target(r["sweep"])
        if p is None:
            top = max(q["recall"] for q in r["sweep"])
            summary.add((side.name,), {f"best QPS at {target}":
                                       f"did not reach {TARGET_RECALL:g} (best {top:.3f})"})
            continue
        best[side.name] = (Summary.of(p["qps"]).median, r["build_s"])
        at = f"{effort_name(side)}={p['effort']}" if side.family != "exact" else "—"
        summary.add((side.name,), {f"best QPS at {target}": Summary.of(p["qps"]).median,
                                   "at": at, "recall@10": p["recall"],
                                   "p50": Summary.of(p["lat"]).median,
                                   "build": r["build_s"] if side.family != "exact" else None})
    summary.notes.append(
        f"For each side, the point of its sweep with the highest median QPS among those whose "
        f"mean recall@10 is at least {TARGET_RECALL:g}; 'did not reach' when no point does.")

    ratios = Table(f"nimb against the libraries at {target}", ["comparison"],
                   [("QPS ratio", "x", True), ("build time ratio", "x", False)])
    ratios.notes.append(
        "QPS ratio: the first side's best QPS over the second's (above 1: the first is "
        "faster); build time ratio: the first side's build time over the second's (below 1: "
        "the first builds faster). A side that did not reach the recall, or did not run, "
        "leaves its ratios empty.")
    for a, b in RATIOS:
        if a not in results or b not in results:
            continue
        if a in best and b in best:
            ratios.add((f"{a} / {b}",), {"QPS ratio": best[a][0] / best[b][0],
                                         "build time ratio": best[a][1] / best[b][1]})
        else:
            why = "; ".join(
                f"{s}: " + ("not measured" if no_figures(results[s])
                            else f"did not reach {TARGET_RECALL:g}")
                for s in (a, b) if s not in best)
            ratios.add((f"{a} / {b}",), {"QPS ratio": f"— ({why})"})
    return [summary, ratios]


def million_table(ctx, shape):
    """The graph build alone at 1,000,000 rows of the same mixture, each side in a fresh
    process."""
    n = MILLION if not ctx.smoke else 2 * shape.n
    table = Table(f"Building the graph alone at {n:,} x {shape.dim}", ["side", "index"],
                  [("build", "s", False), ("ingest before build", "s", False),
                   ("RSS added", "MB", False)])
    table.notes.append(
        f"The same mixture of {shape.centres:,} clusters at {n:,} rows; build as in the first "
        "table, no queries. One run per side, one thread.")
    shape.load(n)  # generated once here, not in every worker
    for side in MILLION_SIDES:
        if side.peer not in ctx.peers:
            continue
        key = (side.name, side.index_text(shape))
        why = side_status(ctx, side)
        if why:
            table.add(key, {"build": why})
            continue
        path = ctx.fresh_dir("ann-million", side.name)
        try:
            r = call("build", side=side.name, shape=vars(shape), n=n, path=path)
            if "unavailable" in r:
                table.add(key, {"build": r["unavailable"]})
            else:
                table.add(key, {"build": r["build_s"], "ingest before build": r["ingest_s"],
                                "RSS added": r["rss"] - r["base"]})
        except Exception as e:
            table.add(key, {"build": failure(e)})
        finally:
            shutil.rmtree(path, ignore_errors=True)
    return table


def run(ctx, million=None):
    """Every table of this workload; the build at a million rows too when `million` is true
    (default: the environment variable NIMB_BENCH_ANN_MILLION is set to 1)."""
    if million is None:
        million = os.environ.get(MILLION_ENV, "") == "1"
    shape = SMOKE if ctx.smoke else FULL
    data = shape.load()
    truth_file = os.path.join(ctx.workdir, "ann-truth.npy")
    np.save(truth_file, exact_top(data.vectors, data.queries))
    del data
    results = run_sweeps(ctx, shape, truth_file)
    exact = results.get(EXACT.name)
    exact_qps = (Summary.of(exact["sweep"][0]["qps"]).median
                 if exact and not no_figures(exact) else None)
    about = (f"{shape.n:,} x {shape.dim} unit rows from a mixture of {shape.centres:,} "
             f"clusters, {shape.nq:,} queries from the same mixture, top-{K} by inner "
             f"product; recall@10 against numpy's exact top-{K}, mean (and lowest) over the "
             f"queries. For each effort: an untimed round (its answers give the recall), then "
             f"{shape.rounds} timed round(s) of one query per Python call (the query object "
             "built inside the call); QPS: queries over each round's wall time, the median "
             "with (min–max) over rounds. One thread, each side in a fresh process.")
    graph = sweep_table(f"HNSW graphs: recall@10 against queries per second as ef grows "
                        f"({shape.n:,} x {shape.dim})", "ef", exact_qps)
    graph.notes.append(about)
    graph.notes.append(
        f"nimb: `HnswIndexParam(metric_type=IP, m=M, ef_construction={EF_CONSTRUCTION})`, "
        "queried with `Query('v', vector=q, param=HnswQueryParam(ef=EF))`, topk=10; hnswlib: "
        f"space 'ip', M={PEER_M}, ef_construction={EF_CONSTRUCTION}, `set_ef(EF)`, "
        f"`knn_query(q, k=10)`; faiss: `IndexHNSWFlat({shape.dim}, {PEER_M}, "
        f"METRIC_INNER_PRODUCT)`, efConstruction {EF_CONSTRUCTION}, `hnsw.efSearch = EF`.")
    fill_sweep(graph, GRAPH_SIDES, results)
    lists = sweep_table(f"IVF lists: recall@10 against queries per second as nprobe grows "
                        f"({shape.n:,} x {shape.dim}, {shape.n_list} lists)", "nprobe",
                        exact_qps)
    lists.notes.append(about)
    lists.notes.append(
        f"nimb: `IVFIndexParam(metric_type=IP, n_list={shape.n_list}, n_iters={IVF_ITERS})`, "
        "queried with `Query('v', vector=q, param=IVFQueryParam(nprobe=P))`; faiss: "
        f"`IndexIVFFlat(IndexFlatIP({shape.dim}), {shape.dim}, {shape.n_list}, "
        f"METRIC_INNER_PRODUCT)`, {IVF_ITERS} k-means iterations, `nprobe = P`.")
    fill_sweep(lists, LIST_SIDES, results)
    tables = [build_table(shape, results), graph, lists, *summary_tables(shape, results)]
    if million:
        tables.append(million_table(ctx, shape))
    return tables


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true",
                        help=f"{SMOKE.n:,} x {SMOKE.dim}, {SMOKE.nq} queries")
    parser.add_argument("--peers", default=",".join(["nimb", "numpy", "faiss", *LIBRARIES]))
    parser.add_argument("--million", action="store_true",
                        help=f"also the graph build alone at {MILLION:,} rows")
    parser.add_argument("--out", default="", help="write the tables to bench/results/OUT.md")
    args = parser.parse_args()
    ctx = Context(smoke=args.smoke)
    ctx.peers = args.peers.split(",")  # the smoke size with any peers asked for
    run_standalone(ctx, lambda c: run(c, million=args.million or None), args.out)


if __name__ == "__main__":
    if not run_worker(WORKERS):
        main()
