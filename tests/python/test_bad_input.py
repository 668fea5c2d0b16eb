"""Bad input at every public entry point: each argument given one value of each bad class, the
outcome compared with the table in docs/bad-input.md, which this file also writes:

    .venv/bin/python tests/python/test_bad_input.py   # rewrites the table from the module
"""

import contextlib
import math
import os
import pathlib
import re
import sys
import warnings

import pytest

import nimb_native as nimb

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "bad-input.md"
BEGIN, END = "<!-- table begin -->", "<!-- table end -->"


def deep_list(levels=100_000):
    x = 1
    for _ in range(levels):
        x = [x]
    return x


HUGE = "x" * (1 << 24)
DEEP = deep_list()
# (column heading, value): one or two values of each bad class.
VALUES = [
    ("object()", object()),
    ("None", None),
    ("nan", math.nan),
    ("inf", math.inf),
    ("2**64", 2**64),
    ("-1", -1),
    ('""', ""),
    ("16 MiB str", HUGE),
    ("bytes \\xff", b"\xff\xfe"),
    ("\\ud800", "\ud800"),
    ("nested 10^5", DEEP),
    ("'a\\0b'", "a\0b"),
    ("'..'", ".."),
]

IP = nimb.MetricType.IP
DT = nimb.DataType


def schema():
    return nimb.CollectionSchema(
        "c",
        fields=[nimb.FieldSchema("n", DT.INT64), nimb.FieldSchema("s", DT.STRING)],
        vectors=[nimb.VectorSchema("v", DT.VECTOR_FP32, 4,
                                   index_param=nimb.FlatIndexParam(metric_type=IP)),
                 nimb.VectorSchema("sp", DT.SPARSE_VECTOR_FP32)],
    )


def collection(path):
    c = nimb.create_and_open(path, schema())
    c.insert([nimb.Doc(f"d{i}", fields={"n": i, "s": "hello world"},
                       vectors={"v": [1.0, 2.0, 3.0, float(i)], "sp": {"a": 1.0}})
              for i in range(3)])
    c.create_index("s", nimb.FtsIndexParam())
    return c


class LazyCollection:
    """The collection of a row, made on first use: most rows never touch it."""

    def __init__(self, path):
        self._path, self._c = path, None

    def __getattr__(self, name):
        if self._c is None:
            self._c = collection(self._path)
        return getattr(self._c, name)


def q():
    return nimb.Query("v", vector=[1.0, 0.0, 0.0, 0.0])


def new_field():
    return nimb.FieldSchema("x", DT.INT64, nullable=True)


def ranked_lists():
    return [[nimb.Doc("a", score=1.0)], [nimb.Doc("b", score=0.5)]]


# Each row: (entry point, argument, call(c, x)); c is a fresh collection of three documents
# (vector "v" of dimension 4, sparse "sp", fields "n" and "s" with a full-text index), x the
# bad value. Rows whose entry point ends in "→" use the object in the call after the arrow.
ROWS = []


def row(entry, arg, call):
    ROWS.append((entry, arg, call))


for f in ("create_and_open", "create_and_open_status"):
    fn = getattr(nimb, f)
    row(f, "path", lambda c, x, fn=fn: fn(x, schema()))
    row(f, "schema", lambda c, x, fn=fn: fn("new", x))
    row(f, "option", lambda c, x, fn=fn: fn("new", schema(), option=x))
    for a in ("durability_mode", "checkpoint_interval", "max_wal_ops", "max_wal_bytes"):
        row(f, a, lambda c, x, fn=fn, a=a: fn("new", schema(), **{a: x}))
for f in ("open", "open_status"):
    fn = getattr(nimb, f)
    row(f, "path", lambda c, x, fn=fn: fn(x))
    for a in ("option", "reload", "durability_mode", "checkpoint_interval"):
        row(f, a, lambda c, x, fn=fn, a=a: fn(c.path, **{a: x}))
for f in ("destroy", "destroy_status", "set_default_jieba_dict_dir", "load_diskann_plugin"):
    row(f, "path", lambda c, x, f=f: getattr(nimb, f)(x))
