"""Fts, Query and VectorQuery: argument conversion, the record they hold, and _validate."""

import array
import inspect
import json
import random
import warnings

import numpy as np
import pytest

import nimb_native as nimb
import _nimb_testing as t

SURROGATE = "\udfff"


# ---------------------------------------------------------------------------------------------
# Fts


@pytest.mark.parametrize(
    "args, kwargs, query_string, match_string",
    [
        ((), {}, None, None),
        (("a b",), {}, "a b", None),
        ((), dict(match_string="x"), None, "x"),
        ((None, ""), {}, None, ""),
        (("",), dict(match_string=None), "", None),
    ],
)
def test_fts_construction(args, kwargs, query_string, match_string):
    f = nimb.Fts(*args, **kwargs)
    assert (f.query_string, f.match_string) == (query_string, match_string)


@pytest.mark.parametrize("args", [("a", "b"), ("", ""), ("a", "")])
def test_fts_refuses_both_strings(args):
    with pytest.raises(ValueError, match="^Cannot provide both query_string and match_string$"):
        nimb.Fts(*args)


@pytest.mark.parametrize(
    "kwargs, arg",
    [(dict(query_string=1), "query_string"), (dict(match_string=b"x"), "match_string"),
     (dict(query_string=["a"]), "query_string")],
)
def test_fts_argument_types(kwargs, arg):
    with pytest.raises(TypeError, match=rf"^Fts\(\) argument '{arg}' must be "):
        nimb.Fts(**kwargs)


def test_fts_is_immutable_and_rejects_lone_surrogates():
    f = nimb.Fts("q")
    with pytest.raises(AttributeError):
        f.query_string = "x"
    with pytest.raises(ValueError):
        nimb.Fts(SURROGATE)
    with pytest.raises(ValueError):
        nimb.Fts(match_string="a" + SURROGATE)


# ---------------------------------------------------------------------------------------------
# Query: the record


def test_query_defaults():
    q = nimb.Query("f")
    assert (q.field_name, q.id, q.vector, q.sparse_vector, q.filter_expr) == (
        "f", None, None, None, None)
    assert not q.has_id() and not q.has_vector() and not q.has_fts()
    assert t.query_param_of(q) is None
    assert t.query_filter_of(q) is None
    assert t.query_fts_of(q) is None
    assert q._validate() is None


def test_query_with_every_part():
    q = nimb.Query(
        field_name="emb",
        id=None,
        vector=[1, 0.5],
        sparse_vector={"t": 2},
        param=nimb.HnswQueryParam(ef=64),
        fts=nimb.Fts(match_string="m"),
        filter={"b": [1, "x"], "a": {"z": None, "y": True}},
        filter_expr="price > 3",
    )
    assert q.field_name == "emb"
    assert q.vector == [1.0, 0.5] and all(type(x) is float for x in q.vector)
    assert q.sparse_vector == {"t": 2.0} and type(q.sparse_vector["t"]) is float
    assert q.filter_expr == "price > 3"
    assert json.loads(t.query_param_of(q)) == json.loads(
        t.query_param_json(nimb.HnswQueryParam(ef=64)))
    assert t.query_filter_of(q) == '{"a":{"y":true,"z":null},"b":[1,"x"]}'
    assert t.query_fts_of(q) == (None, "m")


@pytest.mark.parametrize(
    "param",
    [nimb.HnswQueryParam(), nimb.IVFQueryParam(3, True), nimb.FtsQueryParam("and"),
     nimb.DiskAnnQueryParam(80), nimb.VamanaQueryParam(64), nimb.HnswRabitqQueryParam(9)],
    ids=lambda p: type(p).__name__,
)
def test_query_param_is_the_parsed_json(param):
    assert t.query_param_of(nimb.Query("f", param=param)) == t.query_param_json(param)


@pytest.mark.parametrize(
    "bad", [nimb.HnswIndexParam(), {"type": "hnsw"}, "hnsw", 1, nimb.Fts()], ids=repr
)
def test_query_param_must_be_a_query_param_object(bad):
    with pytest.raises(ValueError, match="^unsupported query param type$"):
        nimb.Query("f", param=bad)


def test_query_fts_strings_are_copied():
    assert t.query_fts_of(nimb.Query("f", fts=nimb.Fts("hello world"))) == ("hello world", None)
    assert t.query_fts_of(nimb.Query("f", fts=nimb.Fts())) == (None, None)


