"""Sharded collections on a local Ray cluster (127.0.0.1 only): routing, results equal to one
local collection, writes under tokens, actors killed mid-write and mid-query, and the
consistency modes."""

import os
import random
import string
import subprocess
import sys
import threading
import time
import uuid

import pytest

import nimb_native as nimb

ray = pytest.importorskip("ray")
import nimb_ray  # noqa: E402

DIM = 8
SEED = 20261214
SCHEMA = nimb.CollectionSchema(
    "sharded",
    fields=[nimb.FieldSchema("tag", nimb.DataType.STRING),
            nimb.FieldSchema("n", nimb.DataType.INT64)],
    vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, DIM,
                               index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP))],
)
LINEAR = nimb.HnswQueryParam(is_linear=True)


@pytest.fixture(scope="module")
def cluster():
    ray.init(_node_ip_address="127.0.0.1", include_dashboard=False, num_cpus=2,
             logging_level="ERROR", log_to_driver=False)
    yield
    ray.shutdown()


def make_docs(n, seed=SEED, prefix="d"):
    rng = random.Random(seed)
    return [nimb.Doc(f"{prefix}{i}", fields={"tag": f"t{rng.randrange(6)}", "n": i},
                     vectors={"v": [rng.uniform(-1, 1) for _ in range(DIM)]}) for i in range(n)]


def ranked(hits):
    return [(d.id, round(d.score, 5)) for d in hits]


# --- routing (no cluster) ---------------------------------------------------------------------

def spread(ids, shards):
    counts = [0] * shards
    for i in ids:
        counts[nimb_ray.shard_of(i, shards)] += 1
    return counts


@pytest.mark.parametrize("kind", ["uuid4", "sequential", "skewed alphabet"])
def test_routing_spreads_evenly(kind):
    rng = random.Random(SEED)
    n = 40_000
    if kind == "uuid4":
        ids = [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(n)]
    elif kind == "sequential":
        ids = [str(i) for i in range(n)]
    else:  # the letters whose codes share their low bits
        ids = ["".join(rng.choice("aeimquy") for _ in range(12)) for _ in range(n)]
    counts = spread(ids, 4)
    assert max(abs(c - n / 4) for c in counts) <= 0.05 * n / 4, (kind, counts, SEED)


def test_growing_by_one_shard_moves_about_one_share():
    ids = [f"doc-{i}" for i in range(20_000)]
    for n in (1, 3, 4, 7):
        moved = sum(nimb_ray.shard_of(i, n) != nimb_ray.shard_of(i, n + 1) for i in ids)
        assert abs(moved / len(ids) - 1 / (n + 1)) < 0.02, (n, moved)
        # Only to the new shard.
        assert all(nimb_ray.shard_of(i, n + 1) in (nimb_ray.shard_of(i, n), n) for i in ids[:2000])


def test_shard_of_checks_its_arguments():
    with pytest.raises(TypeError):
        nimb_ray.shard_of(5, 4)
    for bad in (0, -1, True, 2.0):
        with pytest.raises(ValueError):
            nimb_ray.shard_of("a", bad)