row("require_module", "module_name", lambda c, x: nimb.require_module(x))
row("require_module", "install_hint", lambda c, x: nimb.require_module("json", x))
for k in ("query_threads", "memory_limit_mb", "log_level", "log_type", "any other key"):
    row("init", k, lambda c, x, k=k: nimb.init(**{k: x}))

for m in ("insert", "upsert", "update", "delete"):
    for twin in (m, m + "_status"):
        row(f"Collection.{twin}", "docs" if m != "delete" else "ids",
            lambda c, x, t=twin: getattr(c, t)(x))
        row(f"Collection.{twin}", "docs[0]" if m != "delete" else "ids[0]",
            lambda c, x, t=twin: getattr(c, t)([x]))
for m in ("delete_by_filter", "get", "drop_index", "drop_column", "optimize", "set_index_option"):
    for twin in (m, m + "_status"):
        row(f"Collection.{twin}", {"delete_by_filter": "filter", "get": "id", "optimize": "option",
                                   "set_index_option": "option"}.get(m, "field_name"),
            lambda c, x, t=twin: getattr(c, t)(x))
row("Collection.fetch", "ids", lambda c, x: c.fetch(x))
row("Collection.fetch", "ids[0]", lambda c, x: c.fetch([x]))
row("Collection.fetch", "output_fields", lambda c, x: c.fetch(["d1"], output_fields=x))
row("Collection.fetch", "output_fields[0]", lambda c, x: c.fetch(["d1"], output_fields=[x]))
row("Collection.fetch", "include_vector", lambda c, x: c.fetch(["d1"], include_vector=x))
for m in ("query", "query_status"):
    row(f"Collection.{m}", "queries", lambda c, x, m=m: getattr(c, m)(x))
    row(f"Collection.{m}", "queries[0]", lambda c, x, m=m: getattr(c, m)([x]))
    for a in ("topk", "filter", "include_vector", "output_fields"):
        row(f"Collection.{m}", a, lambda c, x, m=m, a=a: getattr(c, m)(q(), **{a: x}))
    row(f"Collection.{m}", "output_fields[0]",
        lambda c, x, m=m: getattr(c, m)(q(), output_fields=[x]))
    row(f"Collection.{m}", "reranker", lambda c, x, m=m: getattr(c, m)([q(), q()], reranker=x))
row("Collection.GroupByQuery", "group_field", lambda c, x: c.GroupByQuery(q(), group_field=x))
for a in ("group_topk", "max_groups", "filter"):
    row("Collection.GroupByQuery", a,
        lambda c, x, a=a: c.GroupByQuery(q(), group_field="n", **{a: x}))
for m in ("create_index", "create_index_status"):
    row(f"Collection.{m}", "field_name",
        lambda c, x, m=m: getattr(c, m)(x, nimb.InvertIndexParam()))
    row(f"Collection.{m}", "index_param", lambda c, x, m=m: getattr(c, m)("n", x))
    row(f"Collection.{m}", "option",
        lambda c, x, m=m: getattr(c, m)("n", nimb.InvertIndexParam(), x))
for m in ("add_column", "add_column_status"):
    row(f"Collection.{m}", "field_schema", lambda c, x, m=m: getattr(c, m)(x))
    row(f"Collection.{m}", "expression", lambda c, x, m=m: getattr(c, m)(new_field(), x))
    row(f"Collection.{m}", "option", lambda c, x, m=m: getattr(c, m)(new_field(), "", x))
for m in ("alter_column", "alter_column_status"):
    row(f"Collection.{m}", "old_name", lambda c, x, m=m: getattr(c, m)(x, "q"))
    row(f"Collection.{m}", "new_name", lambda c, x, m=m: getattr(c, m)("n", x))
    row(f"Collection.{m}", "field_schema", lambda c, x, m=m: getattr(c, m)("n", None, x))
    row(f"Collection.{m}", "option", lambda c, x, m=m: getattr(c, m)("n", "q", None, x))

