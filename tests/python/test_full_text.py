"""Full-text search through the handle: create_index with FtsIndexParam, match_string and
query_string queries with and without an index, upkeep by writes, reopening, replay after a
killed writer, a damaged index file, grouped and fused queries."""

import json
import math
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import nimb_native as nimb

DIM = 2
TEXTS = {
    "a": "the quick brown fox",
    "b": "the lazy dog sleeps",
    "c": "quick quick dog",
    "d": "new york is big",
    "e": "york new is not new york",
    "f": "",
}


def schema():
    return nimb.CollectionSchema("texts", fields=[
        nimb.FieldSchema("title", nimb.DataType.STRING, nullable=True),
        nimb.FieldSchema("g", nimb.DataType.INT64, nullable=True),
    ], vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, DIM,
                                  index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP))])


def doc(i, text, g=0):
    return nimb.Doc(i, fields={"title": text, "g": g}, vectors={"v": [float(ord(i[0]) % 7), 1.0]})


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "texts")


def make(path, indexed):
    c = nimb.create_and_open(path, schema(), durability_mode="manual")
    c.insert([doc(i, t, g=n % 2) for n, (i, t) in enumerate(TEXTS.items())])
    c.insert([nimb.Doc("n", fields={"g": 1}, vectors={"v": [0.0, 1.0]})])  # no text
    if indexed:
        c.create_index("title", nimb.FtsIndexParam())
    return c


def fts(c, topk=10, param=None, **kwargs):
    return [d.id for d in c.query(nimb.Query("title", fts=nimb.Fts(**kwargs), param=param), topk=topk)]


def bm25(docs, terms, doc_id, require_all=False):
    """Reference BM25 (k1 1.2, b 0.75) over whitespace-split lowercase texts."""
    toks = {i: t.split() for i, t in docs.items()}
    n = len(toks)
    avgdl = max(sum(len(t) for t in toks.values()) / n, 1.0)
    score = 0.0
    for term in terms:
        tf = toks[doc_id].count(term)
        if tf == 0:
            if require_all:
                return 0.0
            continue
        df = sum(term in t for t in toks.values())
        idf = math.log((n - df + 0.5) / (df + 0.5) + 1)
        score += idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * len(toks[doc_id]) / avgdl))
    return score


def test_create_index_records_the_tokenizer_and_saves_the_index(path):
    c = make(path, indexed=False)
    c.create_index("title", nimb.FtsIndexParam(tokenizer_name="whitespace"))
    with open(os.path.join(path, "schema.json")) as f:
        field = [x for x in json.load(f)["fields"] if x["name"] == "title"][0]
    assert field["index_param"]["tokenizer"] == "whitespace"
    assert field["index_param"]["tokenizer_name"] == "whitespace"
    with open(os.path.join(path, "fts_indexes.json")) as f:
        saved = json.load(f)["title"]
    assert saved["doc_count"] == len(TEXTS) and saved["tokenizer"] == "whitespace"


def test_bm25_scores_and_order(path):
    c = make(path, indexed=True)
    hits = c.query(nimb.Query("title", fts=nimb.Fts(match_string="quick dog")), topk=10)
    want = {i: bm25(TEXTS, ["quick", "dog"], i) for i in TEXTS}
    assert [d.id for d in hits] == sorted((i for i in want if want[i] > 0),
                                          key=lambda i: (-want[i], i))
    for d in hits:
        assert d.score == pytest.approx(want[d.id], rel=1e-6)


