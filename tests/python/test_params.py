"""Enum-like namespaces, the index/query parameter classes and the JSON objects they become."""

import inspect
import json
import pydoc

import numpy as np
import pytest

import nimb_native as nimb
import _nimb_testing as t

# Every class the module defines, in the order it registers them. Classes that are not built
# yet are skipped, but those present must keep this relative order.
CLASS_ORDER = [
    "DataType", "MetricType", "IndexType", "QuantizeType", "LogLevel", "LogType",
    "InvertIndexParam", "FlatIndexParam", "HnswIndexParam", "IVFIndexParam", "HnswQueryParam",
    "IVFQueryParam", "FtsIndexParam", "FtsQueryParam", "DiskAnnIndexParam", "DiskAnnQueryParam",
    "VamanaIndexParam", "VamanaQueryParam", "HnswRabitqIndexParam", "HnswRabitqQueryParam",
    "Doc", "FieldSchema", "VectorSchema", "CollectionSchema",
    "CollectionOption", "IndexOption", "OptimizeOption", "AddColumnOption", "AlterColumnOption",
    "CollectionStats",
    "StatusCode", "Status", "StatusWithCollection", "StatusWithDocs", "StatusWithDoc",
    "StatusWithCount", "StatusWithStats",
    "Collection", "Fts", "Query", "VectorQuery",
    "ReRanker", "RrfReRanker", "WeightedReRanker", "CallbackReRanker",
]

# The classes of this layer must all be there.
VALUE_CLASSES = CLASS_ORDER[:24] + CLASS_ORDER[-7:]


def test_classes_register_in_interface_order():
    names = list(vars(nimb))
    missing = [c for c in VALUE_CLASSES if c not in names]
    assert missing == []
    present = [n for n in names if n in CLASS_ORDER]
    assert present == [c for c in CLASS_ORDER if c in present]
    assert names.index("DocList") > max(names.index(c) for c in present)


# ---------------------------------------------------------------------------------------------
# Enum-like namespaces

NAMESPACES = [
    ("LogType", "Python enum-like namespace for log output destinations.",
     [("CONSOLE", 0), ("FILE", 1)]),
    ("DataType", "Python enum-like namespace for core `DataType` numeric constants.",
     [("UNDEFINED", 0), ("BINARY", 1), ("STRING", 2), ("BOOL", 3), ("INT32", 4), ("INT64", 5),
      ("UINT32", 6), ("UINT64", 7), ("FLOAT", 8), ("DOUBLE", 9), ("VECTOR_FP16", 22),
      ("VECTOR_FP32", 23), ("VECTOR_FP64", 24), ("VECTOR_INT8", 26),
      ("SPARSE_VECTOR_FP16", 30), ("SPARSE_VECTOR_FP32", 31), ("ARRAY_INT32", 43),
      ("ARRAY_INT64", 44), ("ARRAY_UINT32", 45), ("ARRAY_UINT64", 46), ("ARRAY_FLOAT", 47),
      ("ARRAY_DOUBLE", 48), ("ARRAY_STRING", 41), ("ARRAY_BOOL", 42)]),
    ("LogLevel", "Python enum-like namespace for logging severity levels.",
     [("DEBUG", 0), ("INFO", 1), ("WARN", 2), ("WARNING", 2), ("ERROR", 3), ("FATAL", 4)]),
    ("IndexType", "Python enum-like namespace for index type identifiers.",
     [("UNDEFINED", 0), ("HNSW", 1), ("IVF", 2), ("FLAT", 3), ("INVERT", 10),
      ("HNSW_RABITQ", 4), ("DISKANN", 5), ("VAMANA", 6), ("FTS", 11)]),
    ("MetricType", "Python enum-like namespace for metric identifiers.",
     [("UNDEFINED", 0), ("L2", 1), ("IP", 2), ("COSINE", 3), ("MIPSL2", 4)]),
    ("QuantizeType", "Python enum-like namespace for quantization identifiers.",
     [("UNDEFINED", 0), ("FP16", 1), ("INT8", 2), ("INT4", 3), ("RABITQ", 4)]),
]


