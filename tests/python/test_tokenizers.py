"""Tokenizers through the test-only extension, against Python itself: str.lower() for
lowercasing and the jieba package (the release the built-in dictionary comes from) for
segmentation.

The segmenter oracle needs the Debian package fortunes-zh and the PyPI package jieba, which
scripts/setup.sh installs; without them that test is skipped.
"""

import importlib.metadata
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import nimb_native  # noqa: F401  (owns the types the testing module relies on)
import _nimb_testing as t

# The Unicode White_Space property: what the "jieba" tokenizer trims before dropping a
# blank segment (str.strip() would also strip U+001C..U+001F).
WHITE_SPACE = "".join(
    map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
              0x2028, 0x2029, 0x202F, 0x205F, 0x3000])
)

# Code points assigned after Unicode 14.0, the version of our case tables, whose Cased or
# Case_Ignorable property Python (Unicode 15.1 in CPython 3.13) already knows.
NEWER_THAN_TABLES = [
    (0x0ECE, 0x0ECE), (0x10EFD, 0x10EFF), (0x11241, 0x11241), (0x11F00, 0x11F01),
    (0x11F36, 0x11F3A), (0x11F40, 0x11F40), (0x11F42, 0x11F42), (0x13439, 0x13440),
    (0x13447, 0x13455), (0x1DF25, 0x1DF2A), (0x1E030, 0x1E06D), (0x1E08F, 0x1E08F),
    (0x1E4EB, 0x1E4EF),
]

FORTUNES_DIR = Path("/usr/share/games/fortunes")
FORTUNES = ["chinese", "song100", "tang300"]


def scalar_values():
    """Every code point UTF-8 can carry, but "\n", which the tests join texts with."""
    return [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF and c != 0x0A]


def test_lowercase_equals_str_lower_on_every_code_point():
    chars = scalar_values()
    ours = t.to_lowercase("\n".join(chars)).split("\n")
    wrong = [(hex(ord(c)), got, c.lower()) for c, got in zip(chars, ours) if got != c.lower()]
    assert len(ours) == len(chars)
    assert wrong == []


def test_final_sigma_equals_str_lower_around_every_code_point():
    # Each code point c right before and right after a capital sigma, with a cased letter or
    # nothing beyond it: c is then skipped as Case_Ignorable, or decides as Cased or not.
    newer = {c for lo, hi in NEWER_THAN_TABLES for c in range(lo, hi + 1)}
    chars = [c for c in scalar_values() if ord(c) not in newer]
    contexts = ["{}Σ", "A{}Σ", "AΣ{}", "AΣ{}a"]
    texts = [form.format(c) for c in chars for form in contexts]
    ours = t.to_lowercase("\n".join(texts)).split("\n")
    wrong = [(text, got, text.lower()) for text, got in zip(texts, ours) if got != text.lower()]
    assert wrong[:20] == []


@pytest.mark.timeout(300)
def test_segmenter_agrees_with_jieba_on_every_fortunes_zh_line():
    jieba = pytest.importorskip("jieba", reason="PyPI jieba is not installed (scripts/setup.sh)")
    paths = [FORTUNES_DIR / name for name in FORTUNES]
    if not all(p.is_file() for p in paths):
        pytest.skip("Debian package fortunes-zh is not installed (scripts/setup.sh)")
    assert importlib.metadata.version("jieba") == t.builtin_dict_version(), (
        "the oracle must be the jieba release the built-in dictionary was taken from"
    )
    lines = [line for p in paths for line in p.read_text(encoding="utf-8").split("\n")]
    segments_differ, tokens_differ = [], []
    for line in lines:
        expected = list(jieba.cut(line, HMM=False))
        if t.jieba_segments(line) != expected:
            segments_differ.append(line)
        tokens = [s.lower() for s in expected if s.strip(WHITE_SPACE)]
        if t.tokenize_with(line, "jieba") != tokens:
            tokens_differ.append(line)
    agreement = 100.0 * (len(lines) - len(tokens_differ)) / len(lines)
    print(f"jieba oracle: {len(lines)} lines, token agreement {agreement:.3f}%")
    assert segments_differ[:10] == []
    assert tokens_differ[:10] == []


def test_dict_dir_functions_raise_value_error_and_swap(tmp_path):
    # A fresh interpreter, so the swap does not reach the segmenter of the other tests.
    (tmp_path / "good").mkdir()
    (tmp_path / "good" / "dict.txt").write_text("来到北 9 v\n", encoding="utf-8")
    (tmp_path / "bad").mkdir()
    (tmp_path / "bad" / "dict.txt").write_text("来到 x\n", encoding="utf-8")
    script = textwrap.dedent(
        f"""
        import nimb_native, _nimb_testing as t
        base = {str(tmp_path)!r}
        assert t.get_jieba_dict_dir() is None
        for sub, message in [
            ("missing", f"cannot open jieba dict at {{base}}/missing/dict.txt: "
                        "No such file or directory (os error 2)"),
            ("bad", 'failed to load jieba dict: line 1: frequency "x" of "来到" is not a '
                    "non-negative integer"),
        ]:
            try:
                t.set_jieba_dict_dir(f"{{base}}/{{sub}}")
                raise SystemExit("no error for " + sub)
            except ValueError as e:
                assert str(e) == message, str(e)
            assert t.get_jieba_dict_dir() is None
        assert t.tokenize_with("我来到北京", "jieba") == ["我", "来到", "北京"]
        assert t.set_jieba_dict_dir(f"{{base}}/good") is None
        assert t.get_jieba_dict_dir() == f"{{base}}/good"
        assert t.tokenize_with("我来到北京", "jieba") == ["我", "来到北", "京"]
        """
    )
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)
