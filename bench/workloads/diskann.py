"""The disk-resident index at 100,000 x 128 (a mixture of 1,000 clusters, the approximate-
search workload's data): nimb's Vamana and DiskANN builds, then DiskANN's recall@10 against
queries per second as list_size grows, beside hnswlib (M 16) and faiss IndexIVFPQ with 64-byte
codes like the DiskANN file's; file sizes and resident memory split into anonymous and
file-backed pages while serving (the DiskANN file is a memory map, not anonymous memory).

Every side runs in a fresh process of its own (this script with --worker), one thread, one
query per Python call.

    python bench/workloads/diskann.py [--smoke] [--sizes 100000,1000000] [--peers nimb,faiss,hnswlib] [--out NAME]
    python bench/run.py --workloads diskann --sizes 100000,1000000 --out diskann-latest

At 1,000,000 rows each effort is timed over 2 rounds instead of 5. The nimb side also reports a
cold start: its handle dropped, the index file evicted from the page cache
(posix_fadvise DONTNEED, which needs no privilege for pages no process maps), the collection
opened again in the same process and the first queries timed one by one.
"""

import os

ONE_THREAD = {v: "1" for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}
for _var, _value in ONE_THREAD.items():
    os.environ.setdefault(_var, _value)

import argparse  # noqa: E402
import dataclasses  # noqa: E402
import gc  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

from suite.context import Context, call_worker, failure, run_worker  # noqa: E402
from suite.report import Table, run_standalone  # noqa: E402
from suite.timing import Summary  # noqa: E402
from workloads import ann  # noqa: E402

K = ann.K
VECTOR = "v"
TARGET_RECALL = 0.9
MAX_DEGREE = 32          # DiskANN and Vamana graph degree; hnswlib M 16 keeps 32 at level 0
BUILD_LIST = 200         # candidates per node while building: enough to join the clusters
PQ_BYTES = 64            # code bytes per vector on both PQ sides
LIST_SIZES = (10, 40, 60, 80, 120, 160, 240, 320)
NPROBES = (1, 2, 4, 8, 16, 32, 64)
SIDES = {"nimb DiskANN": "nimb", "hnswlib": "hnswlib", "faiss IVFPQ": "faiss"}


def pq_bytes(dim):
    """Code bytes per vector: PQ_BYTES, or one per component on narrow data."""
    return min(PQ_BYTES, dim)


def memory():
    """Resident anonymous and file-backed bytes of this process."""
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(("RssAnon:", "RssFile:")):
                key, kb = line.split()[:2]
                out[key.rstrip(":")] = int(kb) * 1024
    return out


def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(path) for f in fs)


def ingested(x, path):
    """A collection holding the rows, inserted in batches and flushed (outside any timing)."""
    import nimb_native as nimb

    schema = nimb.CollectionSchema("dk", vectors=[
        nimb.VectorSchema(VECTOR, nimb.DataType.VECTOR_FP32, x.shape[1])])
    col = nimb.create_and_open(path, schema, durability_mode="interval")
    for s in range(0, len(x), ann.BATCH):
        col.insert([nimb.Doc(str(s + j), vectors={VECTOR: v}) for j, v in enumerate(x[s:s + ann.BATCH])])
    col.flush()
    return col


def build_nimb_vamana(shape, x, path):
    import nimb_native as nimb

    col = ingested(x, path)
    t0 = time.perf_counter()
    col.create_index(VECTOR, nimb.VamanaIndexParam(metric_type=nimb.MetricType.IP,
                                                   max_degree=MAX_DEGREE, search_list_size=BUILD_LIST))
    return time.perf_counter() - t0


def build_nimb(shape, x, path):
    import nimb_native as nimb

    col = ingested(x, path)
    t0 = time.perf_counter()
    col.create_index(VECTOR, nimb.DiskAnnIndexParam(metric_type=nimb.MetricType.IP, max_degree=MAX_DEGREE,
                                                    list_size=BUILD_LIST,
                                                    pq_chunk_num=pq_bytes(x.shape[1])))
    build_s = time.perf_counter() - t0
    size = os.path.getsize(os.path.join(path, "index", f"{VECTOR}.diskann"))

    def searcher(list_size):
        qp = nimb.DiskAnnQueryParam(list_size=list_size)
        return lambda q: [int(d.id) for d in col.query(nimb.Query(VECTOR, vector=q, param=qp), topk=K)]

    return build_s, size, searcher


COLD_QUERIES = 100