def test_query_vectors_keep_64_bit_precision():
    rng = random.Random(31)
    values = [rng.uniform(-1, 1) for _ in range(16)] + [0.1, 1e-300, 1e300]
    q = nimb.Query("f", vector=values, sparse_vector={str(i): v for i, v in enumerate(values)})
    assert q.vector == values, "seed 31"
    assert q.sparse_vector == {str(i): v for i, v in enumerate(values)}


@pytest.mark.parametrize(
    "vector, expected",
    [
        ([], []),
        ((1, 2), [1.0, 2.0]),
        (range(3), [0.0, 1.0, 2.0]),
        (np.array([0.1, 2], dtype=np.float64), [0.1, 2.0]),
        (np.array([0.5, 1.5], dtype=np.float32), [0.5, 1.5]),
        (np.arange(8, dtype=np.int32)[1::3], [1.0, 4.0, 7.0]),
        (array.array("f", [0.25]), [0.25]),
        ([np.float64(0.1), True], [0.1, 1.0]),
    ],
    ids=lambda v: repr(v)[:40],
)
def test_query_vector_sources(vector, expected):
    got = nimb.Query("f", vector=vector).vector
    assert got == expected and all(type(x) is float for x in got)


def test_query_reads_are_copies():
    q = nimb.Query("f", vector=[1.0], sparse_vector={"a": 1.0})
    q.vector.append(2.0)
    q.sparse_vector["b"] = 2.0
    assert q.vector == [1.0] and q.sparse_vector == {"a": 1.0}
    assert q.vector is not q.vector


def test_query_copies_its_inputs():
    vector, sparse, filt = [1.0], {"a": 1.0}, {"k": [1]}
    q = nimb.Query("f", vector=vector, sparse_vector=sparse, filter=filt)
    vector.append(2.0)
    sparse["b"] = 2.0
    filt["k"].append(2)
    assert q.vector == [1.0] and q.sparse_vector == {"a": 1.0}
    assert t.query_filter_of(q) == '{"k":[1]}'


def test_query_is_immutable():
    q = nimb.Query("f", vector=[1.0])
    for attr in ("field_name", "id", "vector", "sparse_vector", "filter_expr"):
        with pytest.raises(AttributeError):
            setattr(q, attr, None)
    # param, fts and filter are not readable from Python.
    for attr in ("param", "fts", "filter"):
        assert not hasattr(q, attr)


# ---------------------------------------------------------------------------------------------
# Query: filters


@pytest.mark.parametrize(
    "expr, stored",
    [
        (None, None),
        ("", None),
        ("   ", None),
        ("\t\n", None),
        ("price >= 10", "price >= 10"),
        # Stored as given, not normalised.
        ("  a = 1 ", "  a = 1 "),
        ("Name LIKE 'a%'", "Name LIKE 'a%'"),
    ],
)
def test_filter_expr(expr, stored):
    assert nimb.Query("f", filter_expr=expr).filter_expr == stored


@pytest.mark.parametrize("expr", ["a in [1 2]", "(", "x = 'open", "a = 1 )", "= 3"])
def test_invalid_filter_expr_is_refused_at_construction(expr):
    with pytest.raises(ValueError) as info:
        nimb.Query("f", filter_expr=expr)
    assert str(info.value).startswith("invalid argument: invalid filter: ")
    # The same text the standalone check gives.
    with pytest.raises(ValueError) as direct:
        t.validate_filter_expr(expr)
    assert str(info.value) == str(direct.value)


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (float("inf"), ValueError, "^cannot serialize NaN/inf to JSON value$"),
        ([1, float("nan")], ValueError, "^cannot serialize NaN/inf to JSON value$"),
        ((1, 2), ValueError, r"^unsupported field value type; use JSON-like values$"),
        (2**64, OverflowError, None),
        ({1: 2}, TypeError, None),
    ],
    ids=repr,
)
def test_filter_values_go_through_field_value_conversion(value, exc, message):
    with pytest.raises(exc, match=message):
        nimb.Query("f", filter={"a": value})


def test_filter_values_convert_like_field_values():
    q = nimb.Query("f", filter={"n": None, "b": False, "i": -3, "s": "x", "x": 2.5, "e": {}})
    assert json.loads(t.query_filter_of(q)) == {"n": None, "b": False, "i": -3, "s": "x",
                                                "x": 2.5, "e": {}}
    assert t.query_filter_of(nimb.Query("f", filter={})) == "{}"


# ---------------------------------------------------------------------------------------------
# Query: argument types


