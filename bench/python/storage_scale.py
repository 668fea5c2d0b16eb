"""Storage at scale: ingest, open time and resident memory of one collection size, measured
through whichever nimb_native the interpreter imports, so that two builds can be put side by
side.

For --rows x --dim (100,000 x 128, 1,000,000 x 128 and 100,000 x 768 are the sizes in use):

- ingest: a collection with fields `cat` (string, 20 categories) and `n` (int64) and one FP32
  vector column (flat, inner product) of the suite's clustered data, written in batches of
  1,000 in durability mode "interval" (so the automatic checkpoints every 100 writes count),
  then flush(). Reported: docs/s from create to the return of the last insert (Doc
  construction included), the median and the slowest single insert call, flush time, disk.
  The store is cached under the suite's cache dir, keyed by the module's build, and reused by
  later runs (its ingest figures are reused with it; --rebuild writes it again).
- open and memory, each repeat in a fresh process on a fresh copy of the store: the files
  are read once first (warm page cache); RSS before open, open time, RSS added by open (and
  the peak while opening), RSS added by the first exact top-10 query, RSS after the handle
  is released (del + gc) and after the engine is dropped: the module keeps every engine in
  a process-wide registry until destroy(), so the copy is destroyed. The raw vector bytes
  (rows * dim * 4) and the limit 1.5 * raw + 150 * rows stand beside these figures.
- the engine alone, in another fresh process: the store opened on a worker thread that then
  exits (releasing what the open keeps per thread) and malloc_trim(0): RSS added.
- exact search, in another fresh process: top-10 inner product latency on one thread, the
  median over --queries queries after a warm-up, and recall@10 against numpy's exact answer.

    python bench/python/storage_scale.py --rows 100000 --dim 128 --out a.json
    python bench/python/storage_scale.py --compare before.json after.json
    python bench/python/storage_scale.py --show before.json

Each figure is printed as a markdown table row; --out writes them as JSON.
"""

import argparse
import datetime
import gc
import hashlib
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# One thread for every library this process and its children load (set before numpy loads).
ONE_THREAD = {v: "1" for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}
os.environ.update(ONE_THREAD)

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BENCH_DIR)

from suite.timing import dir_bytes, malloc_trim, peak_rss_bytes, reset_peak_rss, rss_bytes  # noqa: E402

K = 10
BATCH = 1000
VECTOR = "v"


# --- the collection -----------------------------------------------------------------------

def schema(nimb, dim):
    return nimb.CollectionSchema(
        "storage_scale",
        fields=[nimb.FieldSchema("cat", nimb.DataType.STRING),
                nimb.FieldSchema("n", nimb.DataType.INT64)],
        vectors=[nimb.VectorSchema(
            VECTOR, nimb.DataType.VECTOR_FP32, dim,
            index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP))],
    )


