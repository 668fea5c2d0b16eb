"""Column changes through Collection: add_column with its backfill literal, alter_column (types,
nullability, dimensions, renames), drop_column and their twins; secondary indexes across drops
and renames, checkpoints and reopen, read-only and destroyed handles, and argument errors."""

import gc
import json
import os

import pytest

import nimb_native as nimb

DT = nimb.DataType
READ_ONLY = nimb.CollectionOption(read_only=True)
ABSENT = object()  # the backfill leaves documents untouched
IDS = ["0", "1", "2"]


def schema():
    return nimb.CollectionSchema("cols", fields=[
        nimb.FieldSchema("name", DT.STRING, nullable=True),
        nimb.FieldSchema("n", DT.INT64, nullable=True),
    ], vectors=[
        nimb.VectorSchema("v", DT.VECTOR_FP32, 2),
        nimb.VectorSchema("s", DT.SPARSE_VECTOR_FP32),
    ])


def doc(i, **extra):
    fields = dict({"name": f"n{i}", "n": i}, **extra)
    return nimb.Doc(str(i), fields=fields,
                    vectors={"v": [1.0, float(i)], "s": {str(i): 0.5 + i}})


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "c")


@pytest.fixture
def coll(path):
    c = nimb.create_and_open(path, schema(), durability_mode="manual")
    c.insert([doc(i) for i in range(3)])
    return c


def reopen(path):
    gc.collect()
    return nimb.open(path, reload=True)


def stored_schema(path):
    with open(os.path.join(path, "schema.json")) as f:
        return json.load(f)


def stored_names(path):
    s = stored_schema(path)
    return [c["name"] for c in s["fields"]], [c["name"] for c in s["vectors"]]


def describe(c):
    """The schema and every document, as plain values to compare."""
    s = c.schema
    columns = ([(f.name, f.data_type, f.nullable, f.index_param) for f in s.fields],
               [(v.name, v.data_type, v.dimension, v.index_param) for v in s.vectors])
    docs = {i: (d.fields, d.vectors) for i, d in c.fetch(IDS).items()}
    return columns, docs


def on_disk(path):
    return stored_schema(path), sorted(os.listdir(path))


def search(c, flt):
    """Ids of the documents a filter admits: a dict goes in the query, a text beside it."""
    if isinstance(flt, dict):
        found = c.query(nimb.Query("v", vector=[0.0, 0.0], filter=flt), topk=10)
    else:
        found = c.query(nimb.Query("v", vector=[0.0, 0.0]), topk=10, filter=flt)
    return sorted(d.id for d in found)


def nested(depth):
    return "[" * depth + "]" * depth


def nested_list(depth):
    v = []
    for _ in range(depth - 1):
        v = [v]
    return v


# ---------------------------------------------------------------------------------------------
# Backfill of a field


LITERALS = [
    # (expression, the value every document gets)
    ("", ABSENT),
    (" \t\r\n", ABSENT),
    ("\u3000\u00a0\u2028\u0085", ABSENT),
    ("30", 30),
    (" 30\n", 30),
    ("\u2003-1.5\u3000", -1.5),
    ("\u200b30", "\u200b30"),  # a zero-width space is no white space
    ("true", True),
    ("null", None),
    ('"hi"', "hi"),
    ('\u00a0" padded "\t', " padded "),
    ("hello", "hello"),
    ("  two  words ", "two  words"),
    ("1 2", "1 2"),
    ('{"a": 1} x', '{"a": 1} x'),
    ("[1, 2", "[1, 2"),
    ("[1, {\"b\": 2, \"a\": [null]}]", [1, {"a": [None], "b": 2}]),
    ("{}", {}),
    (nested(128), nested_list(128)),
    (nested(129), nested(129)),
    ('"' + "[" * 200 + '"', "[" * 200),  # brackets inside a string are no nesting
]


