"""Doc and the schema classes, and the value conversions between Python and stored records."""

import array
import enum
import json
import math
import os
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import nimb_native as nimb
import _nimb_testing as t

F32_MAX = float(np.finfo(np.float32).max)
SURROGATE = "\ud800"


def f32(x):
    """x rounded to the nearest 32-bit float, widened back."""
    return float(np.float32(x))


def nested_list(levels):
    v = []
    for _ in range(levels - 1):
        v = [v]
    return v


# ---------------------------------------------------------------------------------------------
# Field values (Python value -> JSON value -> Python value)


class Color(enum.IntEnum):
    RED = 7


class MyFloat(float):
    pass


class MyStr(str):
    pass


class MyList(list):
    pass


class MyDict(dict):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (False, False),
        (0, 0),
        (-1, -1),
        (2**63 - 1, 2**63 - 1),
        (-(2**63), -(2**63)),
        (2.5, 2.5),
        (-1e300, -1e300),
        (5e-324, 5e-324),
        ("", ""),
        ("h\u00e9llo \U0001f600 \x00", "h\u00e9llo \U0001f600 \x00"),
        ([], []),
        ({}, {}),
        ([1, "a", None, [True, 2.5], {"k": []}], [1, "a", None, [True, 2.5], {"k": []}]),
        # Subclasses convert as their base type and come back as plain values.
        (Color.RED, 7),
        (MyFloat(1.5), 1.5),
        (MyStr("s"), "s"),
        (MyList([1, 2]), [1, 2]),
        (MyDict(a=1), {"a": 1}),
    ],
    ids=repr,
)
def test_field_value_round_trip(value, expected):
    got = t.json_round_trip([value])[0]
    assert got == expected
    assert _types(got) == _types(expected)
    doc = nimb.Doc("d", fields={"f": value})
    assert doc.field("f") == expected and _types(doc.field("f")) == _types(expected)


def _types(v):
    """The value's shape with the exact type of every leaf (True == 1 would hide a bool/int mix-up)."""
    if isinstance(v, list):
        return [_types(x) for x in v]
    if isinstance(v, dict):
        return {k: _types(x) for k, x in v.items()}
    return type(v)


def test_object_keys_come_back_in_code_point_order():
    keys = ["z", "A", "\u00e9", "\uffff", "\U0001f600", "a", "", "aa", "\x7f"]
    rng = random.Random(1234)
    rng.shuffle(keys)
    value = {k: i for i, k in enumerate(keys)}
    got = nimb.Doc("d", fields={"m": value}).field("m")
    assert got == value
    assert list(got) == sorted(keys), f"shuffled with seed 1234: {keys}"
    assert list(t.json_round_trip({"b": {"d": 1, "c": 2}, "a": 0})) == ["a", "b"]
    assert list(t.json_round_trip({"b": {"d": 1, "c": 2}})["b"]) == ["c", "d"]


@pytest.mark.parametrize(
    "value, text",
    [
        ([None], "[null]"),
        (True, "true"),
        (-5, "-5"),
        ("a\"b\\\n", '"a\\"b\\\\\\n"'),
        ({"b": [1, {"y": None, "x": False}], "a": "s"},
         '{"a":"s","b":[1,{"x":false,"y":null}]}'),
    ],
)
def test_json_text_of_field_values(value, text):
    assert t.json_text(value) == text


def test_floats_stay_floats_and_round_trip_exactly():
    rng = random.Random(99)
    values = [rng.uniform(-1e6, 1e6) for _ in range(50)] + [0.1, 1 / 3, 1e-310, 2.5e15]
    for v in values:
        got = t.json_round_trip(v)
        assert type(got) is float and got == v, f"seed 99, value {v!r}"
        assert json.loads(t.json_text(v)) == v


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (float("nan"), ValueError, "^cannot serialize NaN/inf to JSON value$"),
        (float("inf"), ValueError, "^cannot serialize NaN/inf to JSON value$"),
        ([1, [float("-inf")]], ValueError, "^cannot serialize NaN/inf to JSON value$"),
        ((1, 2), ValueError, r"^unsupported field value type; use JSON-like values$"),
        ({1, 2}, ValueError, r"^unsupported field value type; use JSON-like values$"),
        (b"ab", ValueError, r"^unsupported field value type; use JSON-like values$"),
        (object(), ValueError, r"^unsupported field value type; use JSON-like values$"),
        (np.int64(3), ValueError, r"^unsupported field value type; use JSON-like values$"),
        ({"a": [1, (2,)]}, ValueError, r"^unsupported field value type; use JSON-like values$"),
        (2**63, OverflowError, None),
        (-(2**63) - 1, OverflowError, None),
        ([0, 2**64], OverflowError, None),
        ({1: "a"}, TypeError, None),
        ({"a": {None: 1}}, TypeError, None),
        (SURROGATE, ValueError, None),
        (["ok", "x" + SURROGATE], ValueError, None),
        ({SURROGATE: 1}, ValueError, None),
    ],
    ids=repr,
)
def test_field_value_errors(value, exc, message):
    with pytest.raises(exc, match=message):
        t.json_round_trip(value)
    with pytest.raises(exc, match=message):
        nimb.Doc("d", fields={"f": value})