def test_importing_without_ray_says_how_to_install():
    code = ("import sys; sys.modules['ray'] = None\n"
            "try:\n    import nimb_ray\nexcept ImportError as e:\n    print(e)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "pip install 'nimb[ray]'" in out.stdout, out.stderr


# --- against one local collection -------------------------------------------------------------

@pytest.fixture(scope="module")
def pair(cluster, tmp_path_factory):
    root = tmp_path_factory.mktemp("pair")
    sc = nimb_ray.ShardedCollection.create(str(root / "sc"), SCHEMA, shards=3)
    local = nimb.create_and_open(str(root / "local"), SCHEMA)
    docs = make_docs(600)
    for part in (docs[:250], docs[250:]):
        assert sc.insert(part).ok() and local.insert(part).ok()
    patch = [nimb.Doc("d5", fields={"n": 5000}), nimb.Doc("d77", fields={"tag": "t9"})]
    assert sc.update(patch).ok() and local.update(patch).ok()
    again = make_docs(20, seed=SEED + 1)
    assert sc.upsert(again).ok() and local.upsert(again).ok()
    assert sc.delete(["d3", "d4", "nope"]).ok() and local.delete(["d3", "d4", "nope"]).ok()
    assert sc.delete_by_filter("n > 590") == 9
    local.delete_by_filter("n > 590")
    yield sc, local
    sc.close()


def test_reads_equal_one_collection(pair):
    sc, local = pair
    assert sc.count() == local.count() == 589
    ids = ["d0", "d5", "d77", "d3", "missing", "d100"]
    got, want = sc.fetch(ids), local.fetch(ids)
    assert list(got) == list(want)
    assert all(repr(got[i]) == repr(want[i]) for i in got)
    assert repr(sc.get("d5")) == repr(local.get("d5")) and sc.get("d3") is None
    assert sc.stats.doc_count == 589 and len(sc.stats.shards) == 3


@pytest.mark.parametrize("case", ["plain", "filter", "topk 1", "topk 700"])
def test_exact_queries_equal_one_collection(pair, case):
    sc, local = pair
    rng = random.Random(hash(case) % 1000 + SEED)
    for _ in range(5):
        v = [rng.uniform(-1, 1) for _ in range(DIM)]
        kwargs = {"topk": 10}
        if case == "filter":
            kwargs["filter"] = "tag = 't2' and n < 400"
        elif case == "topk 1":
            kwargs["topk"] = 1
        elif case == "topk 700":
            kwargs["topk"] = 700
        q = nimb.Query("v", vector=v, param=LINEAR)
        assert ranked(sc.query(q, **kwargs)) == ranked(local.query(q, **kwargs)), (case, v)


def test_l2_results_merge_smallest_first(cluster, tmp_path):
    schema = nimb.CollectionSchema("l2", vectors=[nimb.VectorSchema(
        "v", nimb.DataType.VECTOR_FP32, DIM,
        index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.L2))])
    sc = nimb_ray.ShardedCollection.create(str(tmp_path / "sc"), schema, shards=3)
    local = nimb.create_and_open(str(tmp_path / "local"), schema)
    docs = [nimb.Doc(d.id, vectors=d.vectors) for d in make_docs(200)]
    assert sc.insert(docs).ok() and local.insert(docs).ok()
    q = nimb.Query("v", vector=[0.2] * DIM, param=LINEAR)
    assert ranked(sc.query(q, topk=12)) == ranked(local.query(q, topk=12))
    sc.close()


@pytest.mark.parametrize("reranker", [None, nimb.RrfReRanker(rank_constant=20),
                                      nimb.WeightedReRanker([0.8, 0.2])],
                         ids=["sum", "rrf", "weighted"])
def test_fusion_and_group_by_equal_one_collection(pair, reranker):
    sc, local = pair
    rng = random.Random(SEED)
    qs = [nimb.Query("v", vector=[rng.uniform(-1, 1) for _ in range(DIM)], param=LINEAR)
          for _ in range(2)]
    assert ranked(sc.query(qs, topk=15, reranker=reranker)) == \
        ranked(local.query(qs, topk=15, reranker=reranker))
    for kwargs in ({"group_topk": 2}, {"group_topk": 3, "max_groups": 2},
                   {"group_topk": 1, "output_fields": ["n"]}):
        got = sc.GroupByQuery(qs[0], group_field="tag", **kwargs)
        want = local.GroupByQuery(qs[0], group_field="tag", **kwargs)
        assert [(k, ranked(v), [d.fields for d in v]) for k, v in got.items()] == \
               [(k, ranked(v), [d.fields for d in v]) for k, v in want.items()], kwargs


def test_batched_queries_and_index_routes(pair):
    sc, local = pair
    rng = random.Random(SEED + 2)
    calls = [dict(queries=nimb.Query("v", vector=[rng.uniform(-1, 1) for _ in range(DIM)],
                                     param=LINEAR), topk=5) for _ in range(6)]
    got = sc.query_batch(calls)
    assert [ranked(h) for h in got] == [ranked(local.query(**c)) for c in calls]


WORDS = ["amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heath", "inlet",
         "jetty", "knoll", "lagoon", "marsh", "north"]