@pytest.mark.parametrize("name, doc, members", NAMESPACES, ids=[n[0] for n in NAMESPACES])
def test_namespace_members_docstring_and_no_constructor(name, doc, members):
    cls = getattr(nimb, name)
    assert cls.__doc__ == doc
    assert [a for a in vars(cls) if a.isupper()] == [m for m, _ in members]
    for attr, value in members:
        v = getattr(cls, attr)
        assert type(v) is int and v == value, attr
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()


def test_data_type_codes_without_a_name_are_still_valid():
    # 20, 21, 25, 27 and 40 have no attribute but are accepted where codes are parsed.
    named = {v for _, v in NAMESPACES[1][2]}
    for code in (20, 21, 25, 27, 40):
        assert code not in named
        assert t.parse_data_type(code) == code


@pytest.mark.parametrize(
    "code", [*range(0, 10), *range(20, 28), 30, 31, *range(40, 49)]
)
def test_parse_data_type_accepts_valid_codes(code):
    assert t.parse_data_type(code) == code


@pytest.mark.parametrize("code", [10, 19, 28, 29, 32, 39, 49, 100, 2**32 - 1])
def test_parse_data_type_rejects_other_codes(code):
    with pytest.raises(ValueError, match=f"^unsupported DataType value: {code}$"):
        t.parse_data_type(code)


def test_parse_metric_type():
    assert [t.parse_metric_type(c) for c in range(5)] == [0, 1, 2, 3, 4]
    for code in (5, 2**32 - 1):
        with pytest.raises(ValueError) as info:
            t.parse_metric_type(code)
        assert str(info.value) == f"invalid argument: unsupported MetricType value: {code}"


# ---------------------------------------------------------------------------------------------
# Parameter classes: defaults, attributes, signatures

INDEX_CLASSES = [
    "InvertIndexParam", "FlatIndexParam", "HnswIndexParam", "IVFIndexParam", "FtsIndexParam",
    "DiskAnnIndexParam", "VamanaIndexParam", "HnswRabitqIndexParam",
]
QUERY_CLASSES = [
    "HnswQueryParam", "IVFQueryParam", "FtsQueryParam", "DiskAnnQueryParam",
    "VamanaQueryParam", "HnswRabitqQueryParam",
]

# Attribute values of a default-constructed object; also the full set of public attributes.
DEFAULT_ATTRS = {
    "HnswIndexParam": dict(type=1, metric_type=2, m=50, ef_construction=500, quantize_type=0,
                           use_contiguous_memory=False),
    "HnswRabitqIndexParam": dict(type=4, metric_type=2, total_bits=7, num_clusters=16, m=50,
                                 ef_construction=500, sample_count=0, quantize_type=4),
    "IVFIndexParam": dict(type=2, metric_type=2, n_list=10, n_iters=10, use_soar=False,
                          quantize_type=0),
    "FlatIndexParam": dict(type=3, metric_type=2, quantize_type=0),
    "VamanaIndexParam": dict(type=6, alpha=1.2, max_degree=64, use_id_map=False, metric_type=2,
                             quantize_type=0, saturate_graph=False, search_list_size=100,
                             use_contiguous_memory=False),
    "DiskAnnIndexParam": dict(type=5, metric_type=2, max_degree=100, list_size=50,
                              pq_chunk_num=0, quantize_type=0),
    "InvertIndexParam": dict(type=10, enable_range_optimization=False,
                             enable_extended_wildcard=False),
    "FtsIndexParam": dict(type=11, tokenizer_name="standard", filters=["lowercase"],
                          extra_params=""),
    "HnswQueryParam": dict(ef=300, prefetch_offset=0, prefetch_lines=0),
    "HnswRabitqQueryParam": dict(ef=300),
    "IVFQueryParam": dict(nprobe=10),
    "VamanaQueryParam": dict(ef_search=200),
    "DiskAnnQueryParam": dict(list_size=300),
    "FtsQueryParam": dict(default_operator=""),
}