CLASS_ARGS = {
    "InvertIndexParam": ["enable_range_optimization", "enable_extended_wildcard"],
    "FlatIndexParam": ["metric_type", "quantize_type"],
    "HnswIndexParam": ["metric_type", "m", "ef_construction", "quantize_type",
                       "use_contiguous_memory"],
    "IVFIndexParam": ["metric_type", "n_list", "n_iters", "use_soar", "quantize_type"],
    "HnswRabitqIndexParam": ["metric_type", "total_bits", "num_clusters", "m", "ef_construction",
                             "sample_count"],
    "VamanaIndexParam": ["metric_type", "max_degree", "search_list_size", "alpha",
                         "saturate_graph", "use_contiguous_memory", "use_id_map", "quantize_type"],
    "DiskAnnIndexParam": ["metric_type", "max_degree", "list_size", "pq_chunk_num",
                          "quantize_type"],
    "FtsIndexParam": ["tokenizer_name", "filters", "extra_params"],
    "HnswQueryParam": ["ef", "radius", "is_linear", "is_using_refiner", "extra_params"],
    "IVFQueryParam": ["nprobe", "is_using_refiner", "radius", "is_linear"],
    "VamanaQueryParam": ["ef_search", "radius", "is_linear", "is_using_refiner", "extra_params"],
    "HnswRabitqQueryParam": ["ef", "radius", "is_linear", "is_using_refiner"],
    "DiskAnnQueryParam": ["list_size"],
    "FtsQueryParam": ["default_operator"],
    "Fts": ["query_string", "match_string"],
    "CollectionOption": ["read_only", "enable_mmap", "index_cache_size", "max_doc_id",
                         "segment_num", "latency_mode"],
    "IndexOption": ["concurrency"],
    "OptimizeOption": ["concurrency", "compact_docs", "sort_by_id", "prune_orphan_columns",
                       "rebuild_ann_metadata", "checkpoint"],
    "AddColumnOption": ["concurrency"],
    "AlterColumnOption": ["concurrency"],
    "Status": ["code", "message"],
    "RrfReRanker": ["rank_constant"],
    "WeightedReRanker": ["weights"],
    "CallbackReRanker": ["callback"],
}
for cls, args in CLASS_ARGS.items():
    for a in args:
        row(cls, a, lambda c, x, cls=cls, a=a: getattr(nimb, cls)(**{a: x}))
# Values a constructor stores unchecked are judged where they are used.
for cls in ("HnswIndexParam", "IVFIndexParam", "HnswRabitqIndexParam", "VamanaIndexParam"):
    for a in CLASS_ARGS[cls]:
        row(f"{cls} → create_index", a,
            lambda c, x, cls=cls, a=a: c.create_index("v", getattr(nimb, cls)(**{a: x})))
for a in CLASS_ARGS["FtsIndexParam"]:
    row("FtsIndexParam → create_index", a,
        lambda c, x, a=a: c.create_index("s", nimb.FtsIndexParam(**{a: x})))
for cls in ("HnswQueryParam", "IVFQueryParam", "VamanaQueryParam", "HnswRabitqQueryParam"):
    row(f"{cls} → query", "radius",
        lambda c, x, cls=cls: c.query(nimb.Query("v", vector=[1.0, 0.0, 0.0, 0.0],
                                                 param=getattr(nimb, cls)(radius=x))))
for a in ("query_string", "match_string"):
    row("Fts → query", a, lambda c, x, a=a: c.query(nimb.Query("s", fts=nimb.Fts(**{a: x}))))
row("CollectionOption → open", "segment_num",
    lambda c, x: nimb.open(c.path, option=nimb.CollectionOption(segment_num=x)))
for cls in ("RrfReRanker", "WeightedReRanker"):
    make = nimb.RrfReRanker if cls == "RrfReRanker" else lambda: nimb.WeightedReRanker([1.0, 1.0])
    row(f"{cls}.rerank", "query_results", lambda c, x, make=make: make().rerank(x))
    row(f"{cls}.rerank", "query_results[0][0]", lambda c, x, make=make: make().rerank([[x]]))
    row(f"{cls}.rerank", "topn", lambda c, x, make=make: make().rerank(ranked_lists(), x))
row("WeightedReRanker", "weights[0]", lambda c, x: nimb.WeightedReRanker([x]))
row("WeightedReRanker → query", "weights[0]",
    lambda c, x: c.query([q(), q()], reranker=nimb.WeightedReRanker([x, 1.0])))