@pytest.mark.parametrize(
    "kwargs, arg",
    [
        (dict(field_name=1), "field_name"),
        (dict(field_name="f", id=1), "id"),
        (dict(field_name="f", id=b"1"), "id"),
        (dict(field_name="f", vector="abc"), "vector"),
        (dict(field_name="f", vector=""), "vector"),
        (dict(field_name="f", vector=5), "vector"),
        (dict(field_name="f", vector=["1.0"]), "vector"),
        (dict(field_name="f", vector=[1.0, None]), "vector"),
        (dict(field_name="f", vector={"a": 1.0}), "vector"),
        (dict(field_name="f", vector=np.ones((2, 2))), "vector"),
        (dict(field_name="f", sparse_vector=[1.0]), "sparse_vector"),
        (dict(field_name="f", sparse_vector={1: 1.0}), "sparse_vector"),
        (dict(field_name="f", sparse_vector={"a": "1"}), "sparse_vector"),
        (dict(field_name="f", sparse_vector={"a": None}), "sparse_vector"),
        (dict(field_name="f", fts="text"), "fts"),
        (dict(field_name="f", fts=nimb.FtsQueryParam()), "fts"),
        (dict(field_name="f", filter=[("a", 1)]), "filter"),
        (dict(field_name="f", filter={1: 1}), "filter"),
        (dict(field_name="f", filter_expr=1), "filter_expr"),
        (dict(field_name="f", filter_expr=b"a = 1"), "filter_expr"),
    ],
    ids=repr,
)
def test_query_argument_types(kwargs, arg):
    with pytest.raises(TypeError, match=rf"^Query\(\) argument '{arg}' must be "):
        nimb.Query(**kwargs)


def test_query_type_errors_come_before_any_value_check():
    # A wrong type is reported even when another argument holds a bad value.
    with pytest.raises(TypeError, match="argument 'fts'"):
        nimb.Query("f", fts="x", param={"bad": 1}, filter_expr="(")
    with pytest.raises(TypeError, match="argument 'filter'"):
        nimb.Query("f", filter=[1], param=nimb.HnswIndexParam())


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(field_name=SURROGATE),
        dict(field_name="f", id=SURROGATE),
        dict(field_name="f", sparse_vector={SURROGATE: 1.0}),
        dict(field_name="f", filter={SURROGATE: 1}),
        dict(field_name="f", filter={"a": SURROGATE}),
        dict(field_name="f", filter_expr="a = '" + SURROGATE + "'"),
    ],
    ids=repr,
)
def test_query_lone_surrogates_raise_value_error(kwargs):
    with pytest.raises(ValueError):
        nimb.Query(**kwargs)


@pytest.mark.parametrize(
    "call, arg",
    [(lambda: nimb.Query(None), "field_name"), (lambda: nimb.VectorQuery(None), "field_name")],
    ids=["Query", "VectorQuery"],
)
def test_none_field_name_names_the_argument(call, arg):
    with pytest.raises(TypeError) as info:
        call()
    assert f"argument '{arg}'" in str(info.value), (
        f"TypeError does not name the argument: {str(info.value).splitlines()[0]!r}"
    )


# ---------------------------------------------------------------------------------------------
# has_* and _validate


@pytest.mark.parametrize(
    "kwargs, has_id, has_vector, has_fts",
    [
        (dict(id=""), True, False, False),
        (dict(id="7"), True, False, False),
        (dict(vector=[]), False, False, False),
        (dict(vector=[0.0]), False, True, False),
        (dict(sparse_vector={}), False, False, False),
        (dict(sparse_vector={"a": 0.0}), False, True, False),
        (dict(vector=[], sparse_vector={"a": 1.0}), False, True, False),
        (dict(fts=nimb.Fts()), False, False, False),
        (dict(fts=nimb.Fts("")), False, False, False),
        (dict(fts=nimb.Fts(match_string="")), False, False, False),
        (dict(fts=nimb.Fts("q")), False, False, True),
        (dict(fts=nimb.Fts(match_string="x")), False, False, True),
    ],
    ids=repr,
)
def test_has_methods(kwargs, has_id, has_vector, has_fts):
    q = nimb.Query("f", **kwargs)
    assert (q.has_id(), q.has_vector(), q.has_fts()) == (has_id, has_vector, has_fts)


EMPTY_NAME = "Field name cannot be empty"
ID_WITH_VECTOR = "Cannot provide id with vector or sparse_vector"
FTS_WITH_VECTOR = "Cannot combine fts with vector search fields (id/vector)"