def build_id(nimb):
    """A short hash of the loaded extension module: stores written by one build are not
    reused by another, whose format may differ."""
    h = hashlib.sha1()
    with open(nimb.__file__, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()[:12]


def child_ingest(path, rows, dim, nq):
    """Writes the suite's data of rows x dim to a new collection at path; the ingest
    figures. Runs in its own process, so no engine outlives it in the measuring process."""
    import nimb_native as nimb
    from suite import data as datasets
    from suite.context import batches

    data = datasets.load(int(rows), int(dim), nq=int(nq))
    prepared = list(batches(data, BATCH))  # the suite's batches: ids, vectors, categories, ranks
    rss_data = rss_bytes()
    times, ends = [], []
    t0 = time.perf_counter()
    c = nimb.create_and_open(path, schema(nimb, data.dim), durability_mode="interval")
    for b in prepared:
        docs = [nimb.Doc(i, vectors={VECTOR: v}, fields={"cat": cat, "n": int(r)})
                for i, v, cat, r in zip(b.ids, b.vectors, b.category, b.rank)]
        s0 = time.perf_counter()
        status = c.insert(docs)
        times.append(time.perf_counter() - s0)
        ends.append(time.perf_counter() - t0)
        if not status.ok():
            raise RuntimeError(status.message)
    elapsed = time.perf_counter() - t0
    f0 = time.perf_counter()
    c.flush()
    flush_s = time.perf_counter() - f0
    count = c.count()
    if count != data.n:
        raise RuntimeError(f"collection holds {count} documents, expected {data.n}")
    slowest = max(range(len(times)), key=times.__getitem__)
    return {"docs_per_s": data.n / elapsed, "ingest_s": elapsed,
            "batch_median_s": statistics.median(times), "batch_max_s": times[slowest],
            "batch_max_index": slowest, "batches_over_100ms": sum(t > 0.1 for t in times),
            "batch_times_s": times, "batch_ends_s": ends, "flush_s": flush_s, "disk_bytes": dir_bytes(path),
            "rss_with_data": rss_data, "rss_end": rss_bytes(), "rss_peak": peak_rss_bytes()}


def cached_store(nimb, n, dim, nq, rebuild):
    """The directory of the cached store of n x dim for this build, its ingest figures, and
    whether they come from an earlier run."""
    from suite.data import cache_dir

    root = cache_dir() / f"storage-{n}x{dim}-{build_id(nimb)}"
    store, meta = root / "store", root / "ingest.json"
    if rebuild or not meta.exists():
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir(parents=True)
        figures = run_child(["ingest", str(store), str(n), str(dim), str(nq)])
        figures["written"] = datetime.datetime.now().isoformat(timespec="seconds")
        meta.write_text(json.dumps(figures, indent=1))
        return str(store), figures, False
    return str(store), json.loads(meta.read_text()), True


# --- child processes ----------------------------------------------------------------------

def read_all(path):
    buf = bytearray(1 << 20)
    for root, _, files in os.walk(path):
        for name in files:
            with open(os.path.join(root, name), "rb", buffering=0) as f:
                while f.readinto(buf):
                    pass


def child_memory(path, query_file):
    """Open, first query, release and drop of the collection at path (a copy: destroyed)."""
    import numpy as np

    import nimb_native as nimb

    q = np.load(query_file)[0]
    read_all(path)  # warm page cache; reading does not add to RSS
    r0 = time.perf_counter()
    read_all(path)  # the machine's sequential read of the same files from the page cache
    read_s = time.perf_counter() - r0
    gc.collect()
    out = {"rss_before": rss_bytes(), "read_s": read_s, "bytes": dir_bytes(path)}
    peak_ok = reset_peak_rss()
    t0 = time.perf_counter()
    c = nimb.open(path, durability_mode="interval")
    out["open_s"] = time.perf_counter() - t0
    out["rss_open"] = rss_bytes()
    out["rss_open_peak"] = peak_rss_bytes() if peak_ok else None
    out["count"] = c.count()
    hits = c.query(nimb.Query(VECTOR, vector=q), topk=K)
    out["first_query_ids"] = [int(d.id) for d in hits]
    del hits
    out["rss_query"] = rss_bytes()
    del c
    gc.collect()
    out["rss_released"] = rss_bytes()
    nimb.destroy(path)
    gc.collect()
    out["rss_dropped"] = rss_bytes()
    out["rss_trimmed"] = rss_bytes() if malloc_trim() else None
    return out


def child_engine_only(path):
    """RSS of the open engine alone: opened on a worker thread that then exits, so whatever
    the open keeps per thread (parser buffers) is released, then malloc_trim(0)."""
    import threading

    import nimb_native as nimb

    read_all(path)
    gc.collect()
    before = rss_bytes()
    box = {}
    worker = threading.Thread(target=lambda: box.update(c=nimb.open(path, durability_mode="interval")))
    worker.start()
    worker.join()
    malloc_trim()
    return {"rss_engine": rss_bytes() - before, "count": box["c"].count()}


def child_search(path, query_file, warmup):
    warmup = int(warmup)
    """Latency of exact top-10 queries on one thread, and the ids each returned."""
    import numpy as np

    import nimb_native as nimb

    queries = np.load(query_file)
    c = nimb.open(path, durability_mode="interval")
    search = lambda q: c.query(nimb.Query(VECTOR, vector=q), topk=K)  # noqa: E731
    for q in queries[:warmup]:
        search(q)
    lat, ids = [], []
    for q in queries:
        t0 = time.perf_counter()
        hits = search(q)
        lat.append(time.perf_counter() - t0)
        ids.append([int(d.id) for d in hits])
    return {"latencies": lat, "ids": ids}


def run_child(args):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *args],
                         capture_output=True, text=True, timeout=1800)
    if out.returncode != 0:
        raise RuntimeError(f"child {args[0]} failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


# --- figures ------------------------------------------------------------------------------

def fmt(value, unit):
    if value is None:
        return "—"
    if unit == "s":
        return f"{value:.3f} s" if value < 10 else f"{value:.1f} s"
    if unit == "ms":
        return f"{value * 1e3:.2f} ms"
    if unit == "MB":
        return f"{value / 1e6:,.1f} MB"
    if unit == "MB/s":
        return f"{value / 1e6:,.0f} MB/s"
    if unit == "docs/s":
        return f"{value:,.0f} docs/s"
    if unit == "x":
        return f"{value:.2f}x"
    if isinstance(value, float):
        return f"{value:.3f}"
    return f"{value:,}" if isinstance(value, int) else str(value)


def ingest_rates(ing, span=100_000):
    """docs/s over the first and the last `span` documents (Doc construction included), from
    the time each batch returned; nothing for stores written before those times were kept."""
    ends = ing.get("batch_ends_s")
    k = span // BATCH
    if not ends or len(ends) < 2 * k:
        return []
    first = span / ends[k - 1]
    last = span / (ends[-1] - ends[-1 - k])
    return [(f"ingest: rate over the first {span:,} documents", first, "docs/s"),
            (f"ingest: rate over the last {span:,} documents", last, "docs/s"),
            ("ingest: last / first", last / first, "x")]


def measure(args):
    import numpy as np

    import nimb_native as nimb
    from suite import data as datasets
    from suite.peers.numpy_peer import NumpyPeer, exact_answer
    from workloads.search import latencies, recall

    n, dim = args.rows, args.dim
    data = datasets.load(n, dim, nq=args.queries)  # generated and cached before anything is timed
    store, ing, reused = cached_store(nimb, n, dim, args.queries, args.rebuild)
    if args.ingest_only:
        return None
    raw = n * dim * 4
    limit = 1.5 * raw + 150 * n

    work = tempfile.mkdtemp(prefix="nimb-storage-scale-", dir=args.tmp)
    try:
        qfile = os.path.join(work, "queries.npy")
        np.save(qfile, data.queries)
        mem = []
        for _ in range(args.repeats):
            copy = os.path.join(work, "copy")
            shutil.copytree(store, copy)
            mem.append(run_child(["memory", copy, qfile]))
            shutil.rmtree(copy, ignore_errors=True)
        engine = run_child(["engine", store])
        srch = run_child(["search", store, qfile, str(args.warmup)])
    finally:
        shutil.rmtree(work, ignore_errors=True)

    # numpy's brute force on the same queries, right after: a yardstick of the machine's speed
    # at the moment of the run, to read latencies of runs made at different times.
    ref = NumpyPeer()
    ref.load(data)
    for q in data.queries[:args.warmup]:
        ref.search(q, K)
    numpy_p50 = statistics.median(latencies(lambda q: ref.search(q, K), data.queries, 1))
    truth = [exact_answer(data.vectors, q, K) for q in data.queries]
    rec = [recall(found, t) for found, t in zip(srch["ids"], truth)]
    first_ok = recall(mem[0]["first_query_ids"], truth[0])

    def med(key, rel=None):
        vals = [m[key] - (m[rel] if rel else 0) for m in mem if m[key] is not None]
        return statistics.median(vals) if vals else None

    lat = sorted(srch["latencies"])
    figs = [
        ("rows x dim", f"{n:,} x {dim}", ""),
        ("raw vector bytes (rows*dim*4)", raw, "MB"),
        ("memory limit (1.5*raw + 150*rows)", limit, "MB"),
        ("ingest, batches of 1,000, mode interval (Doc construction included)", ing["docs_per_s"], "docs/s"),
        ("ingest: median insert call", ing["batch_median_s"], "ms"),
        ("ingest: slowest insert call (largest stall)", ing["batch_max_s"], "ms"),
        ("ingest: insert calls over 100 ms", ing["batches_over_100ms"], ""),
        ("ingest: flush after the last insert", ing["flush_s"], "s"),
        *ingest_rates(ing),
        ("disk after flush", ing["disk_bytes"], "MB"),
        ("ingest: peak RSS of the writing process, less its data", ing["rss_peak"] - ing["rss_with_data"], "MB"),
        ("RSS before open", med("rss_before"), "MB"),
        ("open (warm page cache)", med("open_s"), "s"),
        ("open: store bytes per second", mem[0]["bytes"] / med("open_s"), "MB/s"),
        ("reading the store's files from the page cache (bytes per second)", mem[0]["bytes"] / med("read_s"), "MB/s"),
        ("RSS added by open", med("rss_open", "rss_before"), "MB"),
        ("RSS added by open, peak while opening", med("rss_open_peak", "rss_before"), "MB"),
        ("peak RSS while opening / RSS after open", med("rss_open_peak") / med("rss_open")
         if med("rss_open_peak") else None, "x"),
        ("RSS added by open / raw vector bytes", med("rss_open", "rss_before") / raw, "x"),
        ("RSS of the engine alone (opened on a thread that exits, then malloc_trim)", engine["rss_engine"], "MB"),
        ("RSS added after first query (vs before open)", med("rss_query", "rss_before"), "MB"),
        ("RSS added by the first query itself", med("rss_query", "rss_open"), "MB"),
        ("RSS added after first query / limit", med("rss_query", "rss_before") / limit, "x"),
        ("RSS after release (del + gc), vs before open", med("rss_released", "rss_before"), "MB"),
        ("RSS after engine dropped (destroy), vs before open", med("rss_dropped", "rss_before"), "MB"),
        ("RSS after engine dropped and malloc_trim(0), vs before open", med("rss_trimmed", "rss_before"), "MB"),
        ("exact top-10 IP, one thread, p50", statistics.median(lat), "ms"),
        ("exact top-10 IP, one thread, p99", lat[min(len(lat) - 1, round(0.99 * (len(lat) - 1)))], "ms"),
        ("recall@10, minimum over queries", min(rec), ""),
        ("numpy brute force top-10, one thread, p50 (machine yardstick)", numpy_p50, "ms"),
    ]
    if not first_ok == 1.0:
        figs.append(("recall@10 of the first query in the memory run", first_ok, ""))
    counts = {m["count"] for m in mem}
    if counts != {n}:
        figs.append(("count() after open (expected rows)", ", ".join(map(str, sorted(counts))), ""))
    result = {
        "meta": {"rows": n, "dim": dim, "module": nimb.__file__, "build": build_id(nimb),
                 "run": datetime.datetime.now().isoformat(timespec="seconds"),
                 "machine": f"{platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}",
                 "load_average_1m_at_end": os.getloadavg()[0], "repeats": args.repeats, "queries": len(lat), "warmup": args.warmup,
                 "ingest_reused_from": ing.get("written") if reused else None},
        "figures": [{"figure": f, "value": v, "unit": u} for f, v, u in figs],
        "raw": {"ingest": ing, "memory_runs": [{k: v for k, v in m.items() if k != "first_query_ids"}
                                               for m in mem],
                "latencies_s": srch["latencies"]},
    }
    return result


def print_table(result):
    meta = result["meta"]
    print(f"### Storage at scale, {meta['rows']:,} x {meta['dim']} ({meta['module']})\n")
    if meta.get("ingest_reused_from"):
        print(f"Ingest figures from the cached store written {meta['ingest_reused_from']}.\n")
    print("| figure | value |\n|---|---:|")
    for f in result["figures"]:
        print(f"| {f['figure']} | {fmt(f['value'], f['unit'])} |", flush=True)


def compare(a_path, b_path):
    with open(a_path) as f:
        a = json.load(f)
    with open(b_path) as f:
        b = json.load(f)
    before = {f["figure"]: f for f in a["figures"]}
    after = {f["figure"]: f for f in b["figures"]}
    order = list(before) + [k for k in after if k not in before]
    print(f"before: {a_path} ({a['meta']['module']})  \nafter: {b_path} ({b['meta']['module']})\n")
    print("| figure | before | after | after / before |\n|---|---:|---:|---:|")
    for key in order:
        x, y = before.get(key), after.get(key)
        unit = (x or y)["unit"]
        vx = x["value"] if x else None
        vy = y["value"] if y else None
        ratio = "—"
        if isinstance(vx, (int, float)) and isinstance(vy, (int, float)) and vx:
            ratio = f"{vy / vx:.2f}"
        print(f"| {key} | {fmt(vx, unit)} | {fmt(vy, unit)} | {ratio} |")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        kind, rest = sys.argv[2], sys.argv[3:]
        out = {"ingest": child_ingest, "memory": child_memory, "engine": child_engine_only,
               "search": child_search}[kind](*rest)
        print(json.dumps(out))
        return
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rows", type=int, default=100_000)
    p.add_argument("--dim", type=int, default=128)
    p.add_argument("--queries", type=int, default=200, help="timed queries (also the recall set)")
    p.add_argument("--warmup", type=int, default=20, help="queries run before timing")
    p.add_argument("--repeats", type=int, default=3, help="fresh processes for open and memory")
    p.add_argument("--rebuild", action="store_true", help="write the cached store again")
    p.add_argument("--ingest-only", action="store_true",
                   help="only write (or find) the cached store, to split a long run in two")
    p.add_argument("--tmp", default=None, help="directory for the copies of the store")
    p.add_argument("--out", help="JSON result file")
    p.add_argument("--show", metavar="RESULT", help="print a result file as a table and exit")
    p.add_argument("--compare", nargs=2, metavar=("BEFORE", "AFTER"),
                   help="print two result files side by side and exit")
    args = p.parse_args()
    if args.compare:
        compare(*args.compare)
        return
    if args.show:
        with open(args.show) as f:
            print_table(json.load(f))
        return
    result = measure(args)
    if result is None:
        print(f"store of {args.rows:,} x {args.dim} written or found in the cache")
        return
    print_table(result)
    if args.out:
        with open(args.out, "w") as f:
            json.dump(result, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