TEXT_SIGNATURES = {
    "HnswIndexParam":
        "(metric_type=2, m=50, ef_construction=500, quantize_type=0, use_contiguous_memory=False)",
    "HnswRabitqIndexParam":
        "(metric_type=2, total_bits=7, num_clusters=16, m=50, ef_construction=500, "
        "sample_count=0)",
    "IVFIndexParam": "(metric_type=2, n_list=10, n_iters=10, use_soar=False, quantize_type=0)",
    "FlatIndexParam": "(metric_type=2, quantize_type=0)",
    "VamanaIndexParam":
        "(metric_type=2, max_degree=64, search_list_size=100, alpha=1.2, saturate_graph=False, "
        "use_contiguous_memory=False, use_id_map=False, quantize_type=0)",
    "DiskAnnIndexParam":
        "(metric_type=2, max_degree=100, list_size=50, pq_chunk_num=0, quantize_type=0)",
    "InvertIndexParam": "(enable_range_optimization=False, enable_extended_wildcard=False)",
    "FtsIndexParam": "(tokenizer_name='standard', filters=['lowercase'], extra_params='')",
    "HnswQueryParam":
        "(ef=300, radius=0.0, is_linear=False, is_using_refiner=False, extra_params=None)",
    "HnswRabitqQueryParam": "(ef=300, radius=0.0, is_linear=False, is_using_refiner=False)",
    "IVFQueryParam": "(nprobe=10)",
    "VamanaQueryParam":
        "(ef_search=200, radius=0.0, is_linear=False, is_using_refiner=False, extra_params=None)",
    "DiskAnnQueryParam": "(list_size=300)",
    "FtsQueryParam": "(default_operator='')",
}

DOCSTRINGS = {
    "FtsIndexParam":
        "Full-text index parameters (tokenizer/analyzer selection + token filters).",
    "FtsQueryParam": "Full-text query parameters (default boolean operator for bare terms).",
    "VamanaIndexParam":
        "Vamana graph index parameters (behavioral parity via HNSW-style traversal).",
    "VamanaQueryParam": "Vamana runtime query parameters (graph traversal breadth + radius).",
    "DiskAnnQueryParam":
        "DiskANN runtime query parameters (beam-search candidate list size).\n\n"
        "The on-disk beam search maps onto the in-memory graph traversal, so\n"
        "`list_size` plays the same role as HNSW's `ef` at query time.",
    "HnswRabitqIndexParam":
        "HNSW index with RaBitQ quantization (quantization stored as metadata;\n"
        "scoring uses full-precision vectors for correctness).",
    "HnswRabitqQueryParam":
        "HNSW + RaBitQ runtime query parameters (graph traversal breadth + radius).",
}


def public_attrs(obj):
    return {a for a in dir(obj) if not a.startswith("_")}


@pytest.mark.parametrize("name", INDEX_CLASSES + QUERY_CLASSES)
def test_defaults_and_exact_attribute_set(name):
    obj = getattr(nimb, name)()
    expected = DEFAULT_ATTRS[name]
    assert public_attrs(obj) == set(expected)
    for attr, value in expected.items():
        got = getattr(obj, attr)
        assert type(got) is type(value) and got == value, attr


@pytest.mark.parametrize("name", INDEX_CLASSES + QUERY_CLASSES)
def test_objects_are_immutable(name):
    obj = getattr(nimb, name)()
    for attr in DEFAULT_ATTRS[name]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, getattr(obj, attr))
    with pytest.raises(AttributeError):
        obj.not_an_attribute = 1


@pytest.mark.parametrize("name", sorted(TEXT_SIGNATURES))
def test_text_signature_shown_by_inspect_and_help(name):
    cls = getattr(nimb, name)
    text = TEXT_SIGNATURES[name]
    assert cls.__text_signature__ == text
    assert str(inspect.signature(cls)) == text
    # help() may wrap a long signature over several lines, one parameter per line.
    rendered = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    for part in text[1:-1].split(", "):
        assert part in rendered