@pytest.mark.parametrize("levels", [300, 100_000])
def test_deeply_nested_values_are_refused_without_overflowing_the_stack(levels):
    with pytest.raises(ValueError, match="256"):
        nimb.Doc("d", fields={"f": nested_list(levels)})
    with pytest.raises(ValueError, match="256"):
        t.json_round_trip(nested_list(levels))


def test_nesting_limit_is_256_levels():
    # The stored-document reader refuses field values nested deeper than 256 levels, so a
    # document accepted here must not go deeper, or it could be written but never read back.
    assert t.json_round_trip(nested_list(256)) == nested_list(256)
    deep_dict = {}
    for _ in range(255):
        deep_dict = {"k": deep_dict}
    assert nimb.Doc("d", fields={"f": deep_dict}).field("f") == deep_dict
    try:
        nimb.Doc("d", fields={"f": nested_list(257)})
    except ValueError:
        pass
    else:
        raise AssertionError("a field value nested 257 levels deep was accepted")


def test_self_referencing_values_are_refused():
    loop = []
    loop.append(loop)
    cyclic = {}
    cyclic["self"] = cyclic
    for value in (loop, cyclic, [1, {"a": loop}]):
        with pytest.raises(ValueError):
            nimb.Doc("d", fields={"f": value})


# ---------------------------------------------------------------------------------------------
# Vectors (Python value -> stored vector -> Python value)


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, 2, 3], [1.0, 2.0, 3.0]),
        ((1, 2, 3), [1.0, 2.0, 3.0]),
        ([], []),
        ([True, 0.5, -2], [1.0, 0.5, -2.0]),
        ([0.1], [0.10000000149011612]),
        ([F32_MAX, -F32_MAX], [F32_MAX, -F32_MAX]),
        # Rounds to the largest float rather than overflowing.
        ([3.4028235e38], [F32_MAX]),
        ([1e-50], [0.0]),
        (range(4), [0.0, 1.0, 2.0, 3.0]),
        (np.array([0.1, 2.5], dtype=np.float64), [f32(0.1), 2.5]),
        (np.array([0.1, 2.5], dtype=np.float32), [f32(0.1), 2.5]),
        (np.array([0.5, -1], dtype=np.float16), [0.5, -1.0]),
        (np.array([1, -2, 3], dtype=np.int64), [1.0, -2.0, 3.0]),
        (np.array([1, 2], dtype=np.int8), [1.0, 2.0]),
        (np.array([4294967295], dtype=np.uint32), [4294967296.0]),
        (np.array([True, False]), [1.0, 0.0]),
        (np.array([1.5, 2.5], dtype=">f8"), [1.5, 2.5]),
        (np.arange(10, dtype=np.float32)[::3], [0.0, 3.0, 6.0, 9.0]),
        (np.arange(10, dtype=np.float64)[::-2], [9.0, 7.0, 5.0, 3.0, 1.0]),
        (np.arange(12, dtype=np.float32).reshape(3, 4)[:, 1], [1.0, 5.0, 9.0]),
        (np.zeros(0, dtype=np.float32), []),
        (array.array("f", [0.25, 4.0]), [0.25, 4.0]),
        (array.array("d", [0.1]), [f32(0.1)]),
        (array.array("i", [-3, 3]), [-3.0, 3.0]),
        (memoryview(array.array("d", [1.0, 2.0, 3.0]))[::2], [1.0, 3.0]),
        ([np.float32(1.5), np.int16(2)], [1.5, 2.0]),
    ],
    ids=lambda v: repr(v)[:40],
)
def test_dense_vectors(value, expected):
    got = t.stored_vector_round_trip(value)
    assert got == expected and all(type(x) is float for x in got)
    doc = nimb.Doc("d", vectors={"v": value})
    assert doc.vector("v") == expected and doc.vectors == {"v": expected}


