"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from a real collection
made with the built module: python fuzz/make_seeds.py (run from the repository root)."""

import json
import pathlib
import shutil
import tempfile

import nimb_native as nimb

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"

FILTERS = [
    "genre = 'sf' and year > 1970",
    "(genre = 'classic' or genre = 'sf') and year > 1970",
    "not (genre = 'sf' and year > 1970) || !b",
    "year in [1965, 1984, 'x', true, null] and s not in []",
    "tags contain_all ['classic', 'desert'] && tags not contain_all []",
    "title like 'Du%' or title not like '_mm\\\\%'",
    "x >= -1.5e3 and x <= 18446744073709551615 and x != 2",
    "id = 'a' or id in ['b', 'c']",
    "n is null or n is not null",
    "`shelf.row` = 2 and \u00e9dition = 3",
    "((((((a = 1))))))",
    "a = 'unterminated",
    "year <> 1",
    "a in [1, 2,]",
]

QUERIES = [
    "red fox\nthe quick red fox jumps",
    '+apple -pear "exact phrase" x+y\napple and exact phrase, no pears',
    '+"quoted required" - +\nquoted required text',
    "\u4e2d\u6587 \u5206\u8bcd\n\u6211\u4eec\u4e2d\u6587\u5206\u8bcd\u6d4b\u8bd5",
    "\u00c9T\u00c9 \u0130stanbul\n\u00e9t\u00e9 \u00e0 istanbul",
    '"unclosed quote runs\nto the end',
]


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def make_collection(path):
    """The collection the log replay target also builds: x (inverted, range), body (full
    text), v (2 floats); plus columns of every vector encoding for the record readers."""
    schema = nimb.CollectionSchema(
        "c",
        fields=[nimb.FieldSchema("x", nimb.DataType.INT64, True),
                nimb.FieldSchema("body", nimb.DataType.STRING, True)],
        vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 2)])
    c = nimb.create_and_open(path, schema, durability_mode="manual")
    c.insert([nimb.Doc("a", fields={"x": 1, "body": "red fox"}, vectors={"v": [1.0, 0.0]}),
              nimb.Doc("b", fields={"x": 2, "body": "red fox"}, vectors={"v": [1.0, 0.0]})])
    c.create_index("x", nimb.InvertIndexParam(enable_range_optimization=True))
    c.create_index("body", nimb.FtsIndexParam())
    return c


def write_diskann_seeds(tmp):
    """Two small DiskANN files: inner product over four nodes, and L2 with ids in UTF-8."""
    for name, metric, ids in [("ip", nimb.MetricType.IP, ["a", "b", "c", "d"]),
                              ("l2", nimb.MetricType.L2, ["\u00e9", "\u6211", "x", "y"])]:
        path = pathlib.Path(tmp) / f"dk-{name}"
        dc = nimb.create_and_open(str(path), nimb.CollectionSchema(
            "dk", vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 3)]))
        dc.insert([nimb.Doc(i, vectors={"v": [float(k), 1.0 - k, 0.5 * k]}) for k, i in enumerate(ids)])
        dc.create_index("v", nimb.DiskAnnIndexParam(metric_type=metric, max_degree=2))
        write("diskann_file", f"{name}.diskann", (path / "index" / "v.diskann").read_bytes())


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)
    for i, text in enumerate(FILTERS):
        write("filter", f"seed-{i:02d}", text)
    for i, text in enumerate(QUERIES):
        write("query_string", f"seed-{i:02d}", text)

    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp) / "c"
        c = make_collection(str(d))
        c.insert([nimb.Doc("c", fields={"x": -3, "body": "brown dog", "tags": ["p", 1, None]},
                           vectors={"v": [0.5, -0.25]}),
                  nimb.Doc("e\u00e9", fields={"x": 9, "o": {"k": [1.5, {"z": False}]}})])
        c.upsert([nimb.Doc("a", fields={"x": 7, "body": "quick red fox"},
                           vectors={"v": [0.0, 1.0]})])
        c.update([nimb.Doc("b", fields={"body": None})])
        c.delete(["c"])
        for seg in sorted(d.glob("wal-*.jsonl")):
            text = seg.read_text()
            lines = [line for line in text.splitlines() if line]
            for j, line in enumerate(lines):
                write("wal_record", f"{seg.stem}-{j:02d}", line)
            write("wal_replay", "whole-log", text)
            write("wal_replay", "torn-tail", text[: len(text) - 9])
            write("wal_replay", "two-segments", "\n".join(lines[:2]) + "\n\f" +
                  "\n".join(lines[2:]) + "\n")
            write("wal_replay", "garbled-middle", "\n".join(lines[:1] + ["{]"] + lines[1:]))
        c.flush()
        for name, target in [("schema.json", "schema"), ("manifest.json", "manifest"),
                             ("inverted_indexes.json", "inverted_index"),
                             ("fts_indexes.json", "fts_index"), ("docs.json", "doc")]:
            write(target, name, (d / name).read_bytes())
        docs = json.loads((d / "docs.json").read_text())
        for doc in docs:
            write("doc", f"doc-{doc['id']}", json.dumps(doc))

        # Every stored encoding: plain floats, then half, 8-bit and 4-bit codes, and sparse.
        vschema = nimb.CollectionSchema(
            "v", vectors=[nimb.VectorSchema(n, nimb.DataType.VECTOR_FP32, 4) for n in "fhqi"] +
            [nimb.VectorSchema("s", nimb.DataType.SPARSE_VECTOR_FP32)])
        vc = nimb.create_and_open(str(pathlib.Path(tmp) / "v"), vschema)
        vec = [0.5, -1.25, 3.0, 0.0]
        vc.insert([nimb.Doc("d", vectors={"f": vec, "h": vec, "q": vec, "i": vec,
                                          "s": {"7": 0.5, "x": -2.0}})])
        for name, quantize in [("h", nimb.QuantizeType.FP16), ("q", nimb.QuantizeType.INT8),
                               ("i", nimb.QuantizeType.INT4)]:
            vc.create_index(name, nimb.FlatIndexParam(quantize_type=quantize))
        vc.flush()
        vdocs = json.loads((pathlib.Path(tmp) / "v" / "docs.json").read_text())
        for name, value in vdocs[0]["vectors"].items():
            write("stored_vector", f"vector-{name}", json.dumps(value))
        write("doc", "doc-vectors", json.dumps(vdocs[0]))
        schema_text = (pathlib.Path(tmp) / "v" / "schema.json").read_text()
        write("schema", "schema-vectors.json", schema_text)
        change = {"schema": json.loads(schema_text), "op": "backfill_field", "name": "f",
                  "value": 3}
        write("schema", "schema_change.json", json.dumps(change))
        write("manifest", "counters.json", json.dumps(
            {"wal_active_seq": 5, "wal_checkpoint_seq": 4, "wal_ops_since_checkpoint": 0,
             "wal_bytes_since_checkpoint": 0}))

        jschema = nimb.CollectionSchema("j", fields=[nimb.FieldSchema("t", nimb.DataType.STRING)])
        jc = nimb.create_and_open(str(pathlib.Path(tmp) / "j"), jschema)
        jc.insert([nimb.Doc("z", fields={"t": "\u6211\u4eec\u4e2d\u6587\u5206\u8bcd"})])
        jc.create_index("t", nimb.FtsIndexParam(tokenizer_name="jieba"))
        jc.flush()
        write("fts_index", "fts_jieba.json", (pathlib.Path(tmp) / "j" / "fts_indexes.json").read_bytes())
        write_diskann_seeds(tmp)


if __name__ == "__main__":
    main()