CASES = [
    # (query keyword arguments, operator, hits with an index, hits without one)
    (dict(match_string="quick dog"), None, ["c", "a", "b"], ["c", "a", "b"]),
    (dict(match_string="quick dog"), "AND", ["c"], ["c"]),
    (dict(match_string="QUICK"), None, ["c", "a"], ["a", "c"]),
    (dict(query_string="quick -lazy"), None, ["c", "a"], ["a", "c"]),
    # With an index a "-" term is dropped and one "+" makes every term required.
    (dict(query_string="dog -sleeps"), None, ["c", "b"], ["c"]),
    (dict(query_string="+dog quick"), None, ["c"], ["c", "b"]),
    (dict(query_string="-dog"), None, [], []),
    # Quotes bind a phrase only without an index.
    (dict(query_string='"new york"'), None, ["e", "d"], ["d", "e"]),
    (dict(query_string='"york new" -not'), None, ["e", "d"], []),
    (dict(query_string='"unclosed quote'), None, [], []),
    (dict(query_string="+ -"), None, [], []),
    (dict(query_string="nothing here"), None, [], []),
]


@pytest.mark.parametrize("indexed", [True, False], ids=["index", "scan"])
@pytest.mark.parametrize("kwargs, operator, with_index, without", CASES)
def test_query_semantics(path, indexed, kwargs, operator, with_index, without):
    c = make(path, indexed)
    param = nimb.FtsQueryParam(default_operator=operator) if operator else None
    assert fts(c, param=param, **kwargs) == (with_index if indexed else without)


@pytest.mark.parametrize("indexed", [True, False], ids=["index", "scan"])
def test_filters_topk_and_bad_input(path, indexed):
    c = make(path, indexed)
    assert [d.id for d in c.query(nimb.Query("title", fts=nimb.Fts(match_string="quick dog")),
                                  topk=10, filter="g = 0")] == ["c", "a"]
    assert fts(c, topk=1, match_string="quick dog") == ["c"]
    assert fts(c, match_string="") == []
    for text in ['"' * 1001, "+" * 1000, "- -- +", "\ufffd", "x" * (1 << 20)]:
        assert fts(c, query_string=text) == []


def test_writes_keep_the_index_current_and_reopen_replays(path):
    c = make(path, indexed=True)
    c.upsert([doc("a", "slow green turtle")])
    c.update([nimb.Doc("b", fields={"title": "quick hare"})])
    c.delete(["c"])
    c.insert([doc("z", "quick quick quick")])
    want = ["z", "b"]
    assert fts(c, match_string="quick") == want
    assert fts(c, match_string="turtle") == ["a"]
    assert fts(c, match_string="dog") == []
    del c
    reopened = nimb.open(path)  # the log replays onto the saved index
    assert fts(reopened, match_string="quick") == want
    reopened.flush()
    del reopened
    assert fts(nimb.open(path), match_string="quick") == want


def test_a_repeated_id_is_one_hit(path):
    c = make(path, indexed=True)
    assert c.insert([doc("a", "fox fox fox")]).ok()  # a second document with id "a"
    assert fts(c, match_string="fox") == ["a"]
    c.upsert([doc("a", "no match")])  # replaces the first "a"; the second still holds fox
    assert fts(c, match_string="fox") == ["a"]


def test_compaction_drops_the_entries_of_the_copies_it_drops(path):
    c = make(path, indexed=True)
    assert c.insert([doc("a", "turtle")]).ok()  # a later copy of "a"
    c.optimize(nimb.OptimizeOption(compact_docs=True, sort_by_id=True))
    assert fts(c, match_string="fox") == []  # the text of the dropped copy
    assert fts(c, match_string="turtle") == ["a"]
    with open(os.path.join(path, "fts_indexes.json")) as f:
        assert json.load(f)["title"]["doc_count"] == len(TEXTS)


def test_damaged_index_file_is_rebuilt(path):
    c = make(path, indexed=True)
    c.create_index("g", nimb.InvertIndexParam())
    before = c.query(nimb.Query("title", fts=nimb.Fts(match_string="new york")), topk=10)
    del c
    with open(os.path.join(path, "fts_indexes.json"), "w") as f:
        f.write('{"title": {"tokenizer": "standard"}}')
    after = nimb.open(path).query(nimb.Query("title", fts=nimb.Fts(match_string="new york")),
                                  topk=10)
    assert [(d.id, d.score) for d in after] == [(d.id, d.score) for d in before]