def test_dense_vectors_are_stored_as_32_bit_floats():
    rng = random.Random(7)
    values = [rng.uniform(-10, 10) for _ in range(64)]
    got = nimb.Doc("d", vectors={"v": values}).vector("v")
    assert got == [f32(x) for x in values], "seed 7"
    assert np.array_equal(np.array(got, dtype=np.float32), np.array(values, dtype=np.float32))


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"3": 0.5}, {"3": 0.5}),
        ({}, {}),
        ({"a": 1, "b": True, "c": 0.1, "d": -2.5e300}, {"a": 1.0, "b": 1.0, "c": 0.1,
                                                        "d": -2.5e300}),
        ({"k": np.float32(0.5), "\u00e9": np.int64(2)}, {"k": 0.5, "\u00e9": 2.0}),
        (MyDict(x=1), {"x": 1.0}),
    ],
    ids=repr,
)
def test_sparse_vectors_keep_64_bit_weights(value, expected):
    got = t.stored_vector_round_trip(value)
    assert got == expected and all(type(w) is float for w in got.values())
    assert nimb.Doc("d", vectors={"s": value}).vector("s") == expected


VECTOR_SHAPE_ERROR = (
    r"^vector must be a list/array of floats \(dense\) or a dict \{str: float\} \(sparse\)$"
)


@pytest.mark.parametrize(
    "value",
    [
        "abc",
        "",
        MyStr("12"),
        5,
        2.5,
        None,
        {1, 2},
        ["1", "2"],
        [1, "2"],
        [[1.0], [2.0]],
        [1, None],
        np.ones((2, 3), dtype=np.float32),
        np.ones((3, 1), dtype=np.float64),
        np.ones((1, 1), dtype=np.float32),
        np.float32(1.0),
        np.array(1.0),
        np.array(["a", "b"]),
    ],
    ids=lambda v: repr(v)[:40],
)
def test_values_that_are_no_vector(value):
    with pytest.raises(ValueError, match=VECTOR_SHAPE_ERROR):
        nimb.Doc("d", vectors={"v": value})


@pytest.mark.parametrize(
    "value",
    [{3: 0.5}, {"a": "0.5"}, {"a": None}, {"a": [1.0]}, {"a": 1.0, (1,): 2.0}],
    ids=repr,
)
def test_sparse_key_and_weight_types(value):
    with pytest.raises(TypeError):
        nimb.Doc("d", vectors={"s": value})


@pytest.mark.parametrize(
    "value",
    [
        [1.0, float("nan")],
        [float("inf")],
        [0.0, 0.0, float("-inf")],
        [1e39],
        [-1e39],
        [3.4028236e38],
        np.array([1.0, np.nan], dtype=np.float32),
        np.array([np.inf], dtype=np.float16),
        np.array([1e300], dtype=np.float64),
        array.array("d", [1e39]),
        {"k": float("nan")},
        {"a": 1.0, "k": float("-inf")},
    ],
    ids=lambda v: repr(v)[:40],
)
def test_non_finite_components_are_refused(value):
    with pytest.raises(ValueError) as info:
        nimb.Doc("d", vectors={"embedding": value})
    assert "embedding" in str(info.value)
    assert "non-finite" in str(info.value)


# A number whose float conversion changes the dict being converted. Run in a separate
# interpreter with the debug allocator, so that reading a freed key crashes there and not here.
MUTATING_NUMBER = textwrap.dedent("""
    import nimb_native as nimb

    class Mutating:
        def __init__(self, target, grow, fill=1.0):
            self.target, self.grow, self.fill = target, grow, fill

        def __float__(self):
            if self.grow:  # with values that are valid where they land
                self.target.update({f"new{i}": self.fill for i in range(50)})
            else:
                self.target.clear()
            return 1.0

        __index__ = lambda self: int(self.__float__())

    def fresh_key():
        return "".join(["k"] * 500)  # not interned: the dict holds the only reference
""")


def run_isolated(body):
    code = MUTATING_NUMBER + textwrap.dedent(body) + textwrap.dedent("""
        try:
            call()
        except Exception as e:
            print("raised", type(e).__name__)
        else:
            print("accepted")
    """)
    env = dict(os.environ, PYTHONMALLOC="debug")
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60)


# Each builds `call`, whose conversion runs Mutating.__float__ / __index__ on a value of the
# dict being converted; GROW picks between emptying the dict and adding entries to it.
MUTATION_SITES = {
    "Doc sparse vector": """
        d = {}
        d[fresh_key()] = Mutating(d, GROW)
        call = lambda: nimb.Doc("a", vectors={"s": d})
        """,
    "Doc vectors": """
        vectors = {}
        vectors[fresh_key()] = [Mutating(vectors, GROW, [1.0])]
        vectors["z"] = [1.0]
        call = lambda: nimb.Doc("a", vectors=vectors)
        """,
    "Query sparse_vector": """
        d = {}
        d[fresh_key()] = Mutating(d, GROW)
        call = lambda: nimb.Query("f", sparse_vector=d)
        """,
    "HnswQueryParam extra_params": """
        d = {}
        d[fresh_key()] = Mutating(d, GROW, 1)
        call = lambda: nimb.HnswQueryParam(extra_params=d)
        """,
}


