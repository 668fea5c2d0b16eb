"""Index management at 1,000,000 x 128: filtered search on a field of 100 values (nimb with an
inverted index beside numpy, faiss and LanceDB), nimb's INT8 and FP16 vector columns beside
FP32, the build time of an inverted index, and ingest with and without one.

Every measured side runs in a fresh process of its own (this script with --worker), so the
resident memory reported beside a time is that side's alone."""

import os

# One thread per side: set before numpy, faiss or lancedb load, here and in the workers.
ONE_THREAD = {v: "1" for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                               "LANCE_CPU_THREADS", "RAYON_NUM_THREADS")}
for _var, _value in ONE_THREAD.items():
    os.environ.setdefault(_var, _value)

import gc  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

from suite import data as datasets  # noqa: E402
from suite.context import call_worker, failure, main, run_worker  # noqa: E402
from suite.peers.numpy_peer import exact_answer  # noqa: E402
from suite.report import Table  # noqa: E402
from suite.timing import Summary, dir_bytes, malloc_trim, rss_bytes  # noqa: E402

K = 10
N, DIM = 1_000_000, 128
INGEST_N = 100_000
FIELD = "cat"
VECTOR = "v"
FILTER_SIDES = ["nimb", "numpy", "faiss", "lancedb"]
QUANTS = ["FP32", "INT8", "FP16"]
CODE_BYTES = {"FP32": 4, "INT8": 1, "FP16": 2}
DECODE_SAMPLE = 10_000
LANCE_TABLE = "items"


def filter_tag(i):
    """The field value query i filters on: 30 queries cover 30 of the 100 values."""
    return (42 + 37 * i) % datasets.TAGS


def filter_expr(tag):
    return f"{FIELD} = 'v{tag}'"


# --- workers: each runs in a fresh process and returns a dict --------------------------------

def timed_queries(search, queries, rounds):
    """One untimed round (its answers are returned for recall, and it warms caches), then
    `rounds` timed rounds over all queries."""
    ids = [search(i, q) for i, q in enumerate(queries)]
    lat = []
    for _ in range(rounds):
        for i, q in enumerate(queries):
            t0 = time.perf_counter()
            search(i, q)
            lat.append(time.perf_counter() - t0)
    return ids, lat


def settled_rss():
    gc.collect()
    malloc_trim()
    return rss_bytes()


def nimb_schema(nimb, dim):
    return nimb.CollectionSchema(
        "indexes", fields=[nimb.FieldSchema(FIELD, nimb.DataType.STRING)],
        vectors=[nimb.VectorSchema(VECTOR, nimb.DataType.VECTOR_FP32, dim,
                                   index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP))])


def nimb_docs(nimb, vectors, tags, start):
    return [nimb.Doc(str(start + j), vectors={VECTOR: v}, fields={FIELD: f"v{t}"})
            for j, (v, t) in enumerate(zip(vectors, tags))]


def inverted_index(nimb, col):
    """Builds the inverted index on FIELD: its time in seconds."""
    t0 = time.perf_counter()
    col.create_index(FIELD, nimb.InvertIndexParam())
    return time.perf_counter() - t0


def worker_nimb_store(path, n, dim, nq):
    """The suite's data of n x dim with the field of 100 values, in a new collection, no
    index; batches of 10,000 (this store is not what is timed)."""
    import nimb_native as nimb

    data = datasets.load(n, dim, nq=nq)
    tags = datasets.tags(n)
    col = nimb.create_and_open(path, nimb_schema(nimb, dim), durability_mode="interval")
    for start in range(0, n, 10_000):
        status = col.insert(nimb_docs(nimb, data.vectors[start:start + 10_000],
                                      tags[start:start + 10_000], start))
        if not status.ok():
            raise RuntimeError(status.message)
    col.flush()
    if col.count() != n:
        raise RuntimeError(f"collection holds {col.count()} documents, expected {n}")
    return {"disk": dir_bytes(path)}


