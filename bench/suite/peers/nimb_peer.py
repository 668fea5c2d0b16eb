"""nimb itself, through its Python module: a collection with a flat inner-product column,
written in one durability mode."""

import nimb_native as nimb

from .base import Peer


class NimbPeer(Peer):
    def __init__(self, durability_mode="interval"):
        self.mode = durability_mode
        self.name = f"nimb ({durability_mode})" if durability_mode != "interval" else "nimb"
        self.col = None

    def version(self):
        return "this build"

    def _schema(self, dim):
        return nimb.CollectionSchema(
            "bench",
            fields=[
                nimb.FieldSchema("category", nimb.DataType.STRING),
                nimb.FieldSchema("rank", nimb.DataType.INT64),
                nimb.FieldSchema("title", nimb.DataType.STRING),
            ],
            vectors=[nimb.VectorSchema(
                "v", nimb.DataType.VECTOR_FP32, dim,
                index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP))],
        )

    def create(self, path, dim):
        self.col = nimb.create_and_open(path, self._schema(dim), durability_mode=self.mode)

    def insert(self, batch):
        docs = [
            nimb.Doc(i, vectors={"v": v}, fields={"category": c, "rank": int(r), "title": t})
            for i, v, c, r, t in zip(batch.ids, batch.vectors, batch.category, batch.rank, batch.title)
        ]
        status = self.col.insert(docs)
        if not status.ok():
            raise RuntimeError(status.message)

    def finish(self):
        self.col.flush()

    def column_names(self):
        schema = self.col.schema
        return [f.name for f in schema.fields] + [v.name for v in schema.vectors]

    def add_int_column(self, name, literal):
        self.col.add_column(nimb.FieldSchema(name, nimb.DataType.INT64), literal)

    def add_vector_column(self, name, vector):
        text = "[" + ", ".join(repr(float(x)) for x in vector) + "]"
        self.col.add_column(nimb.VectorSchema(name, nimb.DataType.VECTOR_FP32, len(vector)), text)

    def drop_column(self, name):
        self.col.drop_column(name)

    def close(self):
        self.col = None

    def open(self, path):
        self.col = nimb.open(path, reload=True, durability_mode=self.mode)

    def get(self, doc_id):
        return self.col.get(doc_id)

    def fetch(self, ids):
        return self.col.fetch(ids)

    def search(self, q, k, categories=None):
        flt = None
        if categories:
            flt = "category in [" + ", ".join(f"'{c}'" for c in categories) + "]"
        hits = self.col.query(nimb.Query("v", vector=q), topk=k, filter=flt)
        return [int(d.id) for d in hits]
