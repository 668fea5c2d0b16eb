"""Chroma as a persistent peer: a PersistentClient directory holding one collection.

Search is approximate: the collection keeps an HNSW graph (inner-product space, default
build and search parameters), so recall can fall below 1. The category filter is a
metadata `where` clause ({"category": {"$in": [...]}}) passed to the query, so Chroma
applies it inside the search rather than this adapter trimming results afterwards."""

from .base import Peer

COLLECTION = "items"


class ChromaPeer(Peer):
    name = "chroma"

    def __init__(self):
        self.client = None
        self.collection = None

    def version(self):
        import chromadb
        return chromadb.__version__

    def create(self, path, dim):
        import chromadb
        self.client = chromadb.PersistentClient(path=path)
        # Inner product matches the benchmark's score; on unit vectors every space ranks
        # alike, but "ip" skips the normalisation that "cosine" would redo.
        self.collection = self.client.create_collection(
            COLLECTION, configuration={"hnsw": {"space": "ip"}}, embedding_function=None)

    def insert(self, batch):
        # The client refuses larger requests than this, so big batches go in slices.
        step = self.client.get_max_batch_size()
        for lo in range(0, len(batch.ids), step):
            hi = lo + step
            self.collection.add(
                ids=batch.ids[lo:hi],
                embeddings=batch.vectors[lo:hi],
                metadatas=[{"category": c, "rank": int(r), "title": t}
                           for c, r, t in zip(batch.category[lo:hi], batch.rank[lo:hi],
                                              batch.title[lo:hi])])

    def finish(self):
        """Every add is persisted before it returns; nothing is left to flush."""

    def close(self):
        if self.client is not None and hasattr(self.client, "close"):
            self.client.close()
        self.client = None
        self.collection = None

    def open(self, path):
        import chromadb
        self.client = chromadb.PersistentClient(path=path)
        self.collection = self.client.get_collection(COLLECTION, embedding_function=None)

    def fetch(self, ids):
        got = self.collection.get(ids=list(ids), include=["metadatas", "embeddings"])
        return {i: dict(m, vector=e)
                for i, m, e in zip(got["ids"], got["metadatas"], got["embeddings"])}

    def get(self, doc_id):
        return self.fetch([doc_id]).get(doc_id)

    def search(self, q, k, categories=None):
        where = {"category": {"$in": list(categories)}} if categories else None
        res = self.collection.query(query_embeddings=[q], n_results=k, where=where,
                                    include=[])
        return [int(i) for i in res["ids"][0]]