@pytest.mark.parametrize("grow", [False, True], ids=["emptied", "grown"])
@pytest.mark.parametrize("site", list(MUTATION_SITES))
def test_dict_changed_during_conversion_never_crashes(site, grow):
    r = run_isolated(MUTATION_SITES[site].replace("GROW", str(grow)))
    assert r.returncode == 0, f"interpreter died (exit {r.returncode}): {r.stderr[-500:]}"


@pytest.mark.parametrize("grow", [False, True], ids=["emptied", "grown"])
@pytest.mark.parametrize("site", ["Doc sparse vector", "Doc vectors"])
def test_dict_changed_during_doc_conversion_aborts_the_call(site, grow):
    r = run_isolated(MUTATION_SITES[site].replace("GROW", str(grow)))
    assert r.stdout.startswith("raised"), (
        f"a dict that changed size while converted gave: {r.stdout.strip() or r.returncode}"
    )


# ---------------------------------------------------------------------------------------------
# Doc


def test_empty_doc():
    d = nimb.Doc("a")
    assert (d.id, d.score, d.fields, d.vectors) == ("a", None, {}, {})
    assert d.field("x") is None and d.vector("x") is None
    assert not d.has_field("x") and not d.has_vector("x")
    assert d.field_names() == [] and d.vector_names() == []


def test_doc_accessors():
    d = nimb.Doc(
        "id-1",
        score=3,
        vectors={"dense": [1, 2], "sparse": {"t": 0.5}},
        fields={"n": None, "b": True, "s": "x", "l": [1, 2]},
    )
    assert d.id == "id-1"
    assert d.score == 3.0 and type(d.score) is float
    assert sorted(d.field_names()) == ["b", "l", "n", "s"]
    assert sorted(d.vector_names()) == ["dense", "sparse"]
    # A null value is still a field the document has.
    assert d.has_field("n") and d.field("n") is None
    assert d.field("b") is True
    assert d.vector("dense") == [1.0, 2.0] and d.vector("sparse") == {"t": 0.5}
    assert d.fields == {"n": None, "b": True, "s": "x", "l": [1, 2]}
    assert d.vectors == {"dense": [1.0, 2.0], "sparse": {"t": 0.5}}
    # Names are exact: no case folding, no mixing fields and vectors.
    assert not d.has_field("B") and not d.has_field("dense") and not d.has_vector("s")


def test_doc_reads_are_copies():
    d = nimb.Doc("a", vectors={"v": [1.0]}, fields={"l": [1], "m": {"k": 1}})
    d.fields["l"].append(2)
    d.field("m")["k"] = 99
    d.vectors["v"].append(2.0)
    d.vector("v")[0] = 5.0
    d.field_names().append("x")
    assert d.fields == {"l": [1], "m": {"k": 1}} and d.vectors == {"v": [1.0]}
    assert d.fields is not d.fields and d.field("l") is not d.field("l")


def test_doc_copies_its_inputs():
    fields = {"l": [1]}
    vec = [1.0, 2.0]
    d = nimb.Doc("a", vectors={"v": vec}, fields=fields)
    fields["l"].append(2)
    fields["new"] = 1
    vec[0] = 9.0
    assert d.fields == {"l": [1]} and d.vector("v") == [1.0, 2.0]


def test_doc_is_immutable():
    d = nimb.Doc("a")
    for attr in ("id", "score", "fields", "vectors"):
        with pytest.raises(AttributeError):
            setattr(d, attr, None)


@pytest.mark.parametrize("score", [0, -1, 1.5, 1e308, True, np.float32(0.5)], ids=repr)
def test_doc_score_is_a_float(score):
    got = nimb.Doc("a", score=score).score
    assert type(got) is float and got == float(score)


@pytest.mark.parametrize(
    "kwargs, arg",
    [
        (dict(id=1), "id"),
        (dict(id=b"a"), "id"),
        (dict(id="a", score="1"), "score"),
        (dict(id="a", score=[1.0]), "score"),
        (dict(id="a", vectors=[1.0]), "vectors"),
        (dict(id="a", vectors={1: [1.0]}), "vectors"),
        (dict(id="a", fields=[("k", 1)]), "fields"),
        (dict(id="a", fields={("k",): 1}), "fields"),
    ],
    ids=repr,
)
def test_doc_argument_types(kwargs, arg):
    with pytest.raises(TypeError, match=rf"^Doc\(\) argument '{arg}' must be "):
        nimb.Doc(**kwargs)