@pytest.mark.parametrize("indexed", [True, False], ids=["bm25 index", "no index"])
def test_full_text_ranks_like_one_collection(cluster, tmp_path, indexed):
    """Each shard scores with the BM25 figures of all shards added up, so the merged ranking
    is one collection's (scores equal up to the rounding of the mean length)."""
    schema = nimb.CollectionSchema("text", fields=[nimb.FieldSchema(
        "body", nimb.DataType.STRING, index_param=nimb.FtsIndexParam() if indexed else None)])
    sc = nimb_ray.ShardedCollection.create(str(tmp_path / "sc"), schema, shards=3)
    local = nimb.create_and_open(str(tmp_path / "local"), schema)
    rng = random.Random(SEED)
    # Skewed word frequencies, and shards that hold them unevenly, so local figures would differ.
    docs = [nimb.Doc(f"t{i}", fields={"body": " ".join(
        rng.choices(WORDS, weights=range(len(WORDS), 0, -1), k=rng.randint(2, 30)))})
        for i in range(400)]
    assert sc.insert(docs).ok() and local.insert(docs).ok()
    if indexed:
        sc.create_index("body", nimb.FtsIndexParam())
        local.create_index("body", nimb.FtsIndexParam())
    for fts in (nimb.Fts(match_string="cedar"), nimb.Fts(match_string="north marsh amber"),
                nimb.Fts(query_string="+grove heath -amber"), nimb.Fts(query_string="lagoon inlet")):
        q = nimb.Query("body", fts=fts)
        if indexed:
            assert ranked(sc.query(q, topk=25)) == ranked(local.query(q, topk=25)), \
                fts.__getstate__()
        else:  # whole-number scores tie often: a local collection orders ties its own way
            got, want = sc.query(q, topk=400), local.query(q, topk=400)
            assert sorted((-s, i) for i, s in ranked(got)) == sorted((-s, i) for i, s in ranked(want))
    vq = [nimb.Query("body", fts=nimb.Fts(match_string="birch")),
          nimb.Query("body", fts=nimb.Fts(match_string="jetty"))]
    if indexed:  # (rank fusion follows the order of ties)
            assert ranked(sc.query(vq, topk=10, reranker=nimb.RrfReRanker())) == \
            ranked(local.query(vq, topk=10, reranker=nimb.RrfReRanker()))
    sc.close()


def test_array_writes_split_by_shard(cluster, tmp_path):
    np = pytest.importorskip("numpy")
    sc = nimb_ray.ShardedCollection.create(str(tmp_path / "sc"), SCHEMA, shards=3)
    local = nimb.create_and_open(str(tmp_path / "local"), SCHEMA)
    rng = np.random.default_rng(SEED)
    ids = [f"a{i}" for i in range(300)]
    vecs = rng.standard_normal((300, DIM), dtype=np.float32)
    fields = {"tag": [f"t{i % 4}" for i in range(300)], "n": np.arange(300, dtype=np.int64)}
    for _ in range(2):  # the retry of a batch under its token changes nothing
        assert sc.insert_arrays(ids, {"v": vecs}, fields, token="arr-1").ok()
    assert local.insert_arrays(ids, {"v": vecs}, fields).ok()
    assert sc.upsert_arrays(ids[:10], {"v": vecs[:10] * 2}, {"tag": ["x"] * 10, "n": np.zeros(10, np.int64)}).ok()
    assert local.upsert_arrays(ids[:10], {"v": vecs[:10] * 2}, {"tag": ["x"] * 10, "n": np.zeros(10, np.int64)}).ok()
    assert sc.count() == local.count() == 300
    q = nimb.Query("v", vector=[0.5] * DIM, param=LINEAR)
    assert ranked(sc.query(q, topk=20)) == ranked(local.query(q, topk=20))
    assert all(sc.token_applied("arr-1").values())
    sc.close()


def test_index_and_column_operations_reach_every_shard(cluster, tmp_path):
    sc = nimb_ray.ShardedCollection.create(str(tmp_path / "sc"), SCHEMA, shards=2)
    try:
        assert sc.insert(make_docs(200)).ok()
        sc.create_index("v", nimb.HnswIndexParam(metric_type=nimb.MetricType.IP, m=8),
                        nimb.IndexOption(concurrency=1))
        hits = sc.query(nimb.Query("v", vector=[0.1] * DIM, param=nimb.HnswQueryParam(ef=64)),
                        topk=5)
        assert len(hits) == 5
        sc.add_column(nimb.FieldSchema("extra", nimb.DataType.INT64, nullable=True), "7")
        sc.alter_column("extra", "more")
        assert sc.get("d1").field("more") == 7
        sc.drop_column("more")
        sc.optimize(nimb.OptimizeOption(compact_docs=True))
        sc.drop_index("v")
        sc.flush()
        assert sc.schema.field("more") is None and sc.count() == 200
    finally:
        sc.close()


