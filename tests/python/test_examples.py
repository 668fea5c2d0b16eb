"""The examples keep running against the current module."""

import pathlib
import re
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
HIT = re.compile(r"^  (-?\d+\.\d{3})  (\S+)\s+(\S+)")


def test_stdlib_search_on_a_sample(tmp_path):
    path = tmp_path / "stdlib"
    out = subprocess.run([sys.executable, str(EXAMPLES / "stdlib_search.py"), "--limit", "300",
                          "--path", str(path)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.startswith("300 docstrings"), out.stdout[:500]

    # Hits grouped under the question (and filter) they answer.
    sections, current = {}, None
    for line in out.stdout.splitlines():
        if line.startswith("'"):
            current = sections.setdefault(line, [])
        elif (m := HIT.match(line)) and current is not None:
            current.append((float(m[1]), m[2], m[3]))
    assert len(sections) >= 4, out.stdout
    assert all(sections.values()), out.stdout
    for header, hits in sections.items():
        scores = [score for score, _, _ in hits]
        assert scores == sorted(scores, reverse=True), header
        assert all(-1.0001 <= s <= 1.0001 for s in scores), header
        if (f := re.search(r"\[module = '([^']+)'\]", header)):
            assert {module for _, module, _ in hits} == {f[1]}, header
            assert all(name.startswith(f[1]) for _, _, name in hits), header
    assert any("[module = " in header for header in sections), out.stdout
    assert path.is_dir()  # --path keeps the collection


def test_hybrid_fuses_dense_sparse_and_full_text():
    out = subprocess.run([sys.executable, str(EXAMPLES / "hybrid.py")],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    sections, current = {}, None
    for line in out.stdout.splitlines():
        if not line.startswith(" "):
            current = sections.setdefault(line, [])
        else:
            score, doc = line.split()
            current.append((float(score), doc))
    assert len(sections) == 7, out.stdout
    for title, hits in sections.items():
        assert len(hits) == 3, title
        assert [s for s, _ in hits] == sorted((s for s, _ in hits), reverse=True), title
    # The note on fusing keyword and vector search leads every fused ranking.
    fused = [hits for title, hits in sections.items() if "fused" in title]
    assert len(fused) == 4 and all(hits[0][1] == "hybrid" for hits in fused), out.stdout