@pytest.mark.parametrize(
    "field_name, kwargs, error",
    [
        ("f", {}, None),
        ("f", dict(id="1"), None),
        ("f", dict(vector=[1.0], sparse_vector={"a": 1.0}), None),
        ("f", dict(fts=nimb.Fts("q")), None),
        # Empty vectors do not conflict with full text...
        ("f", dict(vector=[], sparse_vector={}, fts=nimb.Fts("q")), None),
        # ...but any vector conflicts with an id, even an empty one.
        ("f", dict(id="1", vector=[]), ID_WITH_VECTOR),
        ("f", dict(id="1", sparse_vector={}), ID_WITH_VECTOR),
        ("f", dict(id="", vector=[1.0]), ID_WITH_VECTOR),
        ("f", dict(vector=[0.5], fts=nimb.Fts("q")), FTS_WITH_VECTOR),
        ("f", dict(sparse_vector={"a": 1.0}, fts=nimb.Fts(match_string="m")), FTS_WITH_VECTOR),
        ("f", dict(id="1", fts=nimb.Fts("q")), FTS_WITH_VECTOR),
        # A full-text part with nothing in it does not count as full text.
        ("f", dict(id="1", fts=nimb.Fts("")), None),
        # The checks run in order: the empty name first, then id with vector.
        ("", {}, EMPTY_NAME),
        ("", dict(id="1", vector=[1.0], fts=nimb.Fts("q")), EMPTY_NAME),
        ("f", dict(id="1", vector=[1.0], fts=nimb.Fts("q")), ID_WITH_VECTOR),
    ],
    ids=repr,
)
def test_validate(field_name, kwargs, error):
    q = nimb.Query(field_name, **kwargs)  # nothing is checked at construction
    if error is None:
        assert q._validate() is None
    else:
        with pytest.raises(ValueError) as info:
            q._validate()
        assert str(info.value) == error


# ---------------------------------------------------------------------------------------------
# VectorQuery


def test_vector_query_warns_and_is_a_query():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        q = nimb.VectorQuery("f", vector=[1, 2])
    assert len(caught) == 1
    w = caught[0]
    assert w.category is DeprecationWarning
    assert str(w.message) == "VectorQuery is deprecated; use Query instead."
    assert w.filename == __file__  # attributed to the caller's line
    assert isinstance(q, nimb.Query) and type(q) is nimb.VectorQuery
    assert issubclass(nimb.VectorQuery, nimb.Query)
    assert q.vector == [1.0, 2.0] and q.field_name == "f" and q.id is None
    assert q.sparse_vector is None and q.filter_expr is None and not q.has_fts()
    assert t.query_param_of(q) is None
    assert t.query_filter_of(q) is None
    assert t.query_fts_of(q) is None


def test_vector_query_takes_id_and_validates_like_query():
    with pytest.warns(DeprecationWarning):
        q = nimb.VectorQuery("f", id="1", vector=[])
    assert q.has_id() and not q.has_vector()
    with pytest.raises(ValueError, match=f"^{ID_WITH_VECTOR}$"):
        q._validate()


def test_vector_query_takes_only_its_three_arguments():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for kwargs in (dict(sparse_vector={"a": 1.0}), dict(filter_expr="a = 1"),
                       dict(param=nimb.HnswQueryParam())):
            with pytest.raises(TypeError):
                nimb.VectorQuery("f", **kwargs)


def test_vector_query_with_warnings_as_errors_raises():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match="VectorQuery is deprecated"):
            nimb.VectorQuery("f", vector=[1.0])


@pytest.mark.parametrize(
    "kwargs, arg",
    [(dict(field_name=1), "field_name"), (dict(field_name="f", id=2), "id"),
     (dict(field_name="f", vector="abc"), "vector")],
)
def test_vector_query_converts_arguments_before_warning(kwargs, arg):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError, match=rf"^VectorQuery\(\) argument '{arg}' must be "):
            nimb.VectorQuery(**kwargs)
    assert caught == []


# ---------------------------------------------------------------------------------------------
# Class surface


def test_docstrings_and_signatures():
    expected = {
        "Fts": ("Python-facing FTS placeholder query options.",
                "(query_string=None, match_string=None)"),
        "Query": ("Python-facing single-query object.\n\n"
                  "Supports dense, sparse, or id-based query sources.",
                  "(field_name, id=None, vector=None, sparse_vector=None, param=None, fts=None, "
                  "filter=None, filter_expr=None)"),
        "VectorQuery": ("Backward-compatible alias class for query usage.\n\n"
                        "Deprecated: use `Query` directly.",
                        "(field_name, id=None, vector=None)"),
    }
    for name, (doc, sig) in expected.items():
        cls = getattr(nimb, name)
        assert cls.__doc__ == doc
        assert str(inspect.signature(cls)) == sig
