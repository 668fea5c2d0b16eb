"""Unfiltered approximate search beside LanceDB and Chroma at equal recall: the 100,000 x 128
clustered unit vectors of filtered_search.py, top 10 by inner product, one thread, one query
per Python call. Each side sweeps its search effort; the table gives recall@10 against numpy's
exact answer, queries per second and p50, and the best QPS at recall@10 >= 0.95.

- nimb: the default graph index (HnswIndexParam, m 50) with ef 10..300, and IVF with 316
  lists and nprobe 1..32;
- LanceDB: IVF_PQ (316 partitions, 16 sub-vectors), nprobes 1..32 with refine_factor 10
  (candidates rescored on the full vectors);
- Chroma: its HNSW index (space ip, default construction), ef_search 10..160 set through
  the collection's configuration.

    python bench/python/unfiltered_peers.py [--n 100000] [--queries 500] [--sides nimb,lancedb,chroma]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("LANCE_LOG", "error")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402

from filtered_search import data  # noqa: E402

K = 10
TARGET = 0.95


def exact(x, qs):
    scores = qs @ x.T
    top = np.argpartition(-scores, K, axis=1)[:, :K]
    return [set(t.tolist()) for t in top]


def sweep(name, search, efforts, qs, truth, rows):
    for effort in efforts:
        run = search(effort)
        hits = [len(truth[i] & run(q)) / K for i, q in enumerate(qs)]
        lat = []
        t0 = time.perf_counter()
        for q in qs:
            t1 = time.perf_counter()
            run(q)
            lat.append(time.perf_counter() - t1)
        qps = len(qs) / (time.perf_counter() - t0)
        rows.append((name, effort, float(np.mean(hits)), qps, float(np.median(lat)) * 1e3))
        print(f"| {name} | {effort} | {rows[-1][2]:.3f} | {qps:,.0f} | {rows[-1][4]:.3f} |", flush=True)


def nimb_sides(x, qs, truth, root, rows):
    import nimb_native as nimb

    for kind, param, query, efforts in (
            ("nimb graph (m 50)", nimb.HnswIndexParam(metric_type=nimb.MetricType.IP),
             lambda e: nimb.HnswQueryParam(ef=e), (10, 20, 40, 80, 160, 300)),
            ("nimb IVF (316 lists)", nimb.IVFIndexParam(metric_type=nimb.MetricType.IP, n_list=316),
             lambda e: nimb.IVFQueryParam(nprobe=e), (1, 2, 4, 8, 16, 32))):
        s = nimb.CollectionSchema("u", vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, x.shape[1])])
        c = nimb.create_and_open(os.path.join(root, kind.split()[1]), s, durability_mode="manual")
        ids = [str(i) for i in range(len(x))]
        c.insert_arrays(ids, {"v": x})
        t0 = time.perf_counter()
        c.create_index("v", param)
        print(f"<!-- {kind}: build {time.perf_counter() - t0:.1f} s -->", flush=True)

        def search(e, c=c, query=query):
            p = query(e)
            return lambda q: {int(d.id) for d in c.query(nimb.Query("v", vector=q, param=p), topk=K)}

        sweep(kind, search, efforts, qs, truth, rows)
        del c


def lancedb_side(x, qs, truth, root, rows):
    import lancedb
    import pyarrow as pa

    db = lancedb.connect(os.path.join(root, "lance"))
    vec = pa.FixedSizeListArray.from_arrays(pa.array(x.reshape(-1)), x.shape[1])
    table = db.create_table("u", pa.table({"id": pa.array(np.arange(len(x))), "v": vec}))
    t0 = time.perf_counter()
    table.create_index(metric="dot", vector_column_name="v", index_type="IVF_PQ",
                       num_partitions=316, num_sub_vectors=16)
    print(f"<!-- LanceDB IVF_PQ: build {time.perf_counter() - t0:.1f} s -->", flush=True)

    def search(nprobes):
        return lambda q: {int(r["id"]) for r in (table.search(q, vector_column_name="v").metric("dot")
                                                  .nprobes(nprobes).refine_factor(10).limit(K)
                                                  .to_list())}

    sweep("LanceDB IVF_PQ, refine 10", search, (1, 2, 4, 8, 16, 32), qs, truth, rows)


def chroma_side(x, qs, truth, root, rows):
    import chromadb

    client = chromadb.PersistentClient(path=os.path.join(root, "chroma"))
    col = client.create_collection("unfiltered", configuration={"hnsw": {"space": "ip"}})
    t0 = time.perf_counter()
    for b in range(0, len(x), 5000):
        e = min(len(x), b + 5000)
        col.add(ids=[str(i) for i in range(b, e)], embeddings=x[b:e])
    print(f"<!-- Chroma: add with its index {time.perf_counter() - t0:.1f} s -->", flush=True)

    def search(ef):
        col.modify(configuration={"hnsw": {"ef_search": ef}})
        return lambda q: {int(i) for i in col.query(query_embeddings=[q], n_results=K, include=[])["ids"][0]}

    sweep("Chroma HNSW", search, (10, 20, 40, 80, 160), qs, truth, rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--sides", default="nimb,lancedb,chroma")
    args = ap.parse_args()
    x, qs, _ = data(args.n, nq=args.queries)
    x = np.ascontiguousarray(x, dtype=np.float32)
    qs = np.ascontiguousarray(qs, dtype=np.float32)
    truth = exact(x, qs)
    root = tempfile.mkdtemp()
    rows = []
    print("| side | effort | recall@10 | QPS | p50 ms |\n|---|---:|---:|---:|---:|", flush=True)
    try:
        sides = args.sides.split(",")
        if "nimb" in sides:
            nimb_sides(x, qs, truth, root, rows)
        if "lancedb" in sides:
            lancedb_side(x, qs, truth, root, rows)
        if "chroma" in sides:
            chroma_side(x, qs, truth, root, rows)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"\n| side | best QPS at recall@10 >= {TARGET} | effort | recall@10 | p50 ms |\n|---|---:|---:|---:|---:|")
    for side in dict.fromkeys(r[0] for r in rows):
        good = [r for r in rows if r[0] == side and r[2] >= TARGET]
        if good:
            b = max(good, key=lambda r: r[3])
            print(f"| {side} | {b[3]:,.0f} | {b[1]} | {b[2]:.3f} | {b[4]:.3f} |")
        else:
            print(f"| {side} | none reaches {TARGET} | | | |")


if __name__ == "__main__":
    main()