@pytest.mark.parametrize("name", sorted(TEXT_SIGNATURES))
def test_docstrings(name):
    doc = getattr(nimb, name).__doc__
    if name in DOCSTRINGS:
        assert doc == DOCSTRINGS[name]
    elif name == "DiskAnnIndexParam":
        lines = doc.split("\n")
        assert len(lines) == 2 and all(lines)
    else:
        assert not doc  # nothing beyond the signature


# ---------------------------------------------------------------------------------------------
# Construction: positional order, keywords, argument conversion


@pytest.mark.parametrize(
    "name, args, kwargs, expected",
    [
        ("HnswIndexParam", (1, 16, 200, 2, True), {},
         dict(metric_type=1, m=16, ef_construction=200, quantize_type=2,
              use_contiguous_memory=True)),
        ("HnswIndexParam", (3,), dict(ef_construction=0), dict(metric_type=3, m=50,
                                                                ef_construction=0)),
        ("HnswRabitqIndexParam", (1, 4, 32, 8, 64, 1000), {},
         dict(metric_type=1, total_bits=4, num_clusters=32, m=8, ef_construction=64,
              sample_count=1000, quantize_type=4)),
        ("IVFIndexParam", (1, 256, 5, True, 1), {},
         dict(metric_type=1, n_list=256, n_iters=5, use_soar=True, quantize_type=1)),
        ("FlatIndexParam", (), dict(quantize_type=3, metric_type=1),
         dict(metric_type=1, quantize_type=3)),
        ("VamanaIndexParam", (1, 32, 50, 1.5, True, True, True, 2), {},
         dict(metric_type=1, max_degree=32, search_list_size=50, alpha=1.5,
              saturate_graph=True, use_contiguous_memory=True, use_id_map=True,
              quantize_type=2)),
        ("VamanaIndexParam", (), dict(alpha=2), dict(alpha=2.0)),
        ("DiskAnnIndexParam", (3, 10, 20, 4, 1), {},
         dict(metric_type=3, max_degree=10, list_size=20, pq_chunk_num=4, quantize_type=1)),
        ("InvertIndexParam", (True,), {}, dict(enable_range_optimization=True,
                                               enable_extended_wildcard=False)),
        ("InvertIndexParam", (), dict(enable_extended_wildcard=True),
         dict(enable_range_optimization=False, enable_extended_wildcard=True)),
        ("FtsIndexParam", ("jieba", ["lowercase", "stop"], '{"k": 1}'), {},
         dict(tokenizer_name="jieba", filters=["lowercase", "stop"], extra_params='{"k": 1}')),
        ("HnswQueryParam", (64,), {}, dict(ef=64, prefetch_offset=0, prefetch_lines=0)),
        ("IVFQueryParam", (), dict(nprobe=0), dict(nprobe=0)),
        ("VamanaQueryParam", (64,), {}, dict(ef_search=64)),
        ("DiskAnnQueryParam", (80,), {}, dict(list_size=80)),
        ("HnswRabitqQueryParam", (), dict(ef=1), dict(ef=1)),
        # The full unsigned 32-bit range, and anything implementing __index__.
        ("HnswIndexParam", (), dict(m=4294967295, metric_type=np.int64(1)),
         dict(m=4294967295, metric_type=1)),
        # No range checks here: an unknown metric or quantizer is judged where it is used.
        ("FlatIndexParam", (99, 77), {}, dict(metric_type=99, quantize_type=77)),
    ],
)
def test_construction_positional_and_keyword(name, args, kwargs, expected):
    obj = getattr(nimb, name)(*args, **kwargs)
    for attr, value in expected.items():
        got = getattr(obj, attr)
        assert type(got) is type(value) and got == value, attr