def worker_lancedb_store(path, n, dim, nq):
    """The same rows in a LanceDB table (one write), then its BITMAP scalar index on the
    field, timed."""
    import lancedb
    import pyarrow as pa

    data = datasets.load(n, dim, nq=nq)
    flat = pa.array(data.vectors.reshape(-1), type=pa.float32())
    table = pa.table({
        "id": pa.array(np.arange(n, dtype=np.int64)),
        "vector": pa.FixedSizeListArray.from_arrays(flat, dim),
        FIELD: pa.array(datasets.tag_names(datasets.tags(n)), pa.string()),
    })
    del data, flat
    db = lancedb.connect(path)
    tbl = db.create_table(LANCE_TABLE, data=table)
    t0 = time.perf_counter()
    tbl.create_scalar_index(FIELD, index_type="BITMAP")
    return {"index_s": time.perf_counter() - t0}


def worker_filtered(side, path, n, dim, nq, query_file, rounds):
    """Filtered top-K latency of one side, the ids each query found, and resident memory:
    RSS once the libraries are imported (base) and after the queries."""
    queries = np.load(query_file)
    tags_of_query = [filter_tag(i) for i in range(len(queries))]
    out = {}
    if side == "nimb":
        import nimb_native as nimb
        base = settled_rss()
        col = nimb.open(path, durability_mode="interval")

        def search(i, q):
            hits = col.query(nimb.Query(VECTOR, vector=q), topk=K,
                             filter=filter_expr(tags_of_query[i]))
            return [int(d.id) for d in hits]

        ids, lat = timed_queries(search, queries, max(1, rounds // 5))
        out["nimb, no index"] = {"ids": ids, "lat": lat, "rss": settled_rss(), "base": base}
        out["index_s"] = inverted_index(nimb, col)
        ids, lat = timed_queries(search, queries, rounds)
        out["nimb"] = {"ids": ids, "lat": lat, "rss": settled_rss(), "base": base}
        return out

    tags = datasets.tags(n)
    if side == "lancedb":
        import lancedb
        base = settled_rss()
        tbl = lancedb.connect(path).open_table(LANCE_TABLE)

        def search(i, q):
            hits = (tbl.search(q, vector_column_name="vector").distance_type("dot")
                    .where(filter_expr(tags_of_query[i]), prefilter=True)
                    .select(["id", "_distance"]).limit(K).to_arrow())
            return [int(x) for x in hits.column("id").to_pylist()]
    elif side == "faiss":
        import faiss
        faiss.omp_set_num_threads(1)
        base = settled_rss()
        data = datasets.load(n, dim, nq=nq)
        index = faiss.IndexFlatIP(dim)
        index.add(data.vectors)
        del data
        # One bitmap per filter value, built before the clock; the selector reads the bitmap,
        # which therefore stays referenced.
        params = {}
        for t in set(tags_of_query):
            bitmap = np.packbits(tags == t, bitorder="little")
            sel = faiss.IDSelectorBitmap(n, faiss.swig_ptr(bitmap))
            params[t] = (faiss.SearchParameters(sel=sel), sel, bitmap)

        def search(i, q):
            _, idx = index.search(q[None, :], K, params=params[tags_of_query[i]][0])
            return [int(x) for x in idx[0] if x >= 0]
    elif side == "numpy":
        base = settled_rss()
        x = datasets.load(n, dim, nq=nq).vectors
        # The rows of each filter value, listed before the clock: numpy scores only those.
        rows = {t: np.flatnonzero(tags == t) for t in set(tags_of_query)}

        def search(i, q):
            r = rows[tags_of_query[i]]
            scores = x[r] @ q
            k = min(K, len(r))
            top = np.argpartition(-scores, k - 1)[:k]
            return [int(j) for j in r[top[np.argsort(-scores[top], kind="stable")]]]
    else:
        raise ValueError(side)
    ids, lat = timed_queries(search, queries, rounds)
    out[side] = {"ids": ids, "lat": lat, "rss": settled_rss(), "base": base}
    return out


def worker_quantized(path, quant, query_file, rounds, sample_ids_file, sample_file):
    """Top-K latency (no filter) on the column re-encoded as quant (FP32: left as written),
    the ids found, RSS, the time of the re-encoding, the size on disk after a checkpoint, and
    the values fetch returns for the rows of sample_ids_file (written to sample_file) to
    check the decoding."""
    import nimb_native as nimb

    queries = np.load(query_file)
    sample = np.load(sample_ids_file)
    base = settled_rss()
    col = nimb.open(path, durability_mode="interval")
    out = {"base": base, "rss_open": settled_rss()}
    if quant != "FP32":
        param = nimb.FlatIndexParam(metric_type=nimb.MetricType.IP,
                                    quantize_type=getattr(nimb.QuantizeType, quant))
        t0 = time.perf_counter()
        col.create_index(VECTOR, param)
        out["index_s"] = time.perf_counter() - t0

    def search(i, q):
        return [int(d.id) for d in col.query(nimb.Query(VECTOR, vector=q), topk=K)]

    out["ids"], out["lat"] = timed_queries(search, queries, rounds)
    out["rss"] = settled_rss()
    got = col.fetch([str(i) for i in sample], include_vector=True)
    np.save(sample_file, np.array([got[str(i)].vector(VECTOR) for i in sample], dtype=np.float32))
    col.flush()
    out["disk"] = dir_bytes(path)
    return out


def worker_decoded(path, quant, out_file):
    """Every stored vector of the column re-encoded as quant, as the engine returns it, in
    row order (used when the engine's decoding differs from the one computed here)."""
    import nimb_native as nimb

    col = nimb.open(path, durability_mode="interval")
    col.create_index(VECTOR, nimb.FlatIndexParam(metric_type=nimb.MetricType.IP,
                                                 quantize_type=getattr(nimb.QuantizeType, quant)))
    n = col.count()
    parts = []
    for start in range(0, n, 10_000):
        ids = [str(i) for i in range(start, min(n, start + 10_000))]
        got = col.fetch(ids, include_vector=True)
        parts.append(np.array([got[i].vector(VECTOR) for i in ids], dtype=np.float32))
    np.save(out_file, np.concatenate(parts))
    return {"rows": n}


def worker_build_after_flush(path):
    """create_index on the field of a store just opened and flushed: the time of each."""
    import nimb_native as nimb

    col = nimb.open(path, durability_mode="interval")
    t0 = time.perf_counter()
    col.flush()
    flush_s = time.perf_counter() - t0
    return {"flush_s": flush_s, "index_s": inverted_index(nimb, col)}


def worker_ingest(path, n, dim, nq, batch, with_index):
    """Ingest of n x dim in batches, durability mode interval, into a new collection, with
    the inverted index on the field created first or not: every insert call's time (the Docs
    are built before the clock), and the ids of one filtered query afterwards."""
    import nimb_native as nimb

    data = datasets.load(n, dim, nq=nq)
    tags = datasets.tags(n)
    prepared = [nimb_docs(nimb, data.vectors[s:s + batch], tags[s:s + batch], s)
                for s in range(0, n, batch)]
    col = nimb.create_and_open(path, nimb_schema(nimb, dim), durability_mode="interval")
    if with_index:
        inverted_index(nimb, col)
    times = []
    t0 = time.perf_counter()
    for docs in prepared:
        s0 = time.perf_counter()
        status = col.insert(docs)
        times.append(time.perf_counter() - s0)
        if not status.ok():
            raise RuntimeError(status.message)
    elapsed = time.perf_counter() - t0
    hits = col.query(nimb.Query(VECTOR, vector=data.queries[0]), topk=K,
                     filter=filter_expr(filter_tag(0)))
    return {"docs_per_s": n / elapsed, "batch_s": times, "ids": [int(d.id) for d in hits],
            "count": col.count()}


WORKERS = {"nimb_store": worker_nimb_store, "lancedb_store": worker_lancedb_store,
           "filtered": worker_filtered, "quantized": worker_quantized,
           "decoded": worker_decoded, "build_after_flush": worker_build_after_flush,
           "ingest": worker_ingest}


def call(kind, **args):
    """Runs a worker in a fresh process; its dict, or RuntimeError with its stderr."""
    return call_worker(__file__, kind, ONE_THREAD, **args)


# --- the tables ------------------------------------------------------------------------------

def recall(found, truth):
    if not truth:
        return 1.0
    return len(set(found[:K]) & set(truth)) / len(truth)


def min_recall(ids, truths):
    return min(recall(f, t) for f, t in zip(ids, truths))


def verdict(ok):
    return "met" if ok else "MISSED"


def decode_int8(x):
    """Row-wise symmetric INT8 as the engine stores it: scale = max|x| / 127, code =
    x * (1 / scale) rounded half away from zero and clamped to +-127; decoded value = code *
    scale, all in float32 (x / scale instead rounds the other way on rare near-ties)."""
    peak = np.abs(x).max(axis=1, keepdims=True)
    scale = np.where(peak > 0, peak / np.float32(127), np.float32(1)).astype(np.float32)
    q = x * (np.float32(1) / scale)
    whole = np.trunc(q)
    codes = whole + np.where(np.abs(q - whole) >= 0.5, np.sign(q), 0)
    return (np.clip(codes, -127, 127) * scale).astype(np.float32)


def decode(x, quant):
    if quant == "INT8":
        return decode_int8(x)
    if quant == "FP16":
        return x.astype(np.float16).astype(np.float32)
    return x


def differences(x, decoded, engine, quant):
    """Where the engine's values differ from the decoding computed here, in words; for FP16,
    how many of those values are exact ties of numpy's rounding (half a unit of the last
    place) and how many lie in the half-precision subnormal range (below 2^-14)."""
    differ = engine != decoded
    text = f"{int(differ.sum()):,} of {x.size:,} values"
    if quant == "FP16":
        xv = x[differ]
        sub = np.abs(xv) < 2.0 ** -14
        tie = ((xv.view(np.uint32) & 0x1FFF) == 0x1000) & ~sub
        text += (f": {int(tie.sum()):,} ties, {int(sub.sum()):,} subnormal, "
                 f"{int((~tie & ~sub).sum()):,} other")
    return text


def encoded_bytes(n, dim, quant):
    # INT8 keeps one float32 scale per row beside its codes.
    return n * dim * CODE_BYTES[quant] + (n * 4 if quant == "INT8" else 0)


def nimb_store(ctx, n, dim, nq):
    """nimb's store of the data with the field (no index), written once per run."""
    key = ("indexes-nimb", n, dim)
    if key not in ctx.stores:
        path = ctx.fresh_dir("indexes", "nimb", n, dim)
        call("nimb_store", path=path, n=n, dim=dim, nq=nq)
        ctx.stores[key] = path
    return ctx.stores[key]


def copy_of(ctx, store, *name):
    path = ctx.fresh_dir("indexes", *name)
    shutil.copytree(store, path)
    return path


def filtered_search(ctx, data, store, query_file, rounds, builds):
    table = Table(f"Filtered search, top-{K} inner product, 1% of the rows "
                  "(target: nimb p50 <= 1.5 x faiss and below LanceDB)",
                  ["side", "rows x dim"],
                  [("p50", "ms", False), ("p99", "ms", False), ("recall@10", "", True),
                   ("RSS", "MB", False), ("RSS added", "MB", False)], headline="p50")
    nq = len(data.queries)
    table.notes.append(
        f"Field `{FIELD}` of 100 values, each on 1% of the rows, placed independently of the "
        f"clusters; query i filters on one value by equality ({nq} values over {nq} queries, "
        f"{rounds} timed rounds after an untimed one). One thread per side, each side in a "
        "fresh process.")
    table.notes.append(
        "nimb: filter string `cat = 'v42'` with an inverted index on the field (row 'nimb') "
        "and without one (row 'nimb, no index', measured in the same process before the "
        "index is built); numpy: the rows of each value listed before the clock, scored by "
        "gather and matrix-vector product; faiss: IndexFlatIP with an IDSelectorBitmap per "
        "value built before the clock; LanceDB: BITMAP scalar index on the field, exact scan "
        "(no vector index) with prefilter=True.")
    table.notes.append(
        "recall@10: the lowest over the queries, against numpy's exact answer over the rows "
        "the filter keeps. RSS: the process after the queries (gc and malloc_trim first); "
        "RSS added: less the process once its libraries were imported.")
    key_dim = f"{data.n:,} x {data.dim}"
    tags = datasets.tags(data.n)
    truths = [exact_answer(data.vectors, q, K, tags == filter_tag(i))
              for i, q in enumerate(data.queries)]
    p50 = {}
    for side in FILTER_SIDES:
        if side not in ctx.peers:
            continue
        peer, version = ctx.probe(side)
        if peer is None:
            table.add((side, key_dim), {"p50": version})
            continue
        path = ""
        try:
            if side == "nimb":
                path = copy_of(ctx, store, "filtered", "nimb")
            elif side == "lancedb":
                path = ctx.fresh_dir("indexes", "lancedb", data.n)
                builds["lancedb"] = call("lancedb_store", path=path, n=data.n, dim=data.dim,
                                         nq=len(data.queries))["index_s"]
            out = call("filtered", side=side, path=path, n=data.n, dim=data.dim,
                       nq=len(data.queries), query_file=query_file, rounds=rounds)
            if side == "nimb":
                builds["nimb"] = out["index_s"]
            for name in ([side, "nimb, no index"] if side == "nimb" else [side]):
                r = out[name]
                if "unavailable" in r:
                    table.add((name, key_dim), {"p50": r["unavailable"]})
                    continue
                lat = Summary.of(r["lat"])
                p50[name] = lat.median
                table.add((name, key_dim), {"p50": lat, "p99": lat.p99,
                                            "recall@10": min_recall(r["ids"], truths),
                                            "RSS": r["rss"], "RSS added": r["rss"] - r["base"]})
        except Exception as e:
            table.add((side, key_dim), {"p50": failure(e)})
        finally:
            if path:
                shutil.rmtree(path, ignore_errors=True)
    if "nimb" in p50 and "faiss" in p50 and "lancedb" in p50:
        ok = p50["nimb"] <= 1.5 * p50["faiss"] and p50["nimb"] < p50["lancedb"]
        table.notes.append(
            f"Target: nimb p50 / faiss p50 = {p50['nimb'] / p50['faiss']:.2f} (<= 1.5), "
            f"nimb p50 / LanceDB p50 = {p50['nimb'] / p50['lancedb']:.2f} (< 1): "
            f"{verdict(ok)}.")
    return table


def quantized_columns(ctx, data, store, query_file, rounds):
    table = Table(f"Quantized vector columns, exact top-{K} inner product, no filter "
                  "(target: INT8 and FP16 p50 <= 1.2 x FP32)",
                  ["column", "rows x dim"],
                  [("p50", "ms", False), ("p99", "ms", False), ("recall@10", "", True),
                   ("recall@10 vs FP32 answer", "", True), ("decoding", "", True),
                   ("re-encode", "ms", False), ("encoded vectors", "MB", False),
                   ("RSS added", "MB", False), ("disk", "MB", False)],
                  headline="p50", reference="FP32")
    table.notes.append(
        "Each column is its own collection: a copy of the FP32 store, opened in a fresh "
        "process, then `create_index('v', FlatIndexParam(metric_type=IP, quantize_type=...))` "
        "(FP32: left as written). One thread.")
    table.notes.append(
        "recall@10: the lowest over the queries, against numpy's exact answer over the decoded "
        "matrix (INT8: code * scale per row, scale = max|x| / 127, code = x * (1 / scale) "
        "rounded half away from zero and clamped to +-127; FP16: numpy's float16 rounding). 'decoding' compares "
        f"that matrix with the values the engine returns for {DECODE_SAMPLE:,} random rows; "
        "where they differ, recall is taken against the engine's values for every row. "
        "'recall@10 vs FP32 answer' (the mean) is what the encoding costs in answers.")
    table.notes.append(
        "encoded vectors: rows x dim x bytes per value (INT8 with a float32 scale per row); "
        "RSS added: the process after open, re-encoding and the queries, less before open; "
        "disk: the store after a checkpoint.")
    key_dim = f"{data.n:,} x {data.dim}"
    fp32_truth = [exact_answer(data.vectors, q, K) for q in data.queries]
    rng = np.random.default_rng(11)
    sample = np.sort(rng.choice(data.n, min(DECODE_SAMPLE, data.n), replace=False))
    sample_ids_file = os.path.join(ctx.workdir, "decode-sample-ids.npy")
    np.save(sample_ids_file, sample)
    p50 = {}
    for quant in QUANTS:
        key = (quant, key_dim)
        path = ""
        try:
            path = copy_of(ctx, store, "quantized", quant)
            sample_file = os.path.join(ctx.workdir, f"sample-{quant}.npy")
            out = call("quantized", path=path, quant=quant, query_file=query_file,
                       rounds=rounds, sample_ids_file=sample_ids_file, sample_file=sample_file)
            if "unavailable" in out:
                table.add(key, {"p50": out["unavailable"]})
                continue
            decoded = decode(data.vectors, quant)
            engine = np.load(sample_file)
            diff = float(np.abs(engine - decoded[sample]).max())
            if diff == 0:
                decoding = f"equal on {len(sample):,} rows"
            elif quant != "FP32" and not np.abs(engine - data.vectors[sample]).any():
                # Nothing to compare: fetch hands back the values as written.
                decoding = "fetch returns the FP32 values; recall against this decoding"
            else:
                fresh = copy_of(ctx, store, "decoded", quant)
                full = os.path.join(ctx.workdir, f"decoded-{quant}.npy")
                call("decoded", path=fresh, quant=quant, out_file=full)
                shutil.rmtree(fresh, ignore_errors=True)
                engine_all = np.load(full)
                os.remove(full)
                decoding = (f"differs on {differences(data.vectors, decoded, engine_all, quant)}"
                            f" (max |diff| {diff:.2g}): recall against the engine's values")
                decoded = engine_all
            truths = [exact_answer(decoded, q, K) for q in data.queries]
            lat = Summary.of(out["lat"])
            p50[quant] = lat.median
            table.add(key, {
                "p50": lat, "p99": lat.p99, "recall@10": min_recall(out["ids"], truths),
                "recall@10 vs FP32 answer": statistics.mean(
                    recall(f, t) for f, t in zip(out["ids"], fp32_truth)),
                "decoding": decoding if quant != "FP32" else "—",
                "re-encode": out.get("index_s"),
                "encoded vectors": encoded_bytes(data.n, data.dim, quant),
                "RSS added": out["rss"] - out["base"], "disk": out["disk"]})
            del decoded
        except Exception as e:
            table.add(key, {"p50": failure(e)})
        finally:
            if path:
                shutil.rmtree(path, ignore_errors=True)
    if all(q in p50 for q in QUANTS):
        ratios = {q: p50[q] / p50["FP32"] for q in ("INT8", "FP16")}
        table.notes.append(
            "Target: " + ", ".join(f"{q} p50 / FP32 p50 = {r:.2f}" for q, r in ratios.items())
            + f" (<= 1.2): {verdict(all(r <= 1.2 for r in ratios.values()))}.")
    return table


def index_builds(ctx, store, n, builds):
    table = Table(f"Building a scalar index on {n:,} documents (field of 100 values)",
                  ["side", "rows"], [("index", "", True), ("build", "ms", False),
                                     ("flush() before", "ms", False)], headline="build")
    table.notes.append(
        "nimb: `create_index('cat', InvertIndexParam())` on a store just opened (the store "
        "of the filtered-search table), and on another copy just opened and then flushed "
        "(the call checkpoints, which rewrites the document snapshot unless the last "
        "checkpoint left it current); LanceDB: `create_scalar_index('cat', "
        "index_type='BITMAP')` right after its table was written. One run each.")
    if "nimb" in builds and not isinstance(builds["nimb"], str):
        path = copy_of(ctx, store, "build", "nimb")
        try:
            builds["nimb, after flush()"] = call("build_after_flush", path=path)
        except Exception as e:
            builds["nimb, after flush()"] = failure(e)
        finally:
            shutil.rmtree(path, ignore_errors=True)
    rows = f"{n:,}"
    for side, what in (("nimb", "inverted"), ("nimb, after flush()", "inverted"),
                       ("lancedb", "BITMAP")):
        if side not in builds:
            continue
        value = builds[side]
        if isinstance(value, str):
            table.add((side, rows), {"index": what, "build": value})
        elif isinstance(value, dict):
            table.add((side, rows), {"index": what, "build": Summary.of([value["index_s"]]),
                                     "flush() before": Summary.of([value["flush_s"]])})
        else:
            table.add((side, rows), {"index": what, "build": Summary.of([value])})
    return table


def ingest_with_index(ctx):
    data = ctx.dataset(INGEST_N, DIM)
    batch = 100 if ctx.smoke else 1000
    # A run takes about a second: more of them than elsewhere, so that the ratio of the two
    # medians stands clear of the machine's noise.
    repeats = 1 if ctx.smoke else max(ctx.repeats, 5)
    nbatches = -(-data.n // batch)
    window = max(1, nbatches // 10)
    middle = max(0, nbatches // 2 - window // 2)
    spans = {"first": (0, window), "middle": (middle, middle + window),
             "last": (nbatches - window, nbatches)}
    table = Table(f"Ingest with and without an inverted index ({data.n:,} x {data.dim}, "
                  f"batches of {batch:,}; target: with >= 0.9 x without)",
                  ["inverted index", "rows x dim"],
                  [("docs/s", "", True)] + [(f"batch, {s} {window}", "ms", False) for s in spans]
                  + [("slowest batch", "ms", False), ("recall@10, filter", "", True)],
                  headline="docs/s", reference="without")
    table.notes.append(
        "Durability mode interval (an automatic checkpoint every 100 writes: the slowest "
        f"batch is one of them). docs/s from the first insert to the return of the last; the "
        f"Docs are built before the clock. 'batch, first/middle/last {window}': the median "
        f"insert call of that window of batches, to show whether inserts slow down as the "
        f"collection (and its index) grows. {repeats} runs each, alternating, each in a "
        "fresh process.")
    table.notes.append(
        "recall@10, filter: one query filtered on one value after the last insert, against "
        "numpy's exact answer, to check the index kept up with the writes.")
    key_dim = f"{data.n:,} x {data.dim}"
    tags = datasets.tags(data.n)
    truth = exact_answer(data.vectors, data.queries[0], K, tags == filter_tag(0))
    runs = {False: [], True: []}
    errors = {}
    for rep in range(repeats):
        for with_index in (False, True):
            if with_index in errors:
                continue
            path = ctx.fresh_dir("indexes", "ingest", int(with_index), rep)
            try:
                out = call("ingest", path=path, n=data.n, dim=data.dim, nq=len(data.queries),
                           batch=batch, with_index=with_index)
                if "unavailable" in out:
                    errors[with_index] = out["unavailable"]
                elif out["count"] != data.n:
                    errors[with_index] = f"failed: {out['count']} documents after ingest"
                else:
                    runs[with_index].append(out)
            except Exception as e:
                errors[with_index] = failure(e)
            finally:
                shutil.rmtree(path, ignore_errors=True)
    for with_index, name in ((False, "without"), (True, "with, on cat")):
        if with_index in errors:
            table.add((name, key_dim), {"docs/s": errors[with_index]})
            continue
        rs = runs[with_index]
        values = {"docs/s": Summary.of([r["docs_per_s"] for r in rs]),
                  "slowest batch": Summary.of([max(r["batch_s"]) for r in rs]),
                  "recall@10, filter": min(recall(r["ids"], truth) for r in rs)}
        for s, (a, b) in spans.items():
            values[f"batch, {s} {window}"] = Summary.of(
                [statistics.median(r["batch_s"][a:b]) for r in rs])
        table.add((name, key_dim), values)
    if runs[False] and runs[True]:
        ratio = (statistics.median(r["docs_per_s"] for r in runs[True])
                 / statistics.median(r["docs_per_s"] for r in runs[False]))
        table.notes.append(f"Target: with / without = {ratio:.2f} (>= 0.9): {verdict(ratio >= 0.9)}.")
    return table


def run(ctx):
    """The four tables of this workload."""
    ctx.versions.setdefault("nimb", "this build")
    data = ctx.dataset(N, DIM)
    nq = len(data.queries)
    query_file = os.path.join(ctx.workdir, f"queries-{data.n}x{data.dim}.npy")
    np.save(query_file, data.queries)
    rounds = 1 if ctx.smoke else 10
    builds = {}
    tables = []
    try:
        store = nimb_store(ctx, data.n, data.dim, nq)
    except Exception as e:
        store, reason = None, failure(e)
    if store is None:
        for title in ("Filtered search", "Quantized vector columns"):
            t = Table(title, ["side"], [("p50", "ms", False)])
            t.add(("nimb",), {"p50": reason})
            tables.append(t)
    else:
        tables.append(filtered_search(ctx, data, store, query_file, rounds, builds))
        tables.append(quantized_columns(ctx, data, store, query_file, rounds))
    tables.append(index_builds(ctx, store, data.n, builds))
    tables.append(ingest_with_index(ctx))
    return tables


if __name__ == "__main__":
    if not run_worker(WORKERS):
        # --rows N: every table at N rows with every peer, to try the script out.
        if "--rows" in sys.argv:
            N = INGEST_N = int(sys.argv[sys.argv.index("--rows") + 1])
        main(run)
