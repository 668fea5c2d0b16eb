"""Quickstart: create a collection, write documents, read them back, reopen it, index a field
and search with a filter, and look at its statistics."""

import shutil
import tempfile

import numpy as np

import nimb_native as nimb

workdir = tempfile.mkdtemp(prefix="nimb-quickstart-")
path = f"{workdir}/books"

schema = nimb.CollectionSchema(
    "books",
    fields=[
        nimb.FieldSchema("title", nimb.DataType.STRING),
        nimb.FieldSchema("year", nimb.DataType.INT64, index_param=nimb.InvertIndexParam()),
        nimb.FieldSchema("genre", nimb.DataType.STRING),
    ],
    vectors=[
        nimb.VectorSchema("embedding", nimb.DataType.VECTOR_FP32, 8,
                          index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP)),
    ],
)

rng = np.random.default_rng(42)
embeddings = rng.standard_normal((5, 8), dtype=np.float32)
books = [
    ("Dune", 1965, "sf"),
    ("Emma", 1815, "novel"),
    ("Solaris", 1961, "sf"),
    ("Ulysses", 1922, "novel"),
    ("Neuromancer", 1984, "sf"),
]
docs = [
    nimb.Doc(f"b{i}", vectors={"embedding": embeddings[i]},
             fields={"title": t, "year": y, "genre": g})
    for i, (t, y, g) in enumerate(books)
]

collection = nimb.create_and_open(path, schema, durability_mode="interval")
print("insert:", "ok" if collection.insert(docs).ok() else "failed")
print("count:", collection.count())
print("get('b2'):")
print(collection.get("b2"))

collection.update([nimb.Doc("b1", fields={"year": 1816})])
collection.delete_by_filter("year < 1900")
print("after deleting books before 1900:", sorted(collection.fetch(["b0", "b1", "b2"])))

collection.flush()
del collection  # the last handle releases the directory lock

reopened = nimb.open(path)
print("reopened count:", reopened.count())
titles = {d.id: d.field("title") for d in reopened.fetch(["b0", "b2", "b3", "b4"],
                                                        output_fields=["title"],
                                                        include_vector=False).values()}
print("titles:", dict(sorted(titles.items())))

# The schema's index_param describes the index; create_index builds it. Equality filters on
# the indexed field then score only the documents they admit.
reopened.create_index("genre", nimb.InvertIndexParam())
query = nimb.Query("embedding", vector=embeddings[2])
for hit in reopened.query(query, topk=3, filter="genre = 'sf' and year > 1950",
                          output_fields=["title"]):
    print(f"search: {hit.id} {hit.field('title')} score={hit.score:.3f}")

stats = reopened.stats
print(f"stats: {stats.collection_name!r} docs={stats.doc_count} "
      f"log segment={stats.wal_active_seq} checkpointed up to={stats.wal_checkpoint_seq} "
      f"indexed vector columns={stats.indexed_field_count} queries={stats.query_count}")

del reopened
nimb.destroy(path)
shutil.rmtree(workdir, ignore_errors=True)