# Every constructor argument with the kind it converts to.
ARG_KINDS = {
    "HnswIndexParam": [("metric_type", "u32"), ("m", "u32"), ("ef_construction", "u32"),
                       ("quantize_type", "u32"), ("use_contiguous_memory", "bool")],
    "HnswRabitqIndexParam": [("metric_type", "u32"), ("total_bits", "u32"),
                             ("num_clusters", "u32"), ("m", "u32"), ("ef_construction", "u32"),
                             ("sample_count", "u32")],
    "IVFIndexParam": [("metric_type", "u32"), ("n_list", "u32"), ("n_iters", "u32"),
                      ("use_soar", "bool"), ("quantize_type", "u32")],
    "FlatIndexParam": [("metric_type", "u32"), ("quantize_type", "u32")],
    "VamanaIndexParam": [("metric_type", "u32"), ("max_degree", "u32"),
                         ("search_list_size", "u32"), ("alpha", "float"),
                         ("saturate_graph", "bool"), ("use_contiguous_memory", "bool"),
                         ("use_id_map", "bool"), ("quantize_type", "u32")],
    "DiskAnnIndexParam": [("metric_type", "u32"), ("max_degree", "u32"), ("list_size", "u32"),
                          ("pq_chunk_num", "u32"), ("quantize_type", "u32")],
    "InvertIndexParam": [("enable_range_optimization", "bool"),
                         ("enable_extended_wildcard", "bool")],
    "FtsIndexParam": [("tokenizer_name", "str"), ("filters", "filters"),
                      ("extra_params", "str")],
    "HnswQueryParam": [("ef", "u32"), ("radius", "float"), ("is_linear", "bool"),
                       ("is_using_refiner", "bool"), ("extra_params", "extra")],
    "HnswRabitqQueryParam": [("ef", "u32"), ("radius", "float"), ("is_linear", "bool"),
                             ("is_using_refiner", "bool")],
    "IVFQueryParam": [("nprobe", "u32"), ("is_using_refiner", "bool"), ("radius", "float"),
                      ("is_linear", "bool")],
    "VamanaQueryParam": [("ef_search", "u32"), ("radius", "float"), ("is_linear", "bool"),
                         ("is_using_refiner", "bool"), ("extra_params", "extra")],
    "DiskAnnQueryParam": [("list_size", "u32")],
    "FtsQueryParam": [("default_operator", "str")],
}

# Values each kind must refuse; every one is acceptable to at least one other kind.
WRONG_FOR = {
    "u32": [-1, 1.5, "7", None],
    "bool": [1, "True"],
    "float": ["0.5", None],
    "str": [1, None],
    "filters": ["lowercase"],
    "extra": [[("prefetch_lines", 1)]],
}
GOOD_FOR = {"u32": 7, "bool": True, "float": 0.75, "str": "and", "filters": ["x"],
            "extra": {"prefetch_lines": 1}}

ALL_ARGS = [(cls, arg, kind) for cls, args in ARG_KINDS.items() for arg, kind in args]


@pytest.mark.parametrize("name, arg, kind", ALL_ARGS, ids=[f"{c}.{a}" for c, a, _ in ALL_ARGS])
def test_every_argument_converts_to_its_kind(name, arg, kind):
    cls = getattr(nimb, name)
    cls(**{arg: GOOD_FOR[kind]})
    position = [a for a, _ in ARG_KINDS[name]].index(arg)
    for bad in WRONG_FOR[kind]:
        for call in (lambda: cls(**{arg: bad}),
                     lambda: cls(*[GOOD_FOR[k] for _, k in ARG_KINDS[name][:position]], bad)):
            with pytest.raises(TypeError) as info:
                call()
            assert str(info.value).startswith(f"{name}() argument '{arg}' must be "), bad


@pytest.mark.parametrize("bad", [-1, 2**32, 2**64, -(2**63), 1.0, "1", None, [1], 1j], ids=repr)
def test_u32_arguments_reject_non_u32(bad):
    with pytest.raises(TypeError, match=r"^HnswIndexParam\(\) argument 'm' must be "):
        nimb.HnswIndexParam(m=bad)


@pytest.mark.parametrize("bad", [0, 1, "True", None, 1.0], ids=repr)
def test_bool_arguments_require_a_real_bool(bad):
    with pytest.raises(TypeError, match=r"^IVFIndexParam\(\) argument 'use_soar' must be "):
        nimb.IVFIndexParam(use_soar=bad)


