"""LanceDB as a persistent peer: one table in a directory, written with table.add.

Search is exact: no vector index is ever built, so every query is a flat scan that scores
all rows (or, with a category filter, all rows that pass it: the filter is applied before
the scan with prefilter=True) by dot product, which on unit vectors ranks as inner product.
A BTREE index on the id column makes point reads cheap; it plays no part in search."""

from .base import Peer

TABLE = "items"


def _quote_list(values):
    return ", ".join("'" + str(v).replace("'", "''") + "'" for v in values)


class LanceDbPeer(Peer):
    name = "lancedb"

    def __init__(self):
        self.db = None
        self.table = None

    def version(self):
        import lancedb
        return lancedb.__version__

    def create(self, path, dim):
        import lancedb
        import pyarrow as pa
        schema = pa.schema([
            pa.field("id", pa.string()),
            pa.field("vector", pa.list_(pa.float32(), dim)),
            pa.field("category", pa.string()),
            pa.field("rank", pa.int64()),
            pa.field("title", pa.string()),
        ])
        self.db = lancedb.connect(path)
        self.table = self.db.create_table(TABLE, schema=schema)

    def insert(self, batch):
        import pyarrow as pa
        vectors = batch.vectors
        flat = pa.array(vectors.reshape(-1), type=pa.float32())
        self.table.add(pa.table({
            "id": pa.array(batch.ids, pa.string()),
            "vector": pa.FixedSizeListArray.from_arrays(flat, vectors.shape[1]),
            "category": pa.array(batch.category, pa.string()),
            "rank": pa.array(batch.rank, pa.int64()),
            "title": pa.array(batch.title, pa.string()),
        }, schema=self.table.schema))

    def finish(self):
        # Each add is its own data file; compacting them keeps the scan from paying per
        # fragment. Every add is already durable on its own.
        self.table.optimize()
        self.table.create_scalar_index("id", replace=True)

    # Column changes take SQL expressions evaluated for every row; an integer literal is a
    # BIGINT (int64) column.
    def column_names(self):
        return [name for name in self.table.schema.names if name != "id"]

    def add_int_column(self, name, literal):
        self.table.add_columns({name: literal})

    def add_vector_column(self, name, vector):
        values = ", ".join(repr(float(x)) for x in vector)
        self.table.add_columns(
            {name: f"arrow_cast(make_array({values}), 'FixedSizeList({len(vector)}, Float32)')"})

    def drop_column(self, name):
        self.table.drop_columns([name])

    def close(self):
        self.table = None
        self.db = None

    def open(self, path):
        import lancedb
        self.db = lancedb.connect(path)
        self.table = self.db.open_table(TABLE)

    def _rows(self, where, limit):
        return (self.table.search().where(where)
                .select(["id", "category", "rank", "title"]).limit(limit).to_list())

    def get(self, doc_id):
        rows = self._rows(f"id = {_quote_list([doc_id])}", 1)
        return rows[0] if rows else None

    def fetch(self, ids):
        if not ids:
            return {}
        rows = self._rows(f"id IN ({_quote_list(ids)})", len(ids))
        return {r["id"]: r for r in rows}

    def search(self, q, k, categories=None):
        query = self.table.search(q, vector_column_name="vector").distance_type("dot")
        if categories:
            query = query.where(f"category IN ({_quote_list(categories)})", prefilter=True)
        # Naming _distance keeps the projection explicit, as newer releases require.
        hits = query.select(["id", "_distance"]).limit(k).to_arrow()
        return [int(i) for i in hits.column("id").to_pylist()]
