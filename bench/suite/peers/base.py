"""The interface every peer implements. A peer that cannot be imported or fails while
running is reported as such in the tables, never left out."""

from dataclasses import dataclass

import numpy as np


@dataclass
class Batch:
    ids: list          # str ids, "0".."n-1"
    vectors: np.ndarray  # (b, dim) float32, unit rows
    category: list     # str, 20 values "c0".."c19"
    rank: np.ndarray   # int64
    title: list        # short str


class Peer:
    """A persistent store (ingest, open, search, point reads) or an in-memory search library
    (load, search). Methods a peer does not support raise NotImplementedError."""

    name = "peer"
    persistent = True

    def version(self):
        """The installed version; raises ImportError when the peer is missing."""
        raise NotImplementedError

    # Persistent stores.
    def create(self, path, dim):
        """A new, empty store in the directory path (which does not exist yet)."""
        raise NotImplementedError

    def insert(self, batch):
        raise NotImplementedError

    def finish(self):
        """After the last insert: make everything durable (a checkpoint, a commit)."""

    def close(self):
        """Release the store; the directory stays."""

    def open(self, path):
        """Open the store written by create/insert/finish/close."""
        raise NotImplementedError

    def get(self, doc_id):
        """The stored row with this id, or None."""
        raise NotImplementedError

    def fetch(self, ids):
        """The stored rows with these ids, as a dict or list."""
        raise NotImplementedError

    # Column changes of a persistent store; each is durable on return.
    def column_names(self):
        """The names of the store's columns (fields and vectors, the id column aside)."""
        raise NotImplementedError

    def add_int_column(self, name, literal):
        """Adds the int64 column name holding the integer literal (text) in every row."""
        raise NotImplementedError

    def add_vector_column(self, name, vector):
        """Adds a float32 vector column of len(vector) dimensions holding vector in every row."""
        raise NotImplementedError

    def drop_column(self, name):
        raise NotImplementedError

    # In-memory libraries.
    def load(self, data):
        """Index the whole dataset in memory."""
        raise NotImplementedError

    # Both.
    def search(self, q, k, categories=None):
        """Exact top-k by inner product of the unit vector q (float32), restricted to rows
        whose category is in categories when given. Returns row numbers (int ids), best
        first. Must be safe to call from two Python threads at once."""
        raise NotImplementedError
