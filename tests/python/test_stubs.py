"""The shipped type stubs: they list exactly what the module exports, and both mypy and
pyright find them in an installed build and check code against them."""

import ast
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import nimb_native as nimb

STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "stubs" / "nimb_native-stubs" / "__init__.pyi"


def _stub_tree():
    return ast.parse(STUB.read_text())


def _public(names):
    return {n for n in names if not n.startswith("_")}


def _top_level_names(tree):
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    return names


def test_stub_lists_every_module_export():
    assert _public(_top_level_names(_stub_tree())) == _public(vars(nimb))


def test_stub_classes_list_every_runtime_member():
    for node in _stub_tree().body:
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(nimb, node.name)
        in_stub = _public(_top_level_names(node))
        at_runtime = _public(vars(cls))
        assert in_stub == at_runtime, node.name


def test_stub_is_installed_beside_the_module():
    site = pathlib.Path(nimb.__file__).parent
    installed = site / "nimb_native-stubs" / "__init__.pyi"
    assert installed.read_text() == STUB.read_text()


SAMPLE = textwrap.dedent(
    """
    import nimb_native as nimb

    doc = nimb.Doc("a", vectors={"v": [1.0, 2.0]}, fields={"n": 1})
    name: str = doc.id
    p = nimb.HnswIndexParam(m=16)
    m: int = p.m
    schema = nimb.CollectionSchema(
        "c",
        fields=nimb.FieldSchema("n", nimb.DataType.INT64),
        vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 2, index_param=p)],
    )
    q = nimb.Query("v", vector=[0.5, 0.5], param=nimb.HnswQueryParam(ef=64))
    wrong: int = doc.id  # the one error each checker must report
    """
)


def _run(cmd, tmp_path):
    return subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True, timeout=240)


@pytest.mark.timeout(300)
@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_type_checkers_use_the_stubs(checker, tmp_path):
    (tmp_path / "sample.py").write_text(SAMPLE)
    if checker == "mypy":
        cmd = [sys.executable, "-m", "mypy", "--no-incremental", "--strict", "sample.py"]
    else:
        exe = shutil.which("basedpyright", path=str(pathlib.Path(sys.executable).parent))
        assert exe, "basedpyright is not installed in the test environment"
        cmd = [exe, "--pythonpath", sys.executable, "--level", "error", "sample.py"]
    result = _run(cmd, tmp_path)
    out = result.stdout + result.stderr
    errors = [line for line in out.splitlines() if "error" in line.lower() and "sample.py" in line]
    # Exactly the deliberate error: the module resolved to the stubs (not Any), and the
    # correct lines type-check.
    assert len(errors) == 1, out
    line = next(i for i, text in enumerate(SAMPLE.splitlines(), 1) if "wrong: int" in text)
    assert f"sample.py:{line}:" in errors[0], out
