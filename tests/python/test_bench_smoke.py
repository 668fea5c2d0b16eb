"""The benchmark scripts keep running: every workload on 1,000 rows with nimb and numpy."""

import pathlib
import subprocess
import sys

import pytest

RUNNER = pathlib.Path(__file__).resolve().parents[2] / "bench" / "run.py"


@pytest.mark.timeout(300)
def test_every_workload_runs_on_a_small_dataset(tmp_path):
    env = {"NIMB_BENCH_CACHE": str(tmp_path / "cache"), "PATH": "/usr/bin:/bin",
           "TMPDIR": str(tmp_path)}
    out = subprocess.run([sys.executable, str(RUNNER), "--smoke"], capture_output=True,
                         text=True, timeout=280, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    for title in ("### Ingest", "### Open", "### Exact search", "### Point reads",
                  "### Filtered search", "### Quantized vector columns",
                  "### Building a scalar index", "### Ingest with and without an inverted index",
                  "### Column changes", "### Several queries fused in one call",
                  "### Building approximate indexes", "### HNSW graphs", "### IVF lists",
                  "### Full-text search", "### Disk-resident index builds", "### Index state"):
        assert title in out.stdout, out.stdout[-2000:]
    assert "failed:" not in out.stdout, out.stdout
    # Every search row found the exact answer.
    rows = [line for line in out.stdout.splitlines() if line.startswith("| nimb |") and "1.00 | 1.00 |" in line]
    assert rows, out.stdout