def held_by_each_shard(sc):
    return [ray.get(a.call.remote("ids", [], {})) for a in sc._actors]


def test_reshard_moves_documents_and_resumes(cluster, tmp_path, monkeypatch):
    prefix = str(tmp_path / "sc")
    schema = nimb.CollectionSchema(
        "sharded", fields=[nimb.FieldSchema("tag", nimb.DataType.STRING,
                                            index_param=nimb.InvertIndexParam()),
                           nimb.FieldSchema("n", nimb.DataType.INT64)],
        vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, DIM,
                                   index_param=nimb.HnswIndexParam(metric_type=nimb.MetricType.IP, m=8))])
    sc = nimb_ray.ShardedCollection.create(prefix, schema, shards=2)
    local = nimb.create_and_open(str(tmp_path / "local"), schema)
    docs = make_docs(300)
    assert sc.insert(docs).ok() and local.insert(docs).ok()
    sc.create_index("v", nimb.HnswIndexParam(metric_type=nimb.MetricType.IP, m=8))
    q = nimb.Query("v", vector=[0.2] * DIM, param=LINEAR)
    want = ranked(local.query(q, topk=40, filter="tag = 't1'"))

    def check(shards):
        assert sc.shards == shards and sc.count() == 300
        for i, ids in enumerate(held_by_each_shard(sc)):
            assert ids and all(nimb_ray.shard_of(x, shards) == i for x in ids), (shards, i)
        assert ranked(sc.query(q, topk=40, filter="tag = 't1'")) == want
        assert sc.schema.vector("v").index_param.get("built")  # indexes built again
        assert len(sc.query(nimb.Query("v", vector=[0.2] * DIM,
                                       param=nimb.HnswQueryParam(ef=64)), topk=5)) == 5

    sc.reshard(3)
    check(3)
    assert sorted(os.listdir(prefix)) == ["nimb_shards.json", "shard-0", "shard-1", "shard-2"]
    sc.reshard(2)
    check(2)
    assert "shard-2" not in os.listdir(prefix)
    # A crash right after the copies: open() finishes the move.
    from nimb_ray import _sharded

    real, calls = _sharded._write_atomically, []

    def crash_on_second(path, text):
        calls.append(path)
        if len(calls) == 2:
            raise OSError("killed")
        real(path, text)

    monkeypatch.setattr(_sharded, "_write_atomically", crash_on_second)
    with pytest.raises(OSError, match="killed"):
        sc.reshard(4)
    monkeypatch.setattr(_sharded, "_write_atomically", real)
    sc = nimb_ray.ShardedCollection.open(prefix)
    check(4)
    sc.close()


# --- writes, failures, restarts ---------------------------------------------------------------

def test_create_and_open_refuse_what_they_must(cluster, tmp_path):
    prefix = str(tmp_path / "sc")
    sc = nimb_ray.ShardedCollection.create(prefix, SCHEMA, shards=2)
    sc.close()
    with pytest.raises(FileExistsError):
        nimb_ray.ShardedCollection.create(prefix, SCHEMA, shards=2)
    with pytest.raises(FileNotFoundError):
        nimb_ray.ShardedCollection.open(str(tmp_path / "none"))
    with pytest.raises(ValueError):
        nimb_ray.ShardedCollection.open(prefix, consistency="most")
    # A shard whose directory is gone is not silently started empty.
    os.rename(os.path.join(prefix, "shard-1"), os.path.join(prefix, "moved"))
    with pytest.raises(Exception, match="holds no collection"):
        nimb_ray.ShardedCollection.open(prefix, timeout=20)


def test_a_token_makes_a_retried_write_apply_once(cluster, tmp_path):
    sc = nimb_ray.ShardedCollection.create(str(tmp_path / "sc"), SCHEMA, shards=3)
    try:
        docs = make_docs(30)
        for _ in range(3):
            assert sc.insert(docs, token="batch-1").ok()
        assert sc.count() == 30
        applied = sc.token_applied("batch-1")
        assert sorted(applied) == [0, 1, 2] and all(applied.values())
        assert not any(sc.token_applied("batch-2").values())
    finally:
        sc.close()