def test_doc_type_error_message():
    with pytest.raises(TypeError) as info:
        nimb.Doc(1)
    assert str(info.value) == "Doc() argument 'id' must be str, not int"


@pytest.mark.parametrize("method", ["field", "vector", "has_field", "has_vector"])
@pytest.mark.parametrize("bad", [1, b"f"], ids=repr)
def test_doc_name_arguments_must_be_str(method, bad):
    with pytest.raises(TypeError, match="argument 'name'"):
        getattr(nimb.Doc("a", fields={"1": 1}), method)(bad)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(id=SURROGATE),
        dict(id="a" + SURROGATE + "b"),
        dict(id="a", fields={SURROGATE: 1}),
        dict(id="a", fields={"f": SURROGATE}),
        dict(id="a", fields={"f": {"k": [SURROGATE]}}),
        dict(id="a", vectors={SURROGATE: [1.0]}),
        dict(id="a", vectors={"s": {SURROGATE: 1.0}}),
    ],
    ids=repr,
)
def test_lone_surrogates_raise_value_error(kwargs):
    with pytest.raises(ValueError):
        nimb.Doc(**kwargs)


def test_lone_surrogate_in_lookup_names():
    d = nimb.Doc("a")
    for method in (d.field, d.vector, d.has_field, d.has_vector):
        with pytest.raises(ValueError):
            method(SURROGATE)


# ---------------------------------------------------------------------------------------------
# Doc representation


def test_repr_of_empty_doc():
    assert repr(nimb.Doc("a")) == (
        '{\n  "fields": {},\n  "id": "a",\n  "score": null,\n  "vectors": {}\n}'
    )


def test_repr_is_sorted_pretty_json():
    d = nimb.Doc(
        "x\"y",
        score=0.5,
        vectors={"v": [1, 0.5], "s": {"b": 0.25, "a": 1}, "e": []},
        fields={"z": [1, {"y": None, "x": True}], "a": "\u00e9", "m": {}, "l": []},
    )
    assert repr(d) == "\n".join([
        "{",
        '  "fields": {',
        '    "a": "\u00e9",',
        '    "l": [],',
        '    "m": {},',
        '    "z": [',
        "      1,",
        "      {",
        '        "x": true,',
        '        "y": null',
        "      }",
        "    ]",
        "  },",
        '  "id": "x\\"y",',
        '  "score": 0.5,',
        '  "vectors": {',
        '    "e": [],',
        '    "s": {',
        '      "a": 1.0,',
        '      "b": 0.25',
        "    },",
        '    "v": [',
        "      1.0,",
        "      0.5",
        "    ]",
        "  }",
        "}",
    ])


@pytest.mark.parametrize("score", [float("nan"), float("inf"), float("-inf")])
def test_repr_writes_non_finite_score_as_null(score):
    d = nimb.Doc("a", score=score)
    assert math.isnan(d.score) if math.isnan(score) else d.score == score
    assert json.loads(repr(d))["score"] is None


def test_repr_is_valid_json_of_the_doc():
    rng = random.Random(2024)
    fields = {f"f{i}": rng.choice([None, True, rng.randint(-100, 100), rng.random(), "s"])
              for i in range(20)}
    vectors = {f"v{i}": [rng.uniform(-1, 1) for _ in range(5)] for i in range(5)}
    d = nimb.Doc("r", score=rng.random(), fields=fields, vectors=vectors)
    parsed = json.loads(repr(d))
    assert parsed["fields"] == fields, "seed 2024"
    # Dense components are written in the shortest form of their 32-bit value.
    assert {k: [f32(x) for x in v] for k, v in parsed["vectors"].items()} == d.vectors
    assert list(parsed["fields"]) == sorted(fields) and list(parsed["vectors"]) == sorted(vectors)
    assert not repr(d).endswith("\n")


# ---------------------------------------------------------------------------------------------
# project_doc


@pytest.fixture
def full_doc():
    return nimb.Doc("p", score=0.25, vectors={"v": [1.0], "s": {"k": 2.0}},
                    fields={"a": 1, "b": "x", "c": None})


