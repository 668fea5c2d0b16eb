"""Full-text search on 100,000 short generated English-like documents: building a durable
index from stored rows, and top-10 latency of rare, common, OR and AND queries, nimb beside
SQLite FTS5 (bm25()) and LanceDB's native full-text index, one thread each. nimb's top 10s
are checked against a pure-Python BM25 over the same tokens."""

import math
import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

from suite.context import failure, main  # noqa: E402
from suite.report import Table  # noqa: E402
from suite.timing import Summary  # noqa: E402

SEED = 20261213
VOCAB = 20_000
WORDS_PER_DOC = (5, 15)  # inclusive
BATCH = 5_000
K = 10
KINDS = ("rare", "common", "OR", "AND")


# --- data ------------------------------------------------------------------------------------

def vocabulary(rng):
    """VOCAB distinct lowercase words built from syllables, most frequent first."""
    syllables = [c + v for c in "bcdfghjklmnprstvz" for v in "aeiou"]
    words, seen = [], set()
    while len(words) < VOCAB:
        w = "".join(syllables[i] for i in rng.integers(0, len(syllables), rng.integers(1, 4)))
        if w not in seen:
            seen.add(w)
            words.append(w)
    return words


def documents(n):
    """n seeded texts: 5..15 words each, drawn with probability ~ 1 / rank."""
    rng = np.random.default_rng([SEED, n])
    words = vocabulary(rng)
    cdf = np.cumsum(1.0 / np.arange(1, VOCAB + 1))
    cdf /= cdf[-1]
    lengths = rng.integers(WORDS_PER_DOC[0], WORDS_PER_DOC[1] + 1, n)
    picks = np.searchsorted(cdf, rng.random(int(lengths.sum())), side="right")
    texts, at = [], 0
    for length in lengths:
        texts.append(" ".join(words[i] for i in picks[at:at + length]))
        at += length
    return texts


def queries(texts, count):
    """count queries of each kind, as lists of words: a rare word (in 2..20 documents), one of
    the 20 most common words, and two mid-frequency words for OR and AND."""
    df = {}
    for t in texts:
        for w in set(t.split()):
            df[w] = df.get(w, 0) + 1
    by_df = sorted(df, key=lambda w: (-df[w], w))
    rare = [w for w in by_df if 2 <= df[w] <= 20]
    mid = by_df[20:400]
    rng = np.random.default_rng([SEED, 1])
    pick = lambda pool, k: [pool[i] for i in rng.integers(0, len(pool), k)]  # noqa: E731
    return {"rare": [[w] for w in pick(rare, count)],
            "common": [[w] for w in pick(by_df[:20], count)],
            "OR": [pick(mid, 2) for _ in range(count)],
            "AND": [pick(by_df[:60], 2) for _ in range(count)]}


# --- reference BM25 --------------------------------------------------------------------------

class Reference:
    """BM25 (k1 1.2, b 0.75) over whitespace tokens, with the index's single-precision mean."""

    def __init__(self, texts):
        self.lens = [len(t.split()) for t in texts]
        self.n = len(texts)
        self.avgdl = max(float(np.float32(sum(self.lens) / self.n)), 1.0)
        self.postings = {}
        for i, t in enumerate(texts):
            counts = {}
            for w in t.split():
                counts[w] = counts.get(w, 0) + 1
            for w, c in counts.items():
                self.postings.setdefault(w, []).append((i, c))

    def top(self, terms, require_all, k=K):
        scores, hits = {}, {}
        for term in terms:
            plist = self.postings.get(term, [])
            idf = math.log((self.n - len(plist) + 0.5) / (len(plist) + 0.5) + 1)
            for i, tf in plist:
                dl = self.lens[i]
                scores[i] = scores.get(i, 0.0) + idf * tf * 2.2 / (
                    tf + 1.2 * (0.25 + 0.75 * dl / self.avgdl))
                hits[i] = hits.get(i, 0) + 1
        ranked = [(s, str(i)) for i, s in scores.items()
                  if s > 0 and (not require_all or hits[i] == len(terms))]
        ranked.sort(key=lambda x: (-x[0], x[1]))
        return ranked[:k]


def agrees(got, want):
    """Same scores rank by rank, and the same ids wherever the score is not tied."""
    if len(got) != len(want):
        return False
    if any(not math.isclose(g[0], w[0], rel_tol=1e-9, abs_tol=1e-12) for g, w in zip(got, want)):
        return False
    cut = want[-1][0] if want else 0.0
    above = lambda xs: {i for s, i in xs if s > cut * (1 + 1e-9)}  # noqa: E731
    return above(got) == above(want)


# --- sides -----------------------------------------------------------------------------------