@pytest.mark.parametrize("expression, value", LITERALS)
def test_backfill_literal(coll, expression, value):
    coll.add_column(nimb.FieldSchema("x", DT.STRING, nullable=True), expression)
    assert coll.schema.field("x").data_type == DT.STRING
    for d in coll.fetch(IDS).values():
        if value is ABSENT:
            assert not d.has_field("x")
        else:
            assert d.has_field("x") and d.field("x") == value
            assert type(d.field("x")) is type(value)  # 30 stays a number in a STRING column
    assert coll.insert_status([doc(3)]).ok()
    assert not coll.get("3").has_field("x")


def test_backfill_keeps_values_documents_already_hold(coll):
    coll.insert([doc(3, age=5), doc(4, age=None)])
    coll.add_column(nimb.FieldSchema("age", DT.INT64, nullable=True), "30")
    got = {i: d.field("age") for i, d in coll.fetch(IDS + ["3", "4"]).items()}
    assert got == {"0": 30, "1": 30, "2": 30, "3": 5, "4": None}


def test_backfilled_object_is_stored_with_sorted_keys(coll, path):
    coll.add_column(nimb.FieldSchema("o", DT.STRING), '{"b": 1, "a": {"z": 2, "y": 3}}')
    assert list(coll.get("0").field("o")) == ["a", "b"]
    with open(os.path.join(path, "docs.json")) as f:
        stored = json.load(f, object_pairs_hook=list)
    for d in stored:
        o = dict(dict(d)["fields"])["o"]
        assert [k for k, _ in o] == ["a", "b"] and [k for k, _ in dict(o)["a"]] == ["y", "z"]
    again = reopen(path)
    assert list(again.get("1").field("o")) == ["a", "b"]


# ---------------------------------------------------------------------------------------------
# Backfill of a vector column


VECTOR_LITERALS = [
    # (column, expression, the vector every document gets)
    (nimb.VectorSchema("x", DT.VECTOR_FP32, 3), "[1, 2, 3]", [1.0, 2.0, 3.0]),
    (nimb.VectorSchema("x", DT.VECTOR_FP32, 3), " [1, 2, 3]\u3000", [1.0, 2.0, 3.0]),
    (nimb.VectorSchema("x", DT.VECTOR_FP32, 2), '[1, "x", null, true, 2, [3], {"a": 4}]',
     [1.0, 2.0]),
    (nimb.VectorSchema("x", DT.SPARSE_VECTOR_FP32), '{"7": 0.5}', {"7": 0.5}),
    (nimb.VectorSchema("x", DT.SPARSE_VECTOR_FP32), '{"7": 0.5, "8": "y", "9": null}',
     {"7": 0.5}),
    (nimb.VectorSchema("x", DT.VECTOR_FP32, 3), "5", []),
    (nimb.VectorSchema("x", DT.VECTOR_FP32, 3), "hello", []),
    (nimb.VectorSchema("x", DT.VECTOR_FP32, 3), "[1, 2", []),
    (nimb.VectorSchema("x", DT.VECTOR_FP32, 3), "", ABSENT),
    (nimb.VectorSchema("x", DT.SPARSE_VECTOR_FP16, 0), " ", ABSENT),
]


@pytest.mark.parametrize("column, expression, vector", VECTOR_LITERALS)
def test_vector_backfill(coll, column, expression, vector):
    coll.add_column(column, expression)
    assert coll.schema.vector("x").dimension == column.dimension
    for d in coll.fetch(IDS).values():
        if vector is ABSENT:
            assert not d.has_vector("x")
        else:
            assert d.vector("x") == vector
        assert d.vector("v") is not None  # other columns untouched