@pytest.mark.parametrize("good, stored", [(1, 1.0), (0.25, 0.25), (np.float32(0.5), 0.5),
                                          (-3, -3.0)])
def test_float_arguments_accept_real_numbers(good, stored):
    j = json.loads(t.query_param_json(nimb.HnswQueryParam(radius=good)))
    assert type(j["radius"]) is float and j["radius"] == stored


@pytest.mark.parametrize(
    "call",
    [
        lambda: nimb.FlatIndexParam(1, 2, 3),
        lambda: nimb.DiskAnnQueryParam(1, 2),
        lambda: nimb.HnswIndexParam(metric=1),
        lambda: nimb.HnswIndexParam(1, metric_type=1),
        # Not a constructor argument: always RaBitQ.
        lambda: nimb.HnswRabitqIndexParam(quantize_type=1),
        # The documented signature is short, but the constructor takes all four.
        lambda: nimb.IVFQueryParam(1, False, 0.0, False, None),
    ],
)
def test_argument_binding_errors(call):
    with pytest.raises(TypeError):
        call()


def test_lone_surrogates_in_string_arguments_raise_value_error():
    for call in (
        lambda: nimb.FtsIndexParam(tokenizer_name="\ud800"),
        lambda: nimb.FtsIndexParam(filters=["\udfff"]),
        lambda: nimb.FtsIndexParam(extra_params="a\ud800"),
        lambda: nimb.FtsQueryParam("\ud800"),
        lambda: nimb.HnswQueryParam(extra_params={"\ud800": 1}),
    ):
        with pytest.raises(ValueError):
            call()


# ---------------------------------------------------------------------------------------------
# FtsIndexParam filters and FtsQueryParam operator


@pytest.mark.parametrize(
    "filters, stored",
    [
        (None, ["lowercase"]),
        ([], []),
        (["stop"], ["stop"]),
        (["lowercase", "lowercase", "ascii_fold"], ["lowercase", "lowercase", "ascii_fold"]),
    ],
)
def test_fts_index_filters(filters, stored):
    p = nimb.FtsIndexParam(filters=filters)
    assert p.filters == stored
    assert json.loads(t.index_param_json(p))["filters"] == stored


@pytest.mark.parametrize("bad", ["lowercase", "", 1, ["stop", 1], [None], {"stop": 1}])
def test_fts_index_filters_must_be_a_list_of_str(bad):
    # A str is never split into characters.
    with pytest.raises(TypeError, match=r"^FtsIndexParam\(\) argument 'filters' must be "):
        nimb.FtsIndexParam(filters=bad)


def test_fts_index_getters_return_fresh_copies():
    p = nimb.FtsIndexParam(filters=["a"])
    got = p.filters
    got.append("b")
    assert p.filters == ["a"]
    assert p.filters is not p.filters


@pytest.mark.parametrize(
    "given, stored, operator",
    [
        ("", "", "or"),
        ("and", "AND", "and"),
        ("AND", "AND", "and"),
        ("aNd", "AND", "and"),
        ("or", "OR", "or"),
        ("Or", "OR", "or"),
    ],
)
def test_fts_query_operator_normalisation(given, stored, operator):
    p = nimb.FtsQueryParam(default_operator=given)
    assert p.default_operator == stored
    assert t.query_param_json(p) == f'{{"operator":"{operator}","type":"fts"}}'


# Only ASCII letters fold: the Turkish dotless/dotted i and the Kelvin sign do not make "and".
@pytest.mark.parametrize("bad", ["not", " and", "and ", "AND OR", "&&", "\u0130R", "\u212aND", "an"])
def test_fts_query_operator_rejects_other_values(bad):
    with pytest.raises(ValueError, match=r"^default_operator must be 'OR' or 'AND'$"):
        nimb.FtsQueryParam(bad)


# ---------------------------------------------------------------------------------------------
# HnswQueryParam / VamanaQueryParam extra_params


