"""The README's Python blocks run, in order, in a fresh interpreter and an empty directory, so
the tour cannot drift from the module. A block that raises fails the test and is named."""

import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

RUNNER = """
import sys, traceback
namespace = {"__name__": "__main__"}
for i, code in enumerate(BLOCKS, 1):
    try:
        exec(compile(code, f"README block {i}", "exec"), namespace)
    except BaseException:
        traceback.print_exc()
        sys.exit(f"README block {i} failed")
"""


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)


@pytest.mark.timeout(120)
def test_readme_python_blocks_run_in_order(tmp_path):
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert len(blocks) >= 5, "the README tour lost its Python blocks"
    script = f"BLOCKS = {blocks!r}\n{RUNNER}"
    out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
                         text=True, timeout=100)
    assert out.returncode == 0, out.stdout[-2000:] + out.stderr[-4000:]
    assert not (tmp_path / "books").exists()  # the tour cleans up after itself