row("Doc", "id", lambda c, x: nimb.Doc(x))
row("Doc", "score", lambda c, x: nimb.Doc("a", score=x))
row("Doc", "vectors", lambda c, x: nimb.Doc("a", vectors=x))
row("Doc", "vectors key", lambda c, x: nimb.Doc("a", vectors={x: [1.0]}))
row("Doc", "vectors value", lambda c, x: nimb.Doc("a", vectors={"v": x}))
row("Doc", "dense component", lambda c, x: nimb.Doc("a", vectors={"v": [x]}))
row("Doc", "sparse key", lambda c, x: nimb.Doc("a", vectors={"v": {x: 1.0}}))
row("Doc", "sparse weight", lambda c, x: nimb.Doc("a", vectors={"v": {"k": x}}))
row("Doc", "fields", lambda c, x: nimb.Doc("a", fields=x))
row("Doc", "fields key", lambda c, x: nimb.Doc("a", fields={x: 1}))
row("Doc", "fields value", lambda c, x: nimb.Doc("a", fields={"n": x}))
row("Doc → insert", "id",
    lambda c, x: c.insert([nimb.Doc(x, vectors={"v": [1.0, 2.0, 3.0, 4.0]})]))
row("Doc → insert", "fields value", lambda c, x: c.insert([nimb.Doc("z", fields={"n": x})]))
row("Doc → insert", "score", lambda c, x: c.insert([nimb.Doc("z", score=x)]))
for m in ("field", "vector", "has_field", "has_vector"):
    row(f"Doc.{m}", "name", lambda c, x, m=m: getattr(nimb.Doc("a", fields={"n": 1}), m)(x))
row("FieldSchema", "name", lambda c, x: nimb.FieldSchema(x, DT.INT64))
row("FieldSchema", "data_type", lambda c, x: nimb.FieldSchema("a", x))
row("FieldSchema", "nullable", lambda c, x: nimb.FieldSchema("a", DT.INT64, x))
row("FieldSchema", "index_param", lambda c, x: nimb.FieldSchema("a", DT.INT64, index_param=x))
row("VectorSchema", "name", lambda c, x: nimb.VectorSchema(x, DT.VECTOR_FP32, 4))
row("VectorSchema", "data_type", lambda c, x: nimb.VectorSchema("a", x, 4))
row("VectorSchema", "dimension", lambda c, x: nimb.VectorSchema("a", DT.VECTOR_FP32, x))
row("VectorSchema", "index_param", lambda c, x: nimb.VectorSchema("a", DT.VECTOR_FP32, 4, x))
row("CollectionSchema", "name", lambda c, x: nimb.CollectionSchema(x))
row("CollectionSchema", "fields", lambda c, x: nimb.CollectionSchema("a", fields=x))
row("CollectionSchema", "vectors", lambda c, x: nimb.CollectionSchema("a", vectors=x))
row("CollectionSchema.field", "name", lambda c, x: schema().field(x))
row("CollectionSchema.vector", "name", lambda c, x: schema().vector(x))
row("FieldSchema → add_column", "name",
    lambda c, x: c.add_column(nimb.FieldSchema(x, DT.INT64, nullable=True)))
row("FieldSchema → add_column", "data_type",
    lambda c, x: c.add_column(nimb.FieldSchema("x", x, nullable=True)))
row("VectorSchema → add_column", "dimension",
    lambda c, x: c.add_column(nimb.VectorSchema("w", DT.VECTOR_FP32, x)))
for a in ("field_name", "id", "vector", "sparse_vector", "param", "fts", "filter", "filter_expr"):
    base = {} if a == "field_name" else {"field_name": "v"}
    row("Query", a, lambda c, x, a=a, base=base: nimb.Query(**base, **{a: x}))
    row("Query → query", a, lambda c, x, a=a, base=base: c.query(nimb.Query(**base, **{a: x})))
row("Query → query", "vector component",
    lambda c, x: c.query(nimb.Query("v", vector=[x, 1.0, 1.0, 1.0])))
row("Query → query", "sparse key", lambda c, x: c.query(nimb.Query("sp", sparse_vector={x: 1.0})))
row("Query → query", "sparse weight",
    lambda c, x: c.query(nimb.Query("sp", sparse_vector={"a": x})))