@pytest.mark.parametrize(
    "output_fields, include_vector, fields, vectors",
    [
        (None, True, {"a", "b", "c"}, {"v", "s"}),
        (None, False, {"a", "b", "c"}, set()),
        ([], True, set(), {"v", "s"}),
        ([], False, set(), set()),
        (["b", "missing"], True, {"b"}, {"v", "s"}),
        (["c", "c"], False, {"c"}, set()),
        # The field list never selects vectors.
        (["v"], True, set(), {"v", "s"}),
        (["A"], True, set(), {"v", "s"}),
    ],
)
def test_project_doc(full_doc, output_fields, include_vector, fields, vectors):
    p = t.project_doc(full_doc, output_fields, include_vector)
    assert set(p.field_names()) == fields
    assert set(p.vector_names()) == vectors
    assert (p.id, p.score) == ("p", 0.25)
    assert all(p.field(f) == full_doc.field(f) for f in fields)
    assert all(p.vector(v) == full_doc.vector(v) for v in vectors)
    # The source is untouched.
    assert len(full_doc.field_names()) == 3 and len(full_doc.vector_names()) == 2


# ---------------------------------------------------------------------------------------------
# FieldSchema and VectorSchema

SCALAR_CODES = [*range(0, 10), *range(40, 49)]
VECTOR_CODES = [*range(20, 28), 30, 31]
INVALID_CODES = [10, 15, 19, 28, 29, 32, 39, 49, 255, 2**32 - 1]


@pytest.mark.parametrize("code", SCALAR_CODES)
def test_field_schema_accepts_scalar_codes(code):
    f = nimb.FieldSchema("f", code)
    assert (f.name, f.data_type, f.nullable, f.index_param) == ("f", code, False, None)
    with pytest.raises(ValueError, match="^VectorSchema must use a vector data type$"):
        nimb.VectorSchema("v", code, 4)


@pytest.mark.parametrize("code", VECTOR_CODES)
def test_vector_schema_accepts_vector_codes(code):
    v = nimb.VectorSchema("v", code, 128)
    assert (v.name, v.data_type, v.dimension, v.index_param) == ("v", code, 128, None)
    with pytest.raises(ValueError, match=r"^FieldSchema must use a scalar \(non-vector\) data type$"):
        nimb.FieldSchema("f", code)


@pytest.mark.parametrize("code", INVALID_CODES)
def test_schemas_reject_unknown_codes(code):
    for cls in (nimb.FieldSchema, nimb.VectorSchema):
        with pytest.raises(ValueError, match=f"^unsupported DataType value: {code}$"):
            cls("x", code)


def test_field_schema_with_index_param():
    f = nimb.FieldSchema("price", nimb.DataType.DOUBLE, True, nimb.InvertIndexParam(True))
    assert f.nullable is True and f.data_type == 9
    assert f.index_param == {"enable_extended_wildcard": False,
                             "enable_range_optimization": True, "type": 10}
    fts = nimb.FieldSchema("body", nimb.DataType.STRING, index_param=nimb.FtsIndexParam())
    assert fts.index_param == {"extra_params": "", "filters": ["lowercase"],
                               "tokenizer_name": "standard", "type": 11}
    # Each read is a new value.
    fts.index_param["filters"].append("x")
    assert fts.index_param["filters"] == ["lowercase"]


def test_vector_schema_with_index_param():
    v = nimb.VectorSchema("emb", nimb.DataType.VECTOR_FP32, 4,
                          nimb.VamanaIndexParam(alpha=1.5, metric_type=nimb.MetricType.COSINE))
    assert v.index_param == {"alpha": 1.5, "max_degree": 64, "metric_type": 3,
                             "quantize_type": 0, "saturate_graph": False,
                             "search_list_size": 100, "type": 6,
                             "use_contiguous_memory": False, "use_id_map": False}
    assert type(v.index_param["alpha"]) is float and type(v.index_param["type"]) is int
    # No check on the dimension here, nor on which index fits which column.
    assert nimb.VectorSchema("v", 23, 0, nimb.InvertIndexParam()).dimension == 0
    assert nimb.VectorSchema("v", 23, 4294967295).dimension == 4294967295