def nimb_side(path, texts):
    import nimb_native as nimb

    schema = nimb.CollectionSchema("fts", fields=[nimb.FieldSchema("t", nimb.DataType.STRING)],
                                   vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 1)])
    col = nimb.create_and_open(path, schema, durability_mode="interval")
    for s in range(0, len(texts), BATCH):
        status = col.insert([nimb.Doc(str(i), fields={"t": texts[i]}, vectors={"v": [0.0]})
                             for i in range(s, min(len(texts), s + BATCH))])
        if not status.ok():
            raise RuntimeError(status.message)
    col.flush()
    t0 = time.perf_counter()
    col.create_index("t", nimb.FtsIndexParam())  # builds, then checkpoints
    build = time.perf_counter() - t0
    and_param = nimb.FtsQueryParam(default_operator="AND")

    def search(terms, require_all):
        q = nimb.Query("t", fts=nimb.Fts(match_string=" ".join(terms)),
                       param=and_param if require_all else None)
        return [(d.score, d.id) for d in col.query(q, topk=K, output_fields=[])]

    return build, search


def sqlite_side(path, texts):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE docs(id INTEGER PRIMARY KEY, t TEXT)")
    db.executemany("INSERT INTO docs VALUES (?, ?)", enumerate(texts))
    db.commit()
    t0 = time.perf_counter()
    db.execute("CREATE VIRTUAL TABLE f USING fts5(t, content='docs', content_rowid='id')")
    db.execute("INSERT INTO f(f) VALUES('rebuild')")
    db.commit()
    build = time.perf_counter() - t0

    def search(terms, require_all):
        match = (" AND " if require_all else " OR ").join(terms)
        return db.execute("SELECT rowid, bm25(f) FROM f WHERE f MATCH ? ORDER BY bm25(f) LIMIT ?",
                          (match, K)).fetchall()

    return build, search


def lancedb_side(path, texts):
    import warnings

    import lancedb
    import pyarrow as pa
    from lancedb.query import FullTextOperator, MatchQuery

    db = lancedb.connect(path)
    table = db.create_table("docs", pa.table({"id": pa.array([str(i) for i in range(len(texts))]),
                                              "t": pa.array(texts)}))
    t0 = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # Plain lowercased words, as the other sides index them.
        table.create_fts_index("t", use_tantivy=False, stem=False, remove_stop_words=False,
                               ascii_folding=False)
    build = time.perf_counter() - t0

    def search(terms, require_all):
        op = FullTextOperator.AND if require_all else FullTextOperator.OR
        q = MatchQuery(" ".join(terms), "t", operator=op)
        return table.search(q, query_type="fts").select(["id", "_score"]).limit(K).to_list()

    return build, search


def p95(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]


def run(ctx):
    n = ctx.rows(100_000)
    table = Table(f"Full-text search ({n:,} short documents, top-{K})", ["side", "operation"],
                  [("median", "ms", False), ("p95", "ms", False), ("top 10 = BM25", "", True)],
                  headline="median")
    texts = documents(n)
    qs = queries(texts, 20 if ctx.smoke else 200)
    reference = Reference(texts)
    sides = {"nimb": nimb_side, "sqlite-fts5": sqlite_side, "lancedb": lancedb_side}
    for side, make in sides.items():
        if ctx.smoke and side != "nimb":
            continue
        try:
            build, search = make(ctx.fresh_dir("fts", side), texts)
            table.add((side, "build index"), {"median": Summary.of([build])})
            for kind in KINDS:
                require_all = kind == "AND"
                times, agree = [], 0
                for terms in qs[kind]:
                    t0 = time.perf_counter()
                    hits = search(terms, require_all)
                    times.append(time.perf_counter() - t0)
                    if side == "nimb":
                        agree += agrees(hits, reference.top(terms, require_all))
                row = {"median": Summary.of(times), "p95": Summary.of([p95(times)])}
                if side == "nimb":
                    row["top 10 = BM25"] = f"{agree}/{len(qs[kind])}"
                table.add((side, f"{kind} query"), row)
        except Exception as e:
            table.add((side, "build index"), {"median": failure(e)})
    table.notes.append(
        "Documents: 5-15 words drawn ~ 1/rank from 20,000 generated words. Build: from rows "
        "already stored to a durable index (nimb: create_index with its checkpoint; SQLite: an "
        "external-content FTS5 table rebuilt and committed in WAL mode; LanceDB: its native "
        "full-text index without stemming or stop words). Queries: rare = one "
        "word in 2-20 documents, common = one of the 20 most frequent, OR and AND = two words. "
        "Top 10 = BM25: nimb's ranking equals a pure-Python BM25 (the peers weigh differently, "
        "so they are not compared).")
    return table


if __name__ == "__main__":
    main(run)
