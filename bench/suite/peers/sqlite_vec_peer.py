"""sqlite-vec as a persistent peer: one vec0 virtual table in an SQLite file.

Search is exact: a vec0 KNN query scans every stored vector. The table uses the default L2
distance, which on unit vectors ranks exactly as inner product (|a-b|^2 = 2 - 2 a.b).
`category` is a vec0 metadata column, so a category filter is part of the KNN query and
is applied during the scan: the k nearest rows that match are returned.

The standard library's sqlite3 may be built without extension loading (as with some
pyenv builds); pysqlite3 (the pysqlite3-binary wheel) is used then, with a recent SQLite."""

import os
import threading

from .base import Peer

TABLE = "items"


def _sqlite3():
    import sqlite3
    if hasattr(sqlite3.Connection, "enable_load_extension"):
        return sqlite3
    from pysqlite3 import dbapi2
    return dbapi2


def _connect(file, readonly):
    import sqlite_vec
    sqlite3 = _sqlite3()
    if readonly:
        conn = sqlite3.connect(f"file:{file}?mode=ro", uri=True, check_same_thread=False)
    else:
        conn = sqlite3.connect(file)
    conn.enable_load_extension(True)
    sqlite_vec.load(conn)
    conn.enable_load_extension(False)
    return conn


class SqliteVecPeer(Peer):
    name = "sqlite-vec"

    def __init__(self):
        self.file = None
        self.writer = None
        self.local = threading.local()

    def version(self):
        import sqlite_vec  # noqa: F401
        conn = _connect(":memory:", readonly=False)
        try:
            vec, lite = conn.execute("SELECT vec_version(), sqlite_version()").fetchone()
        finally:
            conn.close()
        return f"{vec.lstrip('v')} (SQLite {lite})"

    def create(self, path, dim):
        os.makedirs(path)
        self.file = os.path.join(path, "vec.db")
        self.writer = _connect(self.file, readonly=False)
        self.writer.execute(
            f"CREATE VIRTUAL TABLE {TABLE} USING vec0("
            f"id integer primary key, embedding float[{dim}], "
            f"category text, rank integer, +title text)")
        self.writer.commit()

    def insert(self, batch):
        self.writer.executemany(
            f"INSERT INTO {TABLE}(id, embedding, category, rank, title) VALUES (?, ?, ?, ?, ?)",
            zip(map(int, batch.ids), (v.tobytes() for v in batch.vectors),
                batch.category, map(int, batch.rank), batch.title))
        # Each insert call is durable on return, as it is for the other stores.
        self.writer.commit()

    def finish(self):
        self.writer.commit()

    def close(self):
        if self.writer is not None:
            self.writer.close()
            self.writer = None
        # Readers of other threads close when their thread-local goes away.
        self.local = threading.local()

    def open(self, path):
        self.file = os.path.join(path, "vec.db")
        self.local = threading.local()

    def _reader(self):
        # SQLite connections are not to be shared between concurrent threads: each thread
        # gets its own read-only one.
        conn = getattr(self.local, "conn", None)
        if conn is None:
            conn = self.local.conn = _connect(self.file, readonly=True)
        return conn

    def _rows(self, ids):
        # Row ids are the integer keys; an id that is not one cannot be stored.
        keys = [int(i) for i in ids if str(i).isdigit()]
        marks = ", ".join("?" * len(keys))
        cur = self._reader().execute(
            f"SELECT id, category, rank, title FROM {TABLE} WHERE id IN ({marks})", keys)
        return {str(i): {"id": str(i), "category": c, "rank": r, "title": t}
                for i, c, r, t in cur}

    def get(self, doc_id):
        return self._rows([doc_id]).get(str(doc_id))

    def fetch(self, ids):
        return self._rows(list(ids)) if ids else {}

    def search(self, q, k, categories=None):
        sql = f"SELECT id FROM {TABLE} WHERE embedding MATCH ? AND k = ?"
        args = [q.astype("float32", copy=False).tobytes(), k]
        if categories:
            sql += f" AND category IN ({', '.join('?' * len(categories))})"
            args += list(categories)
        return [row[0] for row in self._reader().execute(sql + " ORDER BY distance", args)]
