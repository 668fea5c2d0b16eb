"""insert_arrays and upsert_arrays: documents given as columns. They must store exactly what
insert and upsert store for the same documents (one log record, same validation, all or
nothing), read numpy arrays in place, and accept pandas and pyarrow tables when installed."""

import json
import os

import numpy as np
import pytest

import nimb_native as nimb

SCHEMA = nimb.CollectionSchema(
    "bulk",
    fields=[nimb.FieldSchema("n", nimb.DataType.INT64, nullable=True),
            nimb.FieldSchema("tag", nimb.DataType.STRING, nullable=True),
            nimb.FieldSchema("w", nimb.DataType.DOUBLE, nullable=True),
            nimb.FieldSchema("ok", nimb.DataType.BOOL, nullable=True)],
    vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 4)],
)


def opened(tmp_path, name="c"):
    return nimb.create_and_open(str(tmp_path / name), SCHEMA, durability_mode="manual")


def stored(c):
    return sorted((d.id, d.fields, d.vectors) for d in c.fetch([f"d{i}" for i in range(20)]).values()
                  if d is not None) if hasattr(c, "fetch") else None


def everything(c, ids):
    return [(d.id, d.fields, d.vectors) for d in (c.get(i) for i in ids)]


def wal_lines(path):
    out = []
    for name in sorted(os.listdir(path)):
        if name.startswith("wal-"):
            with open(os.path.join(path, name)) as f:
                out += [json.loads(line) for line in f if line.strip()]
    return out


def sample(n=6, seed=3):
    rng = np.random.default_rng(seed)
    ids = [f"d{i}" for i in range(n)]
    vectors = rng.standard_normal((n, 4)).astype(np.float32)
    fields = {"n": np.arange(n, dtype=np.int64) * 7, "tag": [f"t{i % 3}" for i in range(n)],
              "w": np.linspace(0.5, 3.0, n), "ok": np.array([i % 2 == 0 for i in range(n)])}
    return ids, vectors, fields


def as_docs(ids, vectors, fields):
    return [nimb.Doc(i, vectors={"v": vectors[k].tolist()},
                     fields={name: (v[k].item() if hasattr(v[k], "item") else v[k])
                             for name, v in fields.items()})
            for k, i in enumerate(ids)]


def test_arrays_store_what_docs_store(tmp_path):
    ids, vectors, fields = sample()
    a, b = opened(tmp_path, "a"), opened(tmp_path, "b")
    s = a.insert_arrays(ids, {"v": vectors}, fields)
    assert s.ok(), s.message
    assert b.insert(as_docs(ids, vectors, fields)).ok()
    assert everything(a, ids) == everything(b, ids)
    # One log record per call, as insert writes it.
    assert wal_lines(a.path) == wal_lines(b.path)
    # Upsert replaces and appends alike.
    vectors2 = vectors[::-1].copy()
    assert a.upsert_arrays(ids[:3] + ["new"], {"v": vectors2[:4]}).ok()
    assert b.upsert(as_docs(ids[:3] + ["new"], vectors2[:4], {})).ok()
    assert everything(a, ids + ["new"]) == everything(b, ids + ["new"])


@pytest.mark.parametrize("make", [
    lambda v: v,                                   # C-contiguous float32: read in place
    lambda v: v.astype(np.float64),                # another dtype: converted once
    lambda v: np.asfortranarray(v),                # not C-contiguous
    lambda v: v.tolist(),                          # nested lists
], ids=["float32", "float64", "fortran", "lists"])
def test_any_two_dimensional_array_of_numbers(tmp_path, make):
    ids, vectors, _ = sample()
    c = opened(tmp_path)
    assert c.insert_arrays(ids, {"v": make(vectors)}).ok()
    assert [c.get(i).vectors["v"] for i in ids] == vectors.tolist()


