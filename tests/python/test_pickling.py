"""Value objects and parameters pickle (so they travel to other processes and Ray actors), and
writes carrying a token apply once however often they are retried."""

import pickle

import pytest

import nimb_native as nimb

OBJECTS = [
    nimb.Doc("a", score=0.5, fields={"x": 1, "s": "t", "f": 1.5, "n": None, "l": [1, "b"]},
             vectors={"v": [0.1, 0.2], "sp": {"3": 0.5}}),
    nimb.FieldSchema("x", nimb.DataType.INT64, nullable=True, index_param=nimb.InvertIndexParam()),
    nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 2,
                      index_param=nimb.HnswIndexParam(metric_type=nimb.MetricType.L2, m=8)),
    nimb.CollectionSchema("c", fields=[nimb.FieldSchema("x", nimb.DataType.INT64)],
                          vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 2)]),
    nimb.HnswIndexParam(m=12, ef_construction=40),
    nimb.IVFIndexParam(n_list=4),
    nimb.HnswQueryParam(ef=5, is_linear=True, radius=0.5),
    nimb.Fts(query_string="a b"),
    nimb.Query("v", vector=[1.0, 0.25], param=nimb.HnswQueryParam(ef=7), filter_expr="x = 1"),
    nimb.Query("v", sparse_vector={"1": 0.5}, filter={"x": 3}),
    nimb.Query("body", fts=nimb.Fts(match_string="hello")),
]


@pytest.mark.parametrize("obj", OBJECTS, ids=lambda o: type(o).__name__)
def test_round_trip_keeps_the_state(obj):
    back = pickle.loads(pickle.dumps(obj))
    assert type(back) is type(obj)
    assert back.__getstate__() == obj.__getstate__() or repr(back) == repr(obj)


def test_an_unpickled_query_answers_like_the_original(tmp_path):
    schema = nimb.CollectionSchema("c", fields=[nimb.FieldSchema("x", nimb.DataType.INT64)],
                                   vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 2)])
    c = nimb.create_and_open(str(tmp_path / "c"), schema)
    c.insert([nimb.Doc(f"d{i}", fields={"x": i % 3}, vectors={"v": [i / 10, 1 - i / 10]})
              for i in range(10)])
    q = nimb.Query("v", vector=[0.3, 0.7], param=nimb.HnswQueryParam(is_linear=True),
                   filter_expr="x = 1")
    same = pickle.loads(pickle.dumps(q))
    assert [(d.id, d.score) for d in c.query(same, topk=3)] == \
           [(d.id, d.score) for d in c.query(q, topk=3)]


def test_bad_state_is_refused():
    q = nimb.Query.__new__(nimb.Query)
    with pytest.raises(ValueError, match="bad pickled Query state"):
        q.__setstate__("{}")


def test_write_once_applies_once(tmp_path):
    schema = nimb.CollectionSchema("c", fields=[nimb.FieldSchema("x", nimb.DataType.INT64)])
    path = str(tmp_path / "c")
    c = nimb.create_and_open(path, schema)
    for _ in range(3):  # a retry after an unknown outcome
        assert c.write_once("insert", [nimb.Doc("a", fields={"x": 1})], "tok-1").ok()
    assert c.count() == 1 and c.token_applied("tok-1") and not c.token_applied("tok-2")
    assert c.write_once("delete", ["a"], "tok-2").ok() and c.count() == 0
    del c
    c = nimb.open(path, reload=True)
    assert c.token_applied("tok-1") and c.token_applied("tok-2")
    assert c.write_once("insert", [nimb.Doc("a", fields={"x": 1})], "tok-1").ok()
    assert c.count() == 0  # the replayed token still recognises the retry
    with pytest.raises(ValueError, match="'op' must be one of"):
        c.write_once("merge", [], "t")
    with pytest.raises(ValueError, match="'token' must not be empty"):
        c.write_once("insert", [], "")
    ro = nimb.open_follower(path)
    assert ro.write_once("insert", [nimb.Doc("b", fields={"x": 1})], "t3").message == \
        "ValueError: collection is read-only"
