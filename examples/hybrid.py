"""Hybrid search: a dense embedding and a sparse keyword vector of each document, queried
together and fused into one ranking by reciprocal rank, then by weighted scores and by a
reranker written in Python; last, BM25 full-text search over the text joins the fusion.

    python examples/hybrid.py

The dense vectors here are a toy embedding (hashed character trigrams) and the sparse vectors
term counts, so the example needs nothing beyond numpy; real embeddings plug in the same way.
"""

import collections
import re
import shutil
import tempfile
import zlib

import numpy as np

import nimb_native as nimb

DIM = 64
TEXTS = {
    "vec": "Vector databases store embeddings and answer nearest neighbour queries",
    "bm25": "Keyword search ranks documents by term frequency and inverse document frequency",
    "hybrid": "Hybrid search fuses keyword search with vector search for better recall",
    "rrf": "Reciprocal rank fusion merges ranked lists by summing one over rank plus sixty",
    "wal": "A write-ahead log makes every acknowledged write survive a crash",
    "hnsw": "Graph indexes such as navigable small worlds speed up nearest neighbour search",
}


def words(text):
    return re.findall(r"[a-z]+", text.lower())


def dense(text):
    """A unit vector of hashed character trigrams: texts sharing spelling point alike."""
    v = np.zeros(DIM, np.float32)
    t = f"  {text.lower()}  "
    for i in range(len(t) - 2):
        v[zlib.crc32(t[i:i + 3].encode()) % DIM] += 1.0
    return v / np.linalg.norm(v)


def sparse(text):
    """Term counts keyed by the term itself."""
    return {w: float(n) for w, n in collections.Counter(words(text)).items()}


def show(title, hits):
    print(title)
    for h in hits:
        print(f"  {h.score:.4f}  {h.id}")


workdir = tempfile.mkdtemp(prefix="nimb-hybrid-")
schema = nimb.CollectionSchema("notes", fields=[nimb.FieldSchema("text", nimb.DataType.STRING)],
                               vectors=[
    nimb.VectorSchema("dense", nimb.DataType.VECTOR_FP32, DIM,
                      index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP)),
    nimb.VectorSchema("sparse", nimb.DataType.SPARSE_VECTOR_FP32),
])
c = nimb.create_and_open(f"{workdir}/notes", schema)
c.insert([nimb.Doc(k, fields={"text": t}, vectors={"dense": dense(t), "sparse": sparse(t)})
          for k, t in TEXTS.items()])

question = "fusing keyword and vector search"
# Each sub-query scans its whole column: without is_linear a column without a graph index
# would be scanned only over its first rows (see docs/search.md).
scan_all = nimb.HnswQueryParam(is_linear=True)
queries = [nimb.Query("dense", vector=dense(question), param=scan_all),
           nimb.Query("sparse", sparse_vector=sparse(question), param=scan_all)]

show("dense only", c.query(queries[0], topk=3))
show("sparse only", c.query(queries[1], topk=3))
show("fused by reciprocal rank", c.query(queries, topk=3, reranker=nimb.RrfReRanker()))
show("fused by weighted min-max scores (sparse counts twice)",
     c.query(queries, topk=3, reranker=nimb.WeightedReRanker([1.0, 2.0])))


class PreferShort(nimb.ReRanker):
    """A reranker in Python: reciprocal rank fusion, then shorter texts first among equals."""

    def rerank(self, lists, topn):
        fused = nimb.RrfReRanker().rerank(lists, topn=len(lists[0]) + len(lists[1]))
        fused.sort(key=lambda d: (-round(d.score, 6), len(d.field("text"))))
        return fused[:topn]


show("fused by a Python reranker", c.query(queries, topk=3, reranker=PreferShort()))

# Full text: a BM25 index over the text field, queried with the words of the question; its
# hits fuse with the vector queries' like any other list.
c.create_index("text", nimb.FtsIndexParam())
text_query = nimb.Query("text", fts=nimb.Fts(match_string=question))
show("full text only", c.query(text_query, topk=3))
show("dense + sparse + full text fused by reciprocal rank",
     c.query(queries + [text_query], topk=3, reranker=nimb.RrfReRanker()))

del c
nimb.destroy(f"{workdir}/notes")
shutil.rmtree(workdir, ignore_errors=True)
