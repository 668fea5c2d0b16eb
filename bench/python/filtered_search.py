"""Filtered approximate search at 100,000 x 128 clustered unit vectors: for filters admitting
0.1%, 1%, 10% and 50% of the documents, with and without an inverted index on the filtered
field, over the default graph index and an IVF index: how many hits each query returns
against min(topk, admitted) (admitted with a score inside the query parameters' radius
0.0), recall@10 against numpy's exact answer over the admitted
documents, and p50 latency (one thread, one query per Python call). Also the exact pass
(is_linear) at the same selectivities, which is what the planner's crossover weighs.

    python bench/python/filtered_search.py [--n 100000] [--queries 200] [--lancedb] [--chroma]
"""

import argparse
import os
import resource
import shutil
import tempfile
import time

import numpy as np

import nimb_native as nimb

SEED = 28
K = 10
SHARES = {"p001": 0.001, "p01": 0.01, "p10": 0.10, "p50": 0.50}


def data(n, dim=128, nq=200):
    rng = np.random.default_rng(SEED)
    centres = rng.standard_normal((1000, dim)).astype(np.float32)
    x = centres[rng.integers(0, 1000, n)] + 0.35 * rng.standard_normal((n, dim)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    q = x[rng.integers(0, n, nq)] + 0.05 * rng.standard_normal((nq, dim)).astype(np.float32)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    # One tag per document, drawn so that tag t is held by about SHARES[t] of them.
    u = rng.random(n)
    tags = np.full(n, "rest", dtype=object)
    lo = 0.0
    for name, share in SHARES.items():
        tags[(u >= lo) & (u < lo + share)] = name
        lo += share
    return x.astype(np.float32), q.astype(np.float32), tags


def admitted_answers(x, qs, tags, name):
    """Per query, the admitted documents inside the query parameters' radius 0.0 (inner
    products below 0 are left out) and numpy's top K of them. Computed before any query is
    timed, so that numpy's pass does not leave the caches cold for the timed queries."""
    admitted = np.flatnonzero(tags == name)
    out = []
    for q in qs:
        kept = admitted[x[admitted] @ q >= 0]
        out.append((kept, set(kept[np.argsort(-(x[kept] @ q), kind="stable")[:K]].tolist())))
    return out


def p50_ms(samples):
    return float(np.median(samples)) * 1e3


def lancedb_rows(x, qs, tags, root):
    """LanceDB beside nimb: the same rows, exact search prefiltered by the same tag (no vector
    index, a BITMAP scalar index on the tag in the second pass)."""
    import lancedb
    import pyarrow as pa

    db = lancedb.connect(os.path.join(root, "lance"))
    vec = pa.FixedSizeListArray.from_arrays(pa.array(x.reshape(-1)), x.shape[1])
    table = db.create_table("f", pa.table({"id": pa.array(np.arange(len(x))), "v": vec,
                                           "tag": pa.array(tags.tolist())}))
    for indexed in (False, True):
        if indexed:
            table.create_scalar_index("tag", index_type="BITMAP")
        for name, share in SHARES.items():
            answers = admitted_answers(x, qs, tags, name)
            ok, recall, lat = 0, [], []
            for q, (kept, truth) in zip(qs, answers):
                t0 = time.perf_counter()
                got = (table.search(q, vector_column_name="v").metric("dot").where(f"tag = '{name}'", prefilter=True)
                       .limit(K).to_list())
                lat.append(time.perf_counter() - t0)
                ids = {int(r["id"]) for r in got}
                ok += len(got) >= min(K, len(kept))
                recall.append(len(truth & ids) / max(1, len(truth)))
            print(f"| LanceDB, exact prefiltered | {'yes' if indexed else 'no'} | {share:.1%} | "
                  f"{ok}/{len(qs)} | {np.mean(recall):.3f} | {p50_ms(lat):.2f} |")


def chroma_rows(x, qs, tags, root):
    """Chroma beside nimb: the same rows in a persistent collection (its HNSW index, inner
    product, default parameters), queried with a `where` on the tag."""
    import chromadb

    client = chromadb.PersistentClient(path=os.path.join(root, "chroma"))
    col = client.create_collection("filtered", metadata={"hnsw:space": "ip"})
    step = 5000
    for b in range(0, len(x), step):
        e = min(len(x), b + step)
        col.add(ids=[str(i) for i in range(b, e)], embeddings=x[b:e],
                metadatas=[{"tag": t} for t in tags[b:e].tolist()])
    for name, share in SHARES.items():
        answers = admitted_answers(x, qs, tags, name)
        ok, recall, lat = 0, [], []
        for q, (kept, truth) in zip(qs, answers):
            t0 = time.perf_counter()
            got = col.query(query_embeddings=[q], n_results=K, where={"tag": name})
            lat.append(time.perf_counter() - t0)
            ids = {int(i) for i in got["ids"][0]}
            ok += len(ids) >= min(K, len(kept))
            recall.append(len(truth & ids) / max(1, len(truth)))
        print(f"| Chroma, HNSW with where | no | {share:.1%} | "
              f"{ok}/{len(qs)} | {np.mean(recall):.3f} | {p50_ms(lat):.2f} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--lancedb", action="store_true", help="add LanceDB's rows (needs lancedb)")
    ap.add_argument("--only-lancedb", action="store_true")
    ap.add_argument("--chroma", action="store_true", help="add Chroma's rows (needs chromadb)")
    ap.add_argument("--only-chroma", action="store_true")
    args = ap.parse_args()
    x, qs, tags = data(args.n, nq=args.queries)
    root = tempfile.mkdtemp()
    kinds = {"graph (default HnswIndexParam)": (nimb.HnswIndexParam(metric_type=nimb.MetricType.IP),
                                                nimb.HnswQueryParam()),
             "IVF (316 lists)": (nimb.IVFIndexParam(metric_type=nimb.MetricType.IP, n_list=316),
                                 nimb.IVFQueryParam()),
             "exact (is_linear)": (None, nimb.HnswQueryParam(is_linear=True))}
    print(f"| index | inverted | filter share | hits = min(10, admitted) | recall@10 | p50 ms |")
    print("|---|---|---:|---:|---:|---:|")
    for kind, (param, qparam) in ({} if args.only_lancedb or args.only_chroma else kinds).items():
        s = nimb.CollectionSchema("f", fields=[nimb.FieldSchema("tag", nimb.DataType.STRING)],
                                  vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, x.shape[1])])
        path = os.path.join(root, kind.split()[0])
        c = nimb.create_and_open(path, s, durability_mode="manual")
        for i in range(0, len(x), 10_000):
            c.insert([nimb.Doc(str(j), fields={"tag": tags[j]}, vectors={"v": x[j].tolist()})
                      for j in range(i, min(len(x), i + 10_000))])
        if param is not None:
            t0 = time.perf_counter()
            c.create_index("v", param)
            print(f"<!-- {kind}: build {time.perf_counter() - t0:.1f} s -->")
        for inverted in (False, True):
            if inverted:
                c.create_index("tag", nimb.InvertIndexParam())
            for name, share in SHARES.items():
                ok, recall, lat = 0, [], []
                for q, (kept, truth) in zip(qs, admitted_answers(x, qs, tags, name)):
                    t0 = time.perf_counter()
                    got = c.query(nimb.Query("v", vector=q.tolist(), param=qparam), topk=K,
                                  filter=f"tag = '{name}'")
                    lat.append(time.perf_counter() - t0)
                    ok += len(got) == min(K, len(kept))
                    recall.append(len(truth & {int(d.id) for d in got}) / max(1, len(truth)))
                print(f"| {kind} | {'yes' if inverted else 'no'} | {share:.1%} | "
                      f"{ok}/{len(qs)} | {np.mean(recall):.3f} | {p50_ms(lat):.2f} |")
        del c
    if args.lancedb or args.only_lancedb:
        lancedb_rows(x, qs, tags, root)
    if args.chroma or args.only_chroma:
        chroma_rows(x, qs, tags, root)
    print(f"<!-- peak resident memory {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024} MB -->")
    shutil.rmtree(root)


if __name__ == "__main__":
    main()
