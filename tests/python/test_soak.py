"""The short form of the kill -9 soak (scripts/soak.py): writers killed at random moments, the
collection reopened and compared with a model of every acknowledged call after each kill."""

import importlib.util
import pathlib

import pytest

SOAK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "soak.py"


def load_soak():
    spec = importlib.util.spec_from_file_location("soak", SOAK)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.timeout(600)
def test_short_soak_loses_no_acknowledged_write(tmp_path):
    soak = load_soak()
    summary = soak.run(trials=50, seed=7, workdir=str(tmp_path), log=lambda text: None)
    line = soak.summary_line(summary)
    assert summary["failures"] == [], f"{line}\n" + "\n".join(summary["failures"][:5])
    assert summary["lost"] == 0, line
    assert summary["trials"] == 50
    # The seed reaches index builds, column changes and document writes.
    assert {"insert", "upsert", "delete", "create_index", "add_column"} <= set(summary["by_call"])