@pytest.mark.parametrize(
    "extra, offset, lines",
    [
        (None, 0, 0),
        ({}, 0, 0),
        ({"prefetch_lines": 8}, 0, 8),
        ({"prefetch_offset": 3, "prefetch_lines": 4294967295}, 3, 4294967295),
        ({"x": 1}, 0, 0),
        ({"PREFETCH_LINES": 5}, 0, 0),
    ],
)
def test_hnsw_query_extra_params(extra, offset, lines):
    p = nimb.HnswQueryParam(extra_params=extra)
    assert (p.prefetch_offset, p.prefetch_lines) == (offset, lines)
    j = json.loads(t.query_param_json(p))
    assert (j["prefetch_offset"], j["prefetch_lines"]) == (offset, lines)
    assert "x" not in j and "extra_params" not in j


@pytest.mark.parametrize("name", ["HnswQueryParam", "VamanaQueryParam"])
@pytest.mark.parametrize(
    "bad",
    [[("prefetch_lines", 1)], "prefetch_lines=1", {1: 2}, {"prefetch_lines": -1},
     {"prefetch_lines": 2**32}, {"prefetch_lines": 1.0}, {"x": "1"}, {"x": None}],
    ids=repr,
)
def test_extra_params_type_errors(name, bad):
    # Unused keys are still type-checked, and VamanaQueryParam checks what it then drops.
    with pytest.raises(TypeError, match=rf"^{name}\(\) argument 'extra_params' must be "):
        getattr(nimb, name)(extra_params=bad)


def test_vamana_query_drops_extra_params():
    p = nimb.VamanaQueryParam(ef_search=64, extra_params={"prefetch_lines": 8})
    assert t.query_param_json(p) == t.query_param_json(nimb.VamanaQueryParam(ef_search=64))


# ---------------------------------------------------------------------------------------------
# The index-param JSON object


@pytest.mark.parametrize(
    "obj, text",
    [
        (nimb.HnswIndexParam(1, 16, 200, 2, True),
         '{"ef_construction":200,"m":16,"metric_type":1,"quantize_type":2,"type":1,'
         '"use_contiguous_memory":true}'),
        (nimb.HnswRabitqIndexParam(),
         '{"ef_construction":500,"m":50,"metric_type":2,"num_clusters":16,"quantize_type":4,'
         '"sample_count":0,"total_bits":7,"type":4}'),
        (nimb.IVFIndexParam(3, 1024, 25, True, 2),
         '{"metric_type":3,"n_iters":25,"n_list":1024,"quantize_type":2,"type":2,'
         '"use_soar":true}'),
        (nimb.FlatIndexParam(), '{"metric_type":2,"quantize_type":0,"type":3}'),
        (nimb.VamanaIndexParam(alpha=1.5, use_id_map=True, max_degree=4294967295),
         '{"alpha":1.5,"max_degree":4294967295,"metric_type":2,"quantize_type":0,'
         '"saturate_graph":false,"search_list_size":100,"type":6,'
         '"use_contiguous_memory":false,"use_id_map":true}'),
        (nimb.DiskAnnIndexParam(1, 64, 75, 8, 0),
         '{"list_size":75,"max_degree":64,"metric_type":1,"pq_chunk_num":8,"quantize_type":0,'
         '"type":5}'),
        (nimb.InvertIndexParam(True, True),
         '{"enable_extended_wildcard":true,"enable_range_optimization":true,"type":10}'),
        (nimb.FtsIndexParam(filters=[]),
         '{"extra_params":"","filters":[],"tokenizer_name":"standard","type":11}'),
        (nimb.FtsIndexParam("ws", ["a", "b"], "x"),
         '{"extra_params":"x","filters":["a","b"],"tokenizer_name":"ws","type":11}'),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, str) else "",
)
def test_index_param_json(obj, text):
    assert t.index_param_json(obj) == text


def test_vamana_alpha_is_a_float_even_when_integral():
    j = t.index_param_json(nimb.VamanaIndexParam(alpha=2))
    assert '"alpha":2.0' in j
    assert type(json.loads(j)["alpha"]) is float


# ---------------------------------------------------------------------------------------------
# The query-param JSON object