row("Query → query", "filter value",
    lambda c, x: c.query(nimb.Query("v", vector=[1.0, 0.0, 0.0, 0.0], filter={"n": x})))
row("VectorQuery", "field_name", lambda c, x: nimb.VectorQuery(x))
row("VectorQuery", "vector", lambda c, x: nimb.VectorQuery("v", vector=x))


def render(text):
    """A message as a table cell: one line, no pipes or NULs, at most 40 characters."""
    text = re.sub(r"\s+", " ", text.replace("\0", "\\0")).replace("|", "/").strip()
    return text if len(text) <= 40 else text[:39] + "…"


def outcome(call, c, x, tmp):
    """What a call answers, as a table cell: 'ok', 'status N: message' or 'Error: message'."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            result = call(c, x)
        except Exception as e:
            message = str(e).replace(tmp, "<tmp>")
            # The row already names the function and the argument.
            message = re.sub(r"^[\w.]+\(\) argument '[^']*'[:]? ?", "", message)
            return render(f"{type(e).__name__}: {message}" if message else type(e).__name__)
    status = getattr(result, "status", result)
    if isinstance(status, nimb.Status) and not status.ok():
        return render(f"status {status.code}: {status.message.replace(tmp, '<tmp>')}")
    return "ok"


def run_row(entry, arg, call, tmp):
    """The row's outcome for every value, each in a directory of its own."""
    saved = nimb.get_config()
    cells = []
    try:
        for k, (_, x) in enumerate(VALUES):
            # '..' then names a directory of this value only.
            cwd = os.path.join(tmp, str(k), "cwd")
            os.makedirs(cwd)
            os.chdir(cwd)
            c = LazyCollection(os.path.join(cwd, "c"))
            cells.append(outcome(call, c, x, tmp))
            del c
    finally:
        nimb.init(**saved)
    return cells


def table_lines():
    head = "| entry point | argument | " + " | ".join(h for h, _ in VALUES) + " |"
    return [head, "|" + "---|" * (len(VALUES) + 2)]


def read_table():
    """Expected cells by (entry point, argument) from docs/bad-input.md."""
    text = DOC.read_text()
    body = text[text.index(BEGIN) + len(BEGIN):text.index(END)].strip().splitlines()
    assert body[:2] == table_lines(), "the table's columns differ from VALUES"
    out = {}
    for line in body[2:]:
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        out[(cells[0].strip("`"), cells[1].strip("`"))] = cells[2:]
    return out


@contextlib.contextmanager
def in_directory(path):
    old = os.getcwd()
    try:
        yield
    finally:
        os.chdir(old)


@pytest.fixture(scope="module")
def expected():
    return read_table()


@pytest.mark.timeout(300)
@pytest.mark.parametrize("entry, arg, call", ROWS, ids=[f"{e}({a})" for e, a, _ in ROWS])
def test_bad_input(expected, tmp_path, entry, arg, call):
    with in_directory(tmp_path):
        got = run_row(entry, arg, call, str(tmp_path))
    assert (entry, arg) in expected, f"row missing from {DOC.name}"
    want = expected[(entry, arg)]
    diff = [f"{h}: got {g!r}, table says {w!r}" for (h, _), g, w in zip(VALUES, got, want)
            if g != w]
    assert not diff, "\n".join(diff)


def test_table_lists_every_row_once(expected):
    assert sorted(expected) == sorted((e, a) for e, a, _ in ROWS)
    assert len(ROWS) == len(set((e, a) for e, a, _ in ROWS))


def write_table():
    import tempfile
    lines = table_lines()
    for entry, arg, call in ROWS:
        with tempfile.TemporaryDirectory() as tmp, in_directory(tmp):
            cells = run_row(entry, arg, call, tmp)
        lines.append(f"| `{entry}` | `{arg}` | " + " | ".join(cells) + " |")
        print(lines[-1][:150], file=sys.stderr)
    text = DOC.read_text()
    start, end = text.index(BEGIN) + len(BEGIN), text.index(END)
    DOC.write_text(text[:start] + "\n" + "\n".join(lines) + "\n" + text[end:])


if __name__ == "__main__":
    write_table()