@pytest.mark.parametrize(
    "cls, code, bad",
    [
        (nimb.FieldSchema, 2, nimb.HnswQueryParam()),
        (nimb.FieldSchema, 2, {"type": 10}),
        (nimb.FieldSchema, 2, "invert"),
        (nimb.VectorSchema, 23, nimb.FtsQueryParam()),
        (nimb.VectorSchema, 23, nimb.HnswIndexParam),
    ],
    ids=repr,
)
def test_schemas_reject_other_index_params(cls, code, bad):
    with pytest.raises(ValueError, match="^unsupported index_param type$"):
        cls("x", code, index_param=bad)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        # Argument types are checked before the code, the code before the kind, the kind
        # before the index parameter.
        (lambda: nimb.FieldSchema("x", 15, nullable="no"), TypeError, "argument 'nullable'"),
        (lambda: nimb.VectorSchema("x", 15, -1), TypeError, "argument 'dimension'"),
        (lambda: nimb.FieldSchema("x", 21, index_param={}), ValueError, "scalar"),
        (lambda: nimb.VectorSchema("x", 2, index_param={}), ValueError, "vector data type"),
        (lambda: nimb.FieldSchema("x", 15, index_param={}), ValueError, "unsupported DataType"),
    ],
)
def test_schema_check_order(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


@pytest.mark.parametrize(
    "cls, kwargs, arg",
    [
        (nimb.FieldSchema, dict(name=1, data_type=2), "name"),
        (nimb.FieldSchema, dict(name="x", data_type=-1), "data_type"),
        (nimb.FieldSchema, dict(name="x", data_type=2**32), "data_type"),
        (nimb.FieldSchema, dict(name="x", data_type=2.0), "data_type"),
        (nimb.FieldSchema, dict(name="x", data_type="2"), "data_type"),
        (nimb.FieldSchema, dict(name="x", data_type=2, nullable=1), "nullable"),
        (nimb.VectorSchema, dict(name=b"v", data_type=23), "name"),
        (nimb.VectorSchema, dict(name="v", data_type=23, dimension=4.0), "dimension"),
        (nimb.VectorSchema, dict(name="v", data_type=23, dimension=-4), "dimension"),
        (nimb.CollectionSchema, dict(name=7), "name"),
    ],
    ids=repr,
)
def test_schema_argument_types(cls, kwargs, arg):
    with pytest.raises(TypeError) as info:
        cls(**kwargs)
    assert f"argument '{arg}'" in str(info.value)


@pytest.mark.parametrize(
    "call, arg",
    [
        (lambda: nimb.Doc(None), "id"),
        (lambda: nimb.Doc("a").field(None), "name"),
        (lambda: nimb.Doc("a").has_vector(None), "name"),
        (lambda: nimb.FieldSchema(None, 2), "name"),
        (lambda: nimb.FieldSchema("x", None), "data_type"),
        (lambda: nimb.FieldSchema("x", 2, None), "nullable"),
        (lambda: nimb.VectorSchema("v", 23, None), "dimension"),
        (lambda: nimb.CollectionSchema(None), "name"),
        (lambda: nimb.CollectionSchema("c").vector(None), "name"),
    ],
    ids=["Doc.id", "Doc.field", "Doc.has_vector", "FieldSchema.name", "FieldSchema.data_type",
         "FieldSchema.nullable", "VectorSchema.dimension", "CollectionSchema.name",
         "CollectionSchema.vector"],
)
def test_none_for_an_argument_that_takes_no_none_names_the_argument(call, arg):
    with pytest.raises(TypeError) as info:
        call()
    assert f"argument '{arg}'" in str(info.value), (
        f"TypeError does not name the argument: {str(info.value).splitlines()[0]!r}"
    )


def test_schema_objects_are_immutable():
    objs = [
        (nimb.FieldSchema("f", 2), ["name", "data_type", "nullable", "index_param"]),
        (nimb.VectorSchema("v", 23, 4), ["name", "data_type", "dimension", "index_param"]),
        (nimb.CollectionSchema("c"), ["name", "fields", "vectors"]),
    ]
    for obj, attrs in objs:
        for attr in attrs:
            with pytest.raises(AttributeError):
                setattr(obj, attr, getattr(obj, attr))


def test_schema_names_with_lone_surrogates():
    for call in (
        lambda: nimb.FieldSchema(SURROGATE, 2),
        lambda: nimb.VectorSchema("v" + SURROGATE, 23, 4),
        lambda: nimb.CollectionSchema(SURROGATE),
        lambda: nimb.FieldSchema("f", 2, index_param=nimb.FtsIndexParam(SURROGATE)),
    ):
        with pytest.raises(ValueError):
            call()


# ---------------------------------------------------------------------------------------------
# CollectionSchema


@pytest.fixture
def schema():
    return nimb.CollectionSchema(
        "books",
        fields=[nimb.FieldSchema("title", 2, index_param=nimb.FtsIndexParam()),
                nimb.FieldSchema("year", 4, True),
                nimb.FieldSchema("Title", 2)],
        vectors=[nimb.VectorSchema("emb", 23, 8, nimb.HnswIndexParam(m=16)),
                 nimb.VectorSchema("sparse", 31)],
    )


def test_collection_schema_keeps_declaration_order(schema):
    assert schema.name == "books"
    assert [f.name for f in schema.fields] == ["title", "year", "Title"]
    assert [(v.name, v.data_type, v.dimension) for v in schema.vectors] == [
        ("emb", 23, 8), ("sparse", 31, 0)]
    assert [f.nullable for f in schema.fields] == [False, True, False]
    assert schema.vector("emb").index_param["m"] == 16
    assert schema.field("title").index_param["type"] == 11


def test_collection_schema_lookup(schema):
    assert schema.field("year").data_type == 4
    assert schema.field("Title").index_param is None  # exact names, case matters
    assert schema.field("emb") is None and schema.vector("title") is None
    assert schema.field("missing") is None and schema.vector("") is None
    assert isinstance(schema.vector("sparse"), nimb.VectorSchema)
    # New wrapper objects on every read.
    assert schema.fields[0] is not schema.fields[0]
    assert schema.field("year") is not schema.field("year")
    assert schema.fields is not schema.fields


def test_collection_schema_copies_its_inputs():
    fields = [nimb.FieldSchema("a", 2)]
    s = nimb.CollectionSchema("c", fields=fields)
    fields.append(nimb.FieldSchema("b", 2))
    s.fields.append(nimb.FieldSchema("c", 2))
    assert [f.name for f in s.fields] == ["a"]


@pytest.mark.parametrize(
    "fields, vectors, names",
    [
        (None, None, ([], [])),
        ([], [], ([], [])),
        (nimb.FieldSchema("a", 2), None, (["a"], [])),
        (None, nimb.VectorSchema("v", 23, 2), ([], ["v"])),
        ([nimb.FieldSchema("a", 2)], nimb.VectorSchema("v", 23, 2), (["a"], ["v"])),
    ],
)
def test_collection_schema_field_and_vector_arguments(fields, vectors, names):
    s = nimb.CollectionSchema("c", fields=fields, vectors=vectors)
    assert ([f.name for f in s.fields], [v.name for v in s.vectors]) == names


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(fields=(nimb.FieldSchema("a", 2),)),
         "fields must be a FieldSchema or a list of FieldSchema objects"),
        (dict(fields={"a": nimb.FieldSchema("a", 2)}),
         "fields must be a FieldSchema or a list of FieldSchema objects"),
        (dict(fields=nimb.VectorSchema("v", 23)),
         "fields must be a FieldSchema or a list of FieldSchema objects"),
        (dict(fields="a"), "fields must be a FieldSchema or a list of FieldSchema objects"),
        (dict(fields=[nimb.FieldSchema("a", 2), nimb.VectorSchema("v", 23)]),
         "each item in fields must be a FieldSchema"),
        (dict(fields=[None]), "each item in fields must be a FieldSchema"),
        (dict(vectors=(nimb.VectorSchema("v", 23),)),
         "vectors must be a VectorSchema or a list of VectorSchema objects"),
        (dict(vectors=nimb.FieldSchema("a", 2)),
         "vectors must be a VectorSchema or a list of VectorSchema objects"),
        (dict(vectors=[nimb.VectorSchema("v", 23), "w"]),
         "each item in vectors must be a VectorSchema"),
        # Names are unique across fields and vectors together.
        (dict(fields=[nimb.FieldSchema("a", 2)], vectors=[nimb.VectorSchema("a", 23, 4)]),
         "schema validate failed: field/vector names must be unique"),
        (dict(fields=[nimb.FieldSchema("a", 2), nimb.FieldSchema("a", 4)]),
         "schema validate failed: field/vector names must be unique"),
        (dict(vectors=[nimb.VectorSchema("v", 23, 4), nimb.VectorSchema("v", 31)]),
         "schema validate failed: field/vector names must be unique"),
    ],
    ids=repr,
)
def test_collection_schema_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        nimb.CollectionSchema("c", **kwargs)
    assert str(info.value) == message


def test_class_docstrings_and_signatures():
    expected = {
        "Doc": ("Python-facing document object.", "(id, score=None, vectors=None, fields=None)"),
        "FieldSchema": ("Python-facing scalar field schema.",
                        "(name, data_type, nullable=False, index_param=None)"),
        "VectorSchema": ("Python-facing vector field schema.",
                         "(name, data_type, dimension=0, index_param=None)"),
        "CollectionSchema": ("Python-facing collection schema.",
                             "(name, fields=None, vectors=None)"),
    }
    import inspect

    for name, (doc, sig) in expected.items():
        cls = getattr(nimb, name)
        assert cls.__doc__ == doc
        assert str(inspect.signature(cls)) == sig


def test_doc_list_alias():
    assert nimb.DocList.__origin__ is list and nimb.DocList.__args__ == (nimb.Doc,)