def test_a_bad_row_in_the_middle_writes_nothing(tmp_path):
    ids, vectors, fields = sample(n=8)
    c = opened(tmp_path)
    nan_row = np.where(np.arange(8)[:, None] == 4, np.nan, vectors).astype(np.float32)
    s = c.insert_arrays(ids, {"v": nan_row}, fields)
    assert not s.ok() and "non-finite value in vector for doc 'd4'" in s.message, s.message
    assert c.count() == 0 and wal_lines(c.path) == []
    # A field value that has no stored form, in the middle of a column: refused as insert
    # refuses it when the Doc is made, before anything is written.
    for bad in ([1, 2, 3, 4, object(), 6, 7, 8], [0.5] * 4 + [float("inf")] + [0.5] * 3,
                np.array([0.5] * 4 + [np.nan] + [0.5] * 3)):
        with pytest.raises(ValueError):
            c.insert_arrays(ids, {"v": vectors}, {**fields, "n": bad})
        assert c.count() == 0 and wal_lines(c.path) == []
    # A wrong dimension is refused for the whole batch too.
    s = c.insert_arrays(ids, {"v": np.ones((8, 3), np.float32)})
    assert not s.ok() and "dimension" in s.message
    assert c.count() == 0


@pytest.mark.parametrize("ids, vectors, fields, error, needle", [
    (["a", "b"], {"v": np.ones((3, 4), np.float32)}, None, ValueError, "3 rows for 2 ids"),
    (["a", "b"], {"v": np.ones((2, 4), np.float32)}, {"n": [1]}, ValueError, "1 values for 2 ids"),
    (["a", "b"], {"v": np.ones(4, np.float32)}, None, ValueError, "2-D"),
    (["a", "b"], [np.ones((2, 4))], None, TypeError, "'vectors' must be a dict"),
    (["a", 2], {"v": np.ones((2, 4), np.float32)}, None, TypeError, "'ids'"),
    ("ab", {"v": np.ones((2, 4), np.float32)}, None, TypeError, "'ids'"),
    (["a", "b"], {"v": np.ones((2, 4), np.float32)}, {"n": 5}, TypeError, "sequence or 1-D array"),
    (["a", "b"], {"v": np.ones((2, 4), np.float32)}, 5, TypeError, "'fields'"),
])
def test_bad_arguments_name_what_is_wrong(tmp_path, ids, vectors, fields, error, needle):
    c = opened(tmp_path)
    with pytest.raises(error, match=needle.replace("(", r"\(")):
        c.insert_arrays(ids, vectors, fields)
    assert c.count() == 0


def test_read_only_handles_refuse(tmp_path):
    c = opened(tmp_path)
    del c
    import gc
    gc.collect()
    r = nimb.open(str(tmp_path / "c"), option=nimb.CollectionOption(read_only=True))
    s = r.insert_arrays(["a"], {"v": np.ones((1, 4), np.float32)})
    assert not s.ok() and "read-only" in s.message


def test_numpy_ids_and_empty_batches(tmp_path):
    c = opened(tmp_path)
    assert c.insert_arrays(np.array(["x", "y"]), {"v": np.ones((2, 4), np.float32)}).ok()
    assert c.insert_arrays([], {"v": np.ones((0, 4), np.float32)}).ok()
    assert c.count() == 2


def test_pandas_and_pyarrow_tables(tmp_path):
    pd = pytest.importorskip("pandas")
    ids, vectors, fields = sample()
    c = opened(tmp_path)
    frame = pd.DataFrame(fields)
    assert c.insert_arrays(pd.Series(ids), {"v": vectors}, frame).ok()
    ref = opened(tmp_path, "ref")
    ref.insert(as_docs(ids, vectors, fields))
    assert everything(c, ids) == everything(ref, ids)
    pa = pytest.importorskip("pyarrow")
    t = pa.table(fields)
    d = opened(tmp_path, "arrow")
    assert d.insert_arrays(pa.array(ids), {"v": vectors}, t).ok()
    assert everything(d, ids) == everything(ref, ids)