def cold_nimb(path, queries, list_size):
    """Latencies of the first queries after the index file left the page cache, and the
    resident memory after them. The caller has dropped every handle on the collection."""
    import nimb_native as nimb

    gc.collect()
    index_file = os.path.join(path, "index", f"{VECTOR}.diskann")
    fd = os.open(index_file, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    t0 = time.perf_counter()
    col = nimb.open(path)
    open_s = time.perf_counter() - t0
    qp = nimb.DiskAnnQueryParam(list_size=list_size)
    lat = []
    for q in queries[:COLD_QUERIES]:
        t0 = time.perf_counter()
        col.query(nimb.Query(VECTOR, vector=q, param=qp), topk=K)
        lat.append(time.perf_counter() - t0)
    out = {"open_s": open_s, "first_s": lat[0], "lat": lat, "list_size": list_size}
    out.update({f"cold {k}": v for k, v in memory().items()})
    del col
    gc.collect()
    return out


def build_hnswlib(shape, x, path):
    import hnswlib

    index = hnswlib.Index(space="ip", dim=x.shape[1])
    index.set_num_threads(1)
    t0 = time.perf_counter()
    index.init_index(max_elements=len(x), ef_construction=ann.EF_CONSTRUCTION, M=ann.PEER_M)
    index.add_items(x, np.arange(len(x)), num_threads=1)
    build_s = time.perf_counter() - t0
    index.save_index(os.path.join(path, "hnsw.bin"))

    def searcher(ef):
        index.set_ef(max(ef, K))
        return lambda q: index.knn_query(q, k=K, num_threads=1)[0][0].tolist()

    return build_s, os.path.getsize(os.path.join(path, "hnsw.bin")), searcher


def build_faiss(shape, x, path):
    import faiss

    faiss.omp_set_num_threads(1)
    quantizer = faiss.IndexFlatIP(x.shape[1])
    index = faiss.IndexIVFPQ(quantizer, x.shape[1], shape.n_list, pq_bytes(x.shape[1]), 8,
                             faiss.METRIC_INNER_PRODUCT)
    t0 = time.perf_counter()
    index.train(x)
    index.add(x)
    build_s = time.perf_counter() - t0
    faiss.write_index(index, os.path.join(path, "ivfpq.index"))

    def searcher(nprobe):
        index.nprobe = nprobe
        return lambda q: index.search(q[None, :], K)[1][0].tolist()

    return build_s, os.path.getsize(os.path.join(path, "ivfpq.index")), searcher


BUILDERS = {"nimb DiskANN": build_nimb, "hnswlib": build_hnswlib, "faiss IVFPQ": build_faiss}


def efforts(side, shape):
    if side == "faiss IVFPQ":
        return [p for p in NPROBES if p <= shape.n_list]
    if side == "hnswlib":
        return [10, 16, 24, 32, 48, 64, 128]
    return list(LIST_SIZES)


def worker_sweep(side, shape, path, truth_file):
    shape = ann.Shape(**shape)
    os.makedirs(path, exist_ok=True)
    __import__({"nimb DiskANN": "nimb_native", "hnswlib": "hnswlib", "faiss IVFPQ": "faiss"}[side])
    base = ann.settled_rss()
    x = shape.load().vectors
    build_s, size, searcher = BUILDERS[side](shape, x, path)
    del x
    ann.settled_rss()
    queries = shape.load().queries
    truth = np.load(truth_file)
    out = {"build_s": build_s, "bytes": size, "base": base,
           "sweep": [ann.measure(searcher(effort), effort, queries, truth, shape.rounds)
                     for effort in efforts(side, shape)]}
    ann.settled_rss()
    out.update(memory())
    if side == "nimb DiskANN":
        del searcher
        good = [p for p in out["sweep"] if p["recall"] >= TARGET_RECALL] or out["sweep"]
        out["cold"] = cold_nimb(path, queries, good[0]["effort"])
    return out


def worker_vamana(shape, path):
    shape = ann.Shape(**shape)
    os.makedirs(path, exist_ok=True)
    return {"build_s": build_nimb_vamana(shape, shape.load().vectors, path)}


WORKERS = {"sweep": worker_sweep, "vamana": worker_vamana}


def call(kind, **args):
    return call_worker(__file__, kind, ONE_THREAD, **args)


def run(ctx):
    if ctx.smoke:
        return run_shape(ctx, ann.SMOKE)
    tables = []
    for n in getattr(ctx, "sizes", None) or [ann.FULL.n]:
        rounds = ann.FULL.rounds if n <= 100_000 else 2
        tables += run_shape(ctx, dataclasses.replace(ann.FULL, n=n, rounds=rounds))
    return tables


def run_shape(ctx, shape):
    data = shape.load()
    truth_file = os.path.join(ctx.workdir, "diskann-truth.npy")
    np.save(truth_file, ann.exact_top(data.vectors, data.queries))
    del data
    peers = getattr(ctx, "peers", ["nimb", "faiss", "hnswlib"])
    results = {}
    for side, peer in SIDES.items():
        if peer not in peers:
            continue
        why = ann.side_status(ctx, ann.Side(side, peer, "", ""))
        if why:
            results[side] = why
            continue
        path = ctx.fresh_dir("diskann", side)
        try:
            results[side] = call("sweep", side=side, shape=vars(shape), path=path, truth_file=truth_file)
        except Exception as e:
            results[side] = failure(e)
        finally:
            shutil.rmtree(path, ignore_errors=True)
        print(f"  diskann: {side} done", file=sys.stderr, flush=True)
    vamana = None
    if "nimb" in peers:
        path = ctx.fresh_dir("diskann", "vamana")
        try:
            vamana = call("vamana", shape=vars(shape), path=path)["build_s"]
        except Exception as e:
            vamana = failure(e)
        finally:
            shutil.rmtree(path, ignore_errors=True)

    build = Table(f"Disk-resident index builds ({shape.n:,} x {shape.dim}, {shape.centres:,} clusters, "
                  "one thread)", ["side"],
                  [("build", "s", False), ("index bytes", "MB", False), ("RssAnon serving", "MB", False),
                   ("RssFile serving", "MB", False)])
    build.notes.append(
        f"nimb DiskANN: `DiskAnnIndexParam(metric_type=IP, max_degree={MAX_DEGREE}, list_size={BUILD_LIST}, "
        f"pq_chunk_num={PQ_BYTES})` (Vamana graph, {PQ_BYTES}-byte PQ codes, the file); nimb Vamana: "
        f"`VamanaIndexParam(max_degree={MAX_DEGREE}, search_list_size={BUILD_LIST})`, graph only; hnswlib: "
        f"M={ann.PEER_M}, ef_construction={ann.EF_CONSTRUCTION}; faiss: `IndexIVFPQ(IndexFlatIP, "
        f"{shape.dim}, {shape.n_list}, {PQ_BYTES}, 8)`, train + add. index bytes: the file each side "
        "writes. Rss*: /proc/self/status of the serving process after the sweep.")
    for side, r in results.items():
        if isinstance(r, str):
            build.add((side,), {"build": r})
            continue
        build.add((side,), {"build": r["build_s"], "index bytes": r["bytes"],
                            "RssAnon serving": r.get("RssAnon"), "RssFile serving": r.get("RssFile")})
        if "cold" in r:
            c = r["cold"]
            lat = Summary.of(c["lat"])
            build.notes.append(
                f"nimb DiskANN cold start at list_size {c['list_size']}: open {c['open_s']:.2f} s, first query "
                f"{c['first_s'] * 1e3:.2f} ms, p50 of the first {len(c['lat'])} queries {lat.median * 1e3:.3f} ms "
                f"(p99 {lat.p99 * 1e3:.3f} ms), then RssAnon {c.get('cold RssAnon', 0) / 2**20:.0f} MB, "
                f"RssFile {c.get('cold RssFile', 0) / 2**20:.0f} MB.")
    if vamana is not None:
        build.add(("nimb Vamana (graph only)",), {"build": vamana})
    sweep = ann.sweep_table(f"recall@10 against queries per second ({shape.n:,} x {shape.dim}); effort: "
                            "list_size (nimb), ef (hnswlib), nprobe (faiss)", "effort", None)
    for side, r in results.items():
        if isinstance(r, str):
            sweep.add((side, "—"), {"recall@10": r})
            continue
        for p in r["sweep"]:
            lat = Summary.of(p["lat"])
            sweep.add((side, p["effort"]), {"recall@10": p["recall"], "recall@10, lowest": p["lowest"],
                                            "QPS": Summary.of(p["qps"]), "p50": lat, "p99": lat.p99})
    best = Table(f"Best queries per second at recall@10 >= {TARGET_RECALL:g}", ["side"],
                 [("QPS", "", True), ("at", "", True), ("recall@10", "fraction", True)])
    for side, r in results.items():
        if isinstance(r, str):
            continue
        good = [p for p in r["sweep"] if p["recall"] >= TARGET_RECALL]
        if good:
            p = max(good, key=lambda p: Summary.of(p["qps"]).median)
            best.add((side,), {"QPS": Summary.of(p["qps"]).median, "at": p["effort"], "recall@10": p["recall"]})
        else:
            best.add((side,), {"QPS": f"no effort reaches {TARGET_RECALL:g}"})
    return [build, sweep, best]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--peers", default="nimb,faiss,hnswlib")
    parser.add_argument("--out", default="")
    parser.add_argument("--sizes", default="", help="row counts, e.g. 100000,1000000 (default 100000)")
    args = parser.parse_args()
    ctx = Context(smoke=args.smoke)
    ctx.peers = args.peers.split(",")
    ctx.sizes = [int(n) for n in args.sizes.split(",") if n]
    run_standalone(ctx, run, args.out)


if __name__ == "__main__":
    if not run_worker(WORKERS):
        main()