WRITER = """
import os, signal, sys
import nimb_native as nimb
c = nimb.open(sys.argv[1])
c.upsert([nimb.Doc("a", fields={"title": "zebra crossing"}, vectors={"v": [1.0, 1.0]})])
c.insert([nimb.Doc("k", fields={"title": "zebra"}, vectors={"v": [1.0, 1.0]})])
c.delete(["b"])
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.timeout(120)
def test_killed_writer_replays(path):
    c = make(path, indexed=True)
    c.flush()
    del c
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(WRITER), path], timeout=60)
    assert child.returncode == -signal.SIGKILL
    c = nimb.open(path)
    assert fts(c, match_string="zebra") == ["k", "a"]
    assert fts(c, match_string="fox") == []
    assert fts(c, match_string="lazy") == []


def test_group_by_and_fusion_run_full_text(path):
    c = make(path, indexed=True)
    groups = c.GroupByQuery(nimb.Query("title", fts=nimb.Fts(match_string="quick dog")),
                            group_field="g")
    assert {k: [d.id for d in v] for k, v in groups.items()} == {"0": ["c", "a"], "1": ["b"]}
    text = nimb.Query("title", fts=nimb.Fts(match_string="york"))
    vector = nimb.Query("v", vector=[1.0, 0.0])
    assert fts(c, match_string="york") == ["e", "d"]
    assert [d.id for d in c.query(vector, topk=4)] == ["a", "f", "e", "d"]
    fused = c.query([text, vector], topk=10, reranker=nimb.RrfReRanker())
    # e: 1/61 + 1/63, d: 1/62 + 1/64, a: 1/61.
    assert [d.id for d in fused][:3] == ["e", "d", "a"]
    weighted = c.query([text, text], topk=2, reranker=nimb.WeightedReRanker([1.0, 1.0]))
    assert [d.id for d in weighted] == fts(c, match_string="york")


SWITCH = """
import math, os, sys
import nimb_native as nimb
root = sys.argv[1]
nimb.set_default_jieba_dict_dir(os.path.join(root, "words"))
schema = nimb.CollectionSchema("zh", fields=[nimb.FieldSchema("t", nimb.DataType.STRING)],
                               vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 1)])
c = nimb.create_and_open(os.path.join(root, "c"), schema)
c.insert([nimb.Doc(i, fields={"t": t}, vectors={"v": [1.0]})
          for i, t in [("a", "北京大学"), ("b", "北京")]])
c.create_index("t", nimb.FtsIndexParam(tokenizer_name="jieba"))
# The new dictionary cuts the text of "a" differently from when it was indexed.
nimb.set_default_jieba_dict_dir(os.path.join(root, "compounds"))
c.delete(["a"])
def hits(text):
    return [(d.id, round(d.score, 9)) for d in c.query(nimb.Query("t", fts=nimb.Fts(match_string=text)))]
print(hits("北京"), hits("大学"), round(math.log(4 / 3), 9))
"""


@pytest.mark.timeout(120)
def test_removal_after_a_dictionary_switch_takes_back_what_was_indexed(tmp_path):
    for name, lines in [("words", "北京 100\n大学 100\n"),
                        ("compounds", "北京 10\n北京大学 100\n")]:
        (tmp_path / name).mkdir()
        (tmp_path / name / "dict.txt").write_text(lines, encoding="utf-8")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(SWITCH), str(tmp_path)],
                         capture_output=True, text=True, timeout=100)
    assert out.returncode == 0, out.stderr
    ln43 = round(math.log(4 / 3), 9)
    # Only "b" is left: one document of one token, as if "a" had never been indexed.
    assert out.stdout.strip() == f"[('b', {ln43})] [] {ln43}"
