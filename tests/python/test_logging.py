"""Progress lines on the "nimb" logger: a start and an end line per index build, optimize and
column change, a failure said as such, and nothing on the terminal unless the application
configures logging."""

import logging
import subprocess
import sys

import numpy as np
import pytest

import nimb_native as nimb

DIM = 8


def collection(tmp_path, n=500):
    s = nimb.CollectionSchema("log", fields=[nimb.FieldSchema("k", nimb.DataType.INT64, nullable=True)],
                              vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, DIM)])
    c = nimb.create_and_open(str(tmp_path / "c"), s, durability_mode="manual")
    rng = np.random.default_rng(4)
    c.insert_arrays([str(i) for i in range(n)], {"v": rng.standard_normal((n, DIM)).astype(np.float32)},
                    {"k": np.arange(n)})
    return c


def lines(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "nimb"]


@pytest.mark.parametrize("op, start, size", [
    (lambda c: c.create_index("v", nimb.HnswIndexParam(m=8)),
     "building the HNSW index of column 'v'", "(500 documents)"),
    (lambda c: c.create_index("v", nimb.IVFIndexParam(n_list=4)),
     "building the IVF index of column 'v'", "(500 documents)"),
    (lambda c: c.create_index("v", nimb.VamanaIndexParam(max_degree=8)),
     "building the Vamana index of column 'v'", "(500 documents)"),
    (lambda c: c.add_column(nimb.FieldSchema("extra", nimb.DataType.INT64, nullable=True), "0"),
     "adding field column 'extra'", "(500 documents)"),
    (lambda c: c.drop_column("k"), "dropping column 'k'", "(500 documents)"),
], ids=["hnsw", "ivf", "vamana", "add_column", "drop_column"])
def test_each_operation_logs_its_start_and_end(tmp_path, caplog, op, start, size):
    c = collection(tmp_path)
    with caplog.at_level(logging.INFO, logger="nimb"):
        op(c)
    got = lines(caplog)
    assert got[0] == (logging.INFO, f"{start} {size}"), got
    assert got[-1][0] == logging.INFO and got[-1][1].startswith(f"{start} done in "), got


def test_optimize_logs_itself_and_each_build(tmp_path, caplog):
    c = collection(tmp_path)
    c.create_index("v", nimb.HnswIndexParam(m=8))
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="nimb"):
        c.optimize(nimb.OptimizeOption())
    text = [m for _, m in lines(caplog)]
    assert text[0].startswith("optimizing the collection at ") and text[0].endswith("(500 documents)")
    assert any(t.startswith("building the HNSW index of column 'v'") for t in text)
    assert text[-1].startswith("optimizing the collection at ") and " done in " in text[-1]


def test_a_failed_build_says_so(tmp_path, caplog):
    c = collection(tmp_path)
    with caplog.at_level(logging.INFO, logger="nimb"), pytest.raises(ValueError):
        c.create_index("v", nimb.HnswIndexParam(m=1))
    assert " failed after " in lines(caplog)[-1][1]


def test_quiet_operations_and_levels_below_the_logger_s_write_nothing(tmp_path, caplog):
    c = collection(tmp_path)
    with caplog.at_level(logging.WARNING, logger="nimb"):
        c.create_index("v", nimb.HnswIndexParam(m=8))
        c.flush()
    assert lines(caplog) == []


def test_nothing_reaches_the_terminal_without_logging_configured(tmp_path):
    code = f"""
import numpy as np, nimb_native as nimb
s = nimb.CollectionSchema("q", vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 4)])
c = nimb.create_and_open({str(tmp_path / "q")!r}, s)
c.insert_arrays([str(i) for i in range(300)], {{"v": np.ones((300, 4), np.float32)}})
c.create_index("v", nimb.HnswIndexParam(m=4))
c.optimize(nimb.OptimizeOption())
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "" and out.stderr == ""