def test_backfill_larger_than_memory_is_refused_up_front(path):
    """A backfill whose copies cannot fit in the memory left is refused before anything is
    written, naming the expression, instead of aborting half way."""
    with open("/proc/meminfo") as f:
        available = next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:"))
    value_bytes = 64 << 20
    c = nimb.create_and_open(path, schema(), durability_mode="manual")
    c.insert([nimb.Doc(str(i)) for i in range(available // value_bytes + 8)])
    c.flush()
    before = (on_disk(path), c.count())
    with pytest.raises(ValueError, match="expression.*MiB"):
        c.add_column(nimb.FieldSchema("blob", DT.STRING), '"' + "x" * value_bytes + '"')
    assert (on_disk(path), c.count()) == before
    assert c.get("0").field("blob") is None


@pytest.mark.parametrize("expression", ["[1e300]", "[0.5, -1e39]"])
def test_vector_backfill_that_does_not_fit_changes_nothing(coll, path, expression):
    coll.flush()
    before = (on_disk(path), describe(coll))
    column = nimb.VectorSchema("x", DT.VECTOR_FP32, 1)
    with pytest.raises(ValueError, match="expression"):
        coll.add_column(column, expression)
    status = coll.add_column_status(column, expression)
    assert status.code == nimb.StatusCode.INVALID_ARGUMENT and "expression" in status.message
    assert (on_disk(path), describe(coll)) == before
    assert coll.schema.vector("x") is None


# ---------------------------------------------------------------------------------------------
# add_column errors


ADD_ERRORS = [
    # (field_schema, exception, message)
    (nimb.FieldSchema("name", DT.INT64), ValueError, "column already exists: name"),
    (nimb.FieldSchema("v", DT.STRING), ValueError, "column already exists: v"),
    (nimb.VectorSchema("n", DT.VECTOR_FP32, 2), ValueError, "column already exists: n"),
    (nimb.VectorSchema("s", DT.SPARSE_VECTOR_FP32), ValueError, "column already exists: s"),
    (nimb.VectorSchema("x", DT.VECTOR_FP32, 0), ValueError,
     "dense vector column dimension must be > 0"),
    (nimb.VectorSchema("x", DT.VECTOR_INT8), ValueError,
     "dense vector column dimension must be > 0"),
    ("x", ValueError, "add_column requires a FieldSchema or VectorSchema"),
    (None, ValueError, "add_column requires a FieldSchema or VectorSchema"),
    (nimb.CollectionSchema("x"), ValueError, "add_column requires a FieldSchema or VectorSchema"),
]


@pytest.mark.parametrize("column, exc, message", ADD_ERRORS,
                         ids=[f"{i}-{e[2][:24]}" for i, e in enumerate(ADD_ERRORS)])
def test_failed_add_column_changes_nothing(coll, path, column, exc, message):
    coll.flush()
    before = (on_disk(path), describe(coll))
    with pytest.raises(exc, match=message):
        coll.add_column(column, "7")
    status = coll.add_column_status(column, "7")
    assert status.code == nimb.StatusCode.INVALID_ARGUMENT and message in status.message
    assert (on_disk(path), describe(coll)) == before


def test_schema_objects_refuse_the_other_kind_of_type():
    # A FieldSchema never carries a vector type, nor a VectorSchema a scalar one, so
    # add_column sees no such column.
    with pytest.raises(ValueError, match="scalar"):
        nimb.FieldSchema("x", DT.VECTOR_FP32)
    with pytest.raises(ValueError, match="vector data type"):
        nimb.VectorSchema("x", DT.INT64, 2)


def test_sparse_column_needs_no_dimension_and_options_are_accepted(coll):
    assert coll.add_column_status(nimb.VectorSchema("x", DT.SPARSE_VECTOR_FP16, 0)).ok()
    coll.add_column(nimb.FieldSchema("y", DT.BOOL), "true", nimb.AddColumnOption(4))
    coll.add_column(nimb.FieldSchema("z", DT.BOOL), option=None)
    coll.alter_column("z", option=nimb.AlterColumnOption(2))
    assert coll.schema.vector("x").dimension == 0 and coll.get("2").field("y") is True


TYPE_ERRORS = [
    ("add_column", (nimb.FieldSchema("x", DT.STRING), None), "expression"),
    ("add_column", (nimb.FieldSchema("x", DT.STRING), 30), "expression"),
    ("add_column_status", (nimb.FieldSchema("x", DT.STRING), b"30"), "expression"),
    ("add_column", (nimb.FieldSchema("x", DT.STRING), "", 3), "option"),
    ("add_column_status", (nimb.FieldSchema("x", DT.STRING), "", nimb.AlterColumnOption()),
     "option"),
    ("alter_column", (1,), "old_name"),
    ("alter_column_status", ("name", b"title"), "new_name"),
    ("alter_column", ("name", None, None, nimb.AddColumnOption()), "option"),
    ("alter_column_status", ("name", None, None, 2), "option"),
    ("drop_column", (None,), "field_name"),
    ("drop_column_status", (b"n",), "field_name"),
]


@pytest.mark.parametrize("name, args, arg", TYPE_ERRORS)
def test_argument_type_errors_name_the_argument(coll, name, args, arg):
    before = describe(coll)
    with pytest.raises(TypeError, match=arg):
        getattr(coll, name)(*args)
    assert describe(coll) == before


# ---------------------------------------------------------------------------------------------
# alter_column: scalar types


# One field per kind of value; each holds its value in document "0" only, and a null in "1".
VALUES = {"str": "s", "bool": True, "int": 7, "neg": -7, "float": 1.5, "whole_float": 2.0,
          "list": [1], "object": {"a": 1}}
ACCEPTS = [
    # (new type, the kinds of value it keeps)
    (DT.STRING, {"str"}),
    (DT.BOOL, {"bool"}),
    (DT.INT32, {"int", "neg"}),
    (DT.INT64, {"int", "neg"}),
    (DT.UINT32, {"int", "neg"}),
    (DT.UINT64, {"int", "neg"}),
    (DT.FLOAT, {"int", "neg", "float", "whole_float"}),
    (DT.DOUBLE, {"int", "neg", "float", "whole_float"}),
    (DT.BINARY, set(VALUES)),
    (DT.ARRAY_INT32, set(VALUES)),
    (DT.ARRAY_STRING, set(VALUES)),
]


@pytest.mark.parametrize("new_type, accepted", ACCEPTS, ids=[str(t) for t, _ in ACCEPTS])
def test_alter_type_checks_every_existing_value(path, new_type, accepted):
    fields = [nimb.FieldSchema(k, DT.STRING, nullable=True) for k in VALUES]
    c = nimb.create_and_open(path, nimb.CollectionSchema("t", fields=fields, vectors=[
        nimb.VectorSchema("v", DT.VECTOR_FP32, 2)]), durability_mode="manual")
    c.insert([nimb.Doc("0", fields=VALUES, vectors={"v": [0.0, 1.0]}),
              nimb.Doc("1", fields={k: None for k in VALUES}, vectors={"v": [1.0, 0.0]}),
              nimb.Doc("2", vectors={"v": [1.0, 1.0]})])
    for kind, value in VALUES.items():
        c.flush()
        before = (on_disk(path), describe(c))
        change = nimb.FieldSchema(kind, new_type, nullable=True)
        if kind in accepted:
            c.alter_column(kind, field_schema=change)
            assert c.schema.field(kind).data_type == new_type
            got = c.get("0").field(kind)
            assert got == value and type(got) is type(value), kind  # never converted
        else:
            message = f"existing doc value incompatible with new type for field: {kind}"
            with pytest.raises(ValueError, match=message):
                c.alter_column(kind, field_schema=change)
            status = c.alter_column_status(kind, None, change)
            assert status.code == nimb.StatusCode.INVALID_ARGUMENT and message in status.message
            assert (on_disk(path), describe(c)) == before


def test_alter_changes_nullability_and_ignores_the_schema_objects_name(coll, path):
    coll.alter_column("name", field_schema=nimb.FieldSchema("other", DT.STRING, nullable=False))
    assert stored_schema(path)["fields"][0] == {"name": "name", "data_type": "String",
                                                "nullable": False, "index_param": None}
    assert coll.schema.field("other") is None
    coll.alter_column("name", field_schema=nimb.FieldSchema("name", DT.STRING, nullable=True))
    assert coll.schema.field("name").nullable is True
    assert coll.get("1").field("name") == "n1"


# ---------------------------------------------------------------------------------------------
# alter_column: vector columns


def test_alter_vector_type_and_dimension(coll, path):
    # Dimension 0 changes the type only.
    coll.alter_column("v", field_schema=nimb.VectorSchema("v", DT.VECTOR_FP64, 0))
    assert (coll.schema.vector("v").data_type, coll.schema.vector("v").dimension) == (
        DT.VECTOR_FP64, 2)
    # Documents without the column are not examined.
    coll.add_column(nimb.VectorSchema("w", DT.VECTOR_FP32, 3))
    coll.alter_column("w", field_schema=nimb.VectorSchema("w", DT.VECTOR_FP32, 5))
    assert coll.schema.vector("w").dimension == 5
    # A sparse column takes any dimension.
    coll.alter_column("s", field_schema=nimb.VectorSchema("s", DT.SPARSE_VECTOR_FP16, 9))
    assert (coll.schema.vector("s").data_type, coll.schema.vector("s").dimension) == (
        DT.SPARSE_VECTOR_FP16, 9)
    assert coll.get("1").vector("s") == {"1": 1.5}
    assert stored_schema(path)["vectors"][1]["dimension"] == 9


def test_quantized_vectors_are_not_examined(coll, path):
    coll.create_index("v", nimb.FlatIndexParam(quantize_type=nimb.QuantizeType.INT8))
    coll.alter_column("v", field_schema=nimb.VectorSchema("v", DT.VECTOR_FP32, 5))
    assert coll.schema.vector("v").dimension == 5
    assert reopen(path).schema.vector("v").dimension == 5


ALTER_ERRORS = [
    # (old_name, new_name, field_schema, exception, message)
    ("name", None, nimb.VectorSchema("name", DT.VECTOR_FP32, 0), ValueError,
     "cannot change scalar field to vector type"),
    ("name", None, nimb.VectorSchema("name", DT.VECTOR_FP32, 2), ValueError,
     "scalar alter_column does not support dimension update"),
    ("v", None, nimb.FieldSchema("v", DT.INT64), ValueError,
     "cannot change vector column to scalar type"),
    ("v", None, nimb.VectorSchema("v", DT.VECTOR_FP32, 3), ValueError,
     "existing doc vector dimension mismatch for column: v"),
    # The type is not changed either.
    ("v", None, nimb.VectorSchema("v", DT.VECTOR_FP64, 3), ValueError,
     "existing doc vector dimension mismatch for column: v"),
    ("s", None, nimb.VectorSchema("s", DT.VECTOR_FP32, 4), ValueError,
     "existing doc vector incompatible for column: s"),
    ("n", None, "INT64", ValueError,
     "alter_column field_schema must be a FieldSchema or VectorSchema"),
    # The rename target is checked before anything else.
    ("name", "v", None, ValueError, "rename target already exists: v"),
    ("name", "n", nimb.FieldSchema("name", DT.INT64), ValueError,
     "rename target already exists: n"),
    ("v", "s", nimb.VectorSchema("v", DT.VECTOR_FP32, 3), ValueError,
     "rename target already exists: s"),
    ("nope", "name", None, ValueError, "rename target already exists: name"),
    ("nope", None, None, FileNotFoundError, "vector column not found: nope"),
    ("nope", "x", nimb.VectorSchema("nope", DT.VECTOR_FP32, 2), FileNotFoundError,
     "vector column not found: nope"),
    ("nope", None, nimb.FieldSchema("nope", DT.INT64), FileNotFoundError,
     "column not found: nope"),
]


@pytest.mark.parametrize("old, new, column, exc, message", ALTER_ERRORS,
                         ids=[f"{e[0]}-{e[1]}-{e[4][:24]}" for e in ALTER_ERRORS])
def test_failed_alter_column_changes_nothing(coll, path, old, new, column, exc, message):
    coll.flush()
    before = (on_disk(path), describe(coll))
    with pytest.raises(exc, match=message):
        coll.alter_column(old, new, column)
    status = coll.alter_column_status(old, new, column)
    code = (nimb.StatusCode.NOT_FOUND if exc is FileNotFoundError
            else nimb.StatusCode.INVALID_ARGUMENT)
    assert status.code == code and message in status.message
    assert (on_disk(path), describe(coll)) == before


def test_empty_backfilled_vectors_fail_the_dimension_check(coll):
    coll.add_column(nimb.VectorSchema("e", DT.VECTOR_FP32, 3), "hello")
    with pytest.raises(ValueError, match="existing doc vector dimension mismatch for column: e"):
        coll.alter_column("e", field_schema=nimb.VectorSchema("e", DT.VECTOR_FP32, 3))


# ---------------------------------------------------------------------------------------------
# Renames


def test_rename_to_the_same_name_is_no_rename(coll):
    before = describe(coll)
    coll.alter_column("name", "name")
    assert coll.alter_column_status("v", "v").ok()
    assert describe(coll) == before
    coll.alter_column("name", "name", nimb.FieldSchema("name", DT.STRING, nullable=False))
    assert coll.schema.field("name").nullable is False


def test_renamed_columns_read_under_the_new_name_after_reopen(coll, path):
    coll.insert([nimb.Doc("3", fields={"title": "stray"}, vectors={"v": [3.0, 3.0]})])
    coll.alter_column("name", "title")
    coll.alter_column("v", "w", nimb.VectorSchema("v", DT.VECTOR_FP64, 0))
    assert stored_names(path) == (["title", "n"], ["w", "s"])
    for c in (coll, reopen(path)):
        assert c.schema.field("name") is None and c.schema.vector("v") is None
        assert c.schema.vector("w").data_type == DT.VECTOR_FP64
        docs = c.fetch(IDS + ["3"])
        assert {i: d.field("title") for i, d in docs.items()} == {
            "0": "n0", "1": "n1", "2": "n2", "3": "stray"}
        assert not any(d.has_field("name") or d.has_vector("v") for d in docs.values())
        assert docs["2"].vector("w") == [1.0, 2.0]
        got = c.query(nimb.Query("w", vector=[0.0, 1.0]), topk=1)
        assert [d.id for d in got] == ["3"]


# ---------------------------------------------------------------------------------------------
# drop_column


@pytest.mark.parametrize("name, kind", [("n", "field"), ("v", "vector"), ("s", "vector")])
def test_drop_removes_the_column_and_its_values(coll, path, name, kind):
    coll.drop_column(name)
    fields, vectors = stored_names(path)
    assert name not in fields + vectors
    for c in (coll, reopen(path)):
        assert c.schema.field(name) is None and c.schema.vector(name) is None
        docs = c.fetch(IDS)
        assert not any(d.has_field(name) or d.has_vector(name) for d in docs.values())
        assert docs["1"].field("name") == "n1"
    # A column of that name added again starts empty.
    if kind == "field":
        coll.add_column(nimb.FieldSchema(name, DT.INT64, nullable=True))
        assert not any(d.has_field(name) for d in coll.fetch(IDS).values())
    else:
        coll.add_column(nimb.VectorSchema(name, DT.VECTOR_FP32, 3))
        assert not any(d.has_vector(name) for d in coll.fetch(IDS).values())
        coll.insert([nimb.Doc("9", vectors={name: [1.0, 2.0, 3.0]})])
        assert coll.get("9").vector(name) == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("name", ["nope", "zzz"])  # "zzz" is held by a document, not a column
def test_drop_of_an_unknown_column(coll, path, name):
    coll.insert([doc(5, zzz=1)])
    coll.flush()
    before = (on_disk(path), describe(coll))
    with pytest.raises(FileNotFoundError, match=f"column not found for drop_column: {name}"):
        coll.drop_column(name)
    status = coll.drop_column_status(name)
    assert status.code == nimb.StatusCode.NOT_FOUND and name in status.message
    assert (on_disk(path), describe(coll)) == before
    assert coll.get("5").field("zzz") == 1


# ---------------------------------------------------------------------------------------------
# Inverted indexes across drops and renames


def inverted_path(path):
    return os.path.join(path, "inverted_indexes.json")


# How the column of the dropped name comes back: without an index, with one declared in its
# schema (nothing is built from that, so filters scan), or with one built.
@pytest.mark.parametrize("index", ["none", "declared", "built"])
def test_dropped_index_never_answers_for_a_new_column(coll, path, index):
    coll.create_index("name", nimb.InvertIndexParam())
    assert search(coll, {"name": "n1"}) == ["1"]
    coll.drop_column("name")
    assert not os.path.exists(inverted_path(path))
    param = None if index == "none" else nimb.InvertIndexParam()
    coll.add_column(nimb.FieldSchema("name", DT.STRING, index_param=param), '"n1"')
    if index == "built":
        coll.create_index("name", nimb.InvertIndexParam())
    for c in (coll, reopen(path)):
        assert search(c, {"name": "n1"}) == IDS
        before = c.stats.ann_candidates_scanned_total
        assert search(c, "name = 'n0'") == []
        assert c.stats.ann_candidates_scanned_total - before == (0 if index == "built" else 3)
    assert os.path.exists(inverted_path(path)) == (index == "built")


def test_drop_keeps_the_other_indexes(coll, path):
    coll.create_index("name", nimb.InvertIndexParam())
    coll.create_index("n", nimb.InvertIndexParam())
    coll.drop_column("name")
    with open(inverted_path(path)) as f:
        assert list(json.load(f)) == ["n"]
    assert search(reopen(path), {"n": 2}) == ["2"]


def test_rename_moves_the_index(coll, path):
    coll.create_index("name", nimb.InvertIndexParam())
    coll.alter_column("name", "title")
    with open(inverted_path(path)) as f:
        assert list(json.load(f)) == ["title"]
    coll.add_column(nimb.FieldSchema("name", DT.STRING), '"n1"')
    for c in (coll, reopen(path)):
        before = c.stats.ann_candidates_scanned_total
        assert search(c, {"title": "n1"}) == ["1"]
        assert c.stats.ann_candidates_scanned_total - before == 1  # the allow-set
        assert search(c, {"name": "n1"}) == IDS  # not the moved index


# ---------------------------------------------------------------------------------------------
# Checkpoints and reopen


CHANGES = [
    # (call, what the stored schema's field and vector names then show)
    (lambda c: c.add_column(nimb.FieldSchema("x", DT.DOUBLE), "1.5"),
     lambda f, v: f[-1] == "x"),
    (lambda c: c.add_column(nimb.FieldSchema("x", DT.DOUBLE)), lambda f, v: f[-1] == "x"),
    (lambda c: c.add_column(nimb.VectorSchema("x", DT.VECTOR_FP32, 2), "[2, 3]"),
     lambda f, v: v[-1] == "x"),
    (lambda c: c.alter_column("n", field_schema=nimb.FieldSchema("n", DT.DOUBLE)),
     lambda f, v: f == ["name", "n"]),
    (lambda c: c.alter_column("name", "title"), lambda f, v: f == ["title", "n"]),
    (lambda c: c.alter_column("v", "w"), lambda f, v: v == ["w", "s"]),
    (lambda c: c.alter_column("name"), lambda f, v: f == ["name", "n"]),
    (lambda c: c.drop_column("n"), lambda f, v: f == ["name"]),
    (lambda c: c.drop_column("s"), lambda f, v: v == ["v"]),
]


def manifest_seq(path):
    with open(os.path.join(path, "manifest.json")) as f:
        return json.load(f)["wal_active_seq"]


@pytest.mark.parametrize("call, shows", CHANGES, ids=[
    "add_backfilled", "add_empty", "add_vector", "alter_type", "rename_field", "rename_vector",
    "alter_nothing", "drop_field", "drop_vector"])
def test_every_change_checkpoints_and_survives_reopen(coll, path, call, shows):
    assert coll.stats.wal_ops_since_checkpoint > 0
    seq = manifest_seq(path)
    call(coll)
    assert coll.stats.wal_ops_since_checkpoint == 0
    assert manifest_seq(path) == seq + 1, "one checkpoint per change"
    assert shows(*stored_names(path))
    # The log is folded into the snapshot and the change's record is cleared.
    assert sorted(os.listdir(path)) == ["docs.json", "manifest.json", "nimb.lock", "schema.json"]
    before = describe(coll)
    assert describe(reopen(path)) == before


def test_types_and_dimensions_survive_reopen(coll, path):
    coll.alter_column("n", field_schema=nimb.FieldSchema("n", DT.DOUBLE, nullable=False))
    coll.alter_column("v", field_schema=nimb.VectorSchema("v", DT.VECTOR_FP64, 0))
    again = reopen(path)
    assert (again.schema.field("n").data_type, again.schema.field("n").nullable) == (
        DT.DOUBLE, False)
    assert (again.schema.vector("v").data_type, again.schema.vector("v").dimension) == (
        DT.VECTOR_FP64, 2)


# ---------------------------------------------------------------------------------------------
# Read-only and destroyed handles


CALLS = [
    ("add_column", (nimb.FieldSchema("x", DT.STRING), "1")),
    ("alter_column", ("name", "title")),
    ("drop_column", ("n",)),
]
# A read-only handle refuses before it looks at the arguments, even wrong ones.
READ_ONLY_CALLS = CALLS + [
    ("add_column", (42, "x")),
    ("alter_column", ("name", None, 42)),
    ("drop_column", (7,)),
]


@pytest.mark.parametrize("name, args", READ_ONLY_CALLS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(READ_ONLY_CALLS)])
def test_read_only_handle_refuses_column_changes(coll, path, name, args):
    coll.flush()
    reader = nimb.open(path, option=READ_ONLY)
    before = on_disk(path)
    with pytest.raises(ValueError, match="collection is read-only"):
        getattr(reader, name)(*args)
    status = getattr(reader, name + "_status")(*args)
    assert status.code == nimb.StatusCode.INVALID_ARGUMENT
    assert "collection is read-only" in status.message
    assert on_disk(path) == before


@pytest.mark.parametrize("name, args", CALLS, ids=[c[0] for c in CALLS])
def test_destroyed_path_is_not_recreated(coll, path, name, args):
    nimb.destroy(path)
    with pytest.raises(RuntimeError, match="destroyed"):
        getattr(coll, name)(*args)
    status = getattr(coll, name + "_status")(*args)
    assert not status.ok() and "destroyed" in status.message
    assert not os.path.exists(path)


# ---------------------------------------------------------------------------------------------
# Names are data, never paths


ODD_NAMES = ["a/b", "..", "../../escape", "x\\..\\y", "tab\there", "nl\nand\x01ctl", "/abs"]


def test_odd_names_are_stored_verbatim(coll, path, tmp_path):
    outside = sorted(os.listdir(tmp_path))
    for i, name in enumerate(ODD_NAMES):
        coll.add_column(nimb.FieldSchema(name, DT.INT64, nullable=True), str(i))
    coll.add_column(nimb.VectorSchema("v/../s", DT.VECTOR_FP32, 1), "[4]")
    coll.alter_column("..", "../..")
    coll.alter_column("v/../s", "\x7f/")
    coll.drop_column("a/b")
    expected = {("../.." if name == ".." else name): i
                for i, name in enumerate(ODD_NAMES) if name != "a/b"}
    for c in (coll, reopen(path)):
        assert [f.name for f in c.schema.fields][2:] == list(expected)
        d = c.get("2")
        assert {k: d.field(k) for k in expected} == expected and not d.has_field("a/b")
        assert d.vector("\x7f/") == [4.0]
    assert sorted(os.listdir(tmp_path)) == outside
    assert not any(os.path.isdir(os.path.join(path, f)) for f in os.listdir(path))