HNSW_SHAPE = ["ef", "is_linear", "is_using_refiner", "prefetch_lines", "prefetch_offset",
              "radius", "type"]


@pytest.mark.parametrize(
    "obj, expected",
    [
        (nimb.HnswQueryParam(64, 0.5, True, True, {"prefetch_offset": 1, "prefetch_lines": 2}),
         dict(type="hnsw", ef=64, radius=0.5, is_linear=True, is_using_refiner=True,
              prefetch_offset=1, prefetch_lines=2)),
        (nimb.HnswRabitqQueryParam(32, 0.25, True, False),
         dict(type="hnsw", ef=32, radius=0.25, is_linear=True, is_using_refiner=False,
              prefetch_offset=0, prefetch_lines=0)),
        (nimb.VamanaQueryParam(96, 1.0, False, True),
         dict(type="hnsw", ef=96, radius=1.0, is_linear=False, is_using_refiner=True,
              prefetch_offset=0, prefetch_lines=0)),
        (nimb.DiskAnnQueryParam(list_size=80),
         dict(type="hnsw", ef=80, radius=0.0, is_linear=False, is_using_refiner=False,
              prefetch_offset=0, prefetch_lines=0)),
        # Positional order puts is_using_refiner second.
        (nimb.IVFQueryParam(5, True),
         dict(type="ivf", nprobe=5, is_using_refiner=True, radius=0.0, is_linear=False)),
        (nimb.IVFQueryParam(5, False, 2.5, True),
         dict(type="ivf", nprobe=5, is_using_refiner=False, radius=2.5, is_linear=True)),
        (nimb.FtsQueryParam("AND"), dict(type="fts", operator="and")),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, dict) else "",
)
def test_query_param_json(obj, expected):
    text = t.query_param_json(obj)
    j = json.loads(text)
    assert j == expected
    assert list(j) == sorted(j)  # keys serialised in sorted order
    for key in ("radius",):
        if key in j:
            assert type(j[key]) is float


def test_vamana_query_param_exact_text():
    assert t.query_param_json(nimb.VamanaQueryParam(ef_search=64)) == (
        '{"ef":64,"is_linear":false,"is_using_refiner":false,"prefetch_lines":0,'
        '"prefetch_offset":0,"radius":0.0,"type":"hnsw"}'
    )


def test_graph_query_params_share_the_hnsw_shape():
    for obj in (nimb.HnswQueryParam(), nimb.HnswRabitqQueryParam(), nimb.VamanaQueryParam(),
                nimb.DiskAnnQueryParam()):
        assert list(json.loads(t.query_param_json(obj))) == HNSW_SHAPE


# ---------------------------------------------------------------------------------------------
# Dispatch of the two parsers


@pytest.mark.parametrize("name", INDEX_CLASSES)
def test_index_parser_accepts_only_index_classes(name):
    obj = getattr(nimb, name)()
    assert json.loads(t.index_param_json(obj))["type"] == obj.type
    with pytest.raises(ValueError, match="^unsupported query param type$"):
        t.query_param_json(obj)


@pytest.mark.parametrize("name", QUERY_CLASSES)
def test_query_parser_accepts_only_query_classes(name):
    obj = getattr(nimb, name)()
    assert isinstance(json.loads(t.query_param_json(obj))["type"], str)
    with pytest.raises(ValueError, match="^unsupported index_param type$"):
        t.index_param_json(obj)


@pytest.mark.parametrize(
    "obj", [{"type": 1}, 1, "hnsw", nimb.IndexType, nimb.HnswIndexParam, object()], ids=repr
)
def test_parsers_reject_other_objects(obj):
    with pytest.raises(ValueError, match="^unsupported index_param type$"):
        t.index_param_json(obj)
    with pytest.raises(ValueError, match="^unsupported query param type$"):
        t.query_param_json(obj)


def test_parsing_reads_the_object_without_changing_it():
    p = nimb.HnswIndexParam(m=8)
    first = t.index_param_json(p)
    assert t.index_param_json(p) == first
    assert p.m == 8