@pytest.mark.timeout(400)
def test_killed_actors_lose_no_acknowledged_write(cluster, tmp_path):
    """Writes race ray.kill of a shard actor (Ray restarts it): every acknowledged batch is
    whole after the restart, and every batch whose outcome was unknown is whole or absent,
    as its token says, and applies once when retried."""
    prefix = str(tmp_path / "sc")
    sc = nimb_ray.ShardedCollection.create(prefix, SCHEMA, shards=2, durability_mode="interval",
                                           timeout=20)
    sc.write_retries = 0  # let the caller see unknown outcomes
    rng = random.Random(SEED)
    acked, unknown = [], []
    stop = threading.Event()

    def killer():
        # A few kills, each after the last restart had time to finish.
        for _ in range(5):
            if stop.wait(rng.uniform(0.3, 1.5)):
                return
            ray.kill(sc._actors[rng.randrange(2)], no_restart=False)

    t = threading.Thread(target=killer)
    t.start()
    batches = 0
    try:
        while t.is_alive() or batches < 20:
            b = batches
            batches += 1
            docs = make_docs(12, seed=SEED + b, prefix=f"b{b}-")
            try:
                assert sc.insert(docs, token=f"tok-{b}").ok()
                acked.append(b)
            except nimb_ray.ShardUnavailableError as e:
                assert e.token == f"tok-{b}"
                unknown.append(b)
            try:  # queries during the kills answer or say which shards were missing
                sc.query(nimb.Query("v", vector=[0.1] * DIM, param=LINEAR), topk=3)
            except nimb_ray.ShardUnavailableError:
                pass
    finally:
        stop.set()
        t.join()
    deadline = time.monotonic() + 60
    while True:
        try:
            sc.count()
            break
        except nimb_ray.ShardUnavailableError:
            assert time.monotonic() < deadline, "shards did not come back"
            time.sleep(0.5)
    ids = {d.id for b in range(batches) for d in make_docs(12, seed=SEED + b, prefix=f"b{b}-")}
    held = set(sc.fetch(sorted(ids)))
    for b in acked:
        assert {f"b{b}-{k}" for k in range(12)} <= held, (b, SEED)
    for b in unknown:
        batch = {f"b{b}-{k}" for k in range(12)}
        shards_of = {nimb_ray.shard_of(i, 2) for i in batch}
        applied = sc.token_applied(f"tok-{b}")
        for s in shards_of:  # each shard's part is whole or absent, as its token says
            part = {i for i in batch if nimb_ray.shard_of(i, 2) == s}
            assert (part <= held) == applied[s] and (part & held in (part, set())), (b, SEED)
        assert sc.insert(make_docs(12, seed=SEED + b, prefix=f"b{b}-"), token=f"tok-{b}").ok()
        assert batch <= set(sc.fetch(sorted(batch)))
    assert sc.count() == len(acked) * 12 + len(unknown) * 12
    sc.close()
    reopened = nimb_ray.ShardedCollection.open(prefix)
    assert reopened.count() == (len(acked) + len(unknown)) * 12
    reopened.close()


def test_consistency_modes_when_a_shard_is_down(cluster, tmp_path):
    sc = nimb_ray.ShardedCollection.create(str(tmp_path / "sc"), SCHEMA, shards=3, timeout=10)
    assert sc.insert(make_docs(90)).ok()
    ray.kill(sc._actors[1], no_restart=True)
    deadline = time.monotonic() + 60
    while True:  # the kill is asynchronous: wait until the actor is gone
        try:
            ray.get(sc._actors[1].ping.remote(), timeout=10)
        except Exception:
            break
        assert time.monotonic() < deadline, "the killed actor still answers"
        time.sleep(0.05)
    q = nimb.Query("v", vector=[0.3] * DIM, param=LINEAR)
    with pytest.raises(nimb_ray.ShardUnavailableError) as info:
        sc.query(q, topk=100)
    assert info.value.shards == [1]
    sc.consistency = "available"
    hits = sc.query(q, topk=100)
    assert isinstance(hits, nimb_ray.PartialResult) and hits.missing_shards == [1]
    assert {nimb_ray.shard_of(d.id, 3) for d in hits} == {0, 2} and len(hits) > 0
    with pytest.raises(nimb_ray.ShardUnavailableError):
        sc.count()  # a count of some shards would pass for the whole
    sc.close()
