"""Thread stress: writers, readers, flushes, index builds and queries on shared handles of one
collection for a fixed number of calls, then the whole collection checked against a model."""

import gc
import math
import random
import sys
import threading

import pytest

import nimb_native as nimb

SEED = 20261213
WRITERS, WRITES = 4, 600
READERS, READS = 3, 600
MAINTENANCE_CALLS = 80
DIM = 4


def schema():
    return nimb.CollectionSchema(
        "stress",
        fields=[nimb.FieldSchema("owner", nimb.DataType.STRING),
                nimb.FieldSchema("n", nimb.DataType.INT64)],
        vectors=[nimb.VectorSchema(
            "v", nimb.DataType.VECTOR_FP32, DIM,
            index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP))],
    )


def content(rng, owner):
    # Multiples of 1/4 are exact in 32-bit floats, so stored vectors compare exactly.
    return {"fields": {"owner": owner, "n": rng.randrange(10)},
            "v": [rng.randint(-8, 8) / 4 for _ in range(DIM)]}


def as_doc(i, c):
    return nimb.Doc(i, fields=c["fields"], vectors={"v": c["v"]})


def stored(d):
    return {"fields": d.fields, "v": d.vector("v")}


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


@pytest.mark.timeout(300)
# Queries that run before the maintenance thread's first graph build scan a window only.
@pytest.mark.filterwarnings("ignore:column 'v' has no built HNSW index")
def test_threads_on_shared_handles_lose_no_write(tmp_path):
    path = str(tmp_path / "col")
    first = nimb.create_and_open(path, schema(), durability_mode="interval", checkpoint_interval=9)
    first.create_index("owner", nimb.InvertIndexParam())
    # Handles on one path share the engine; each has its own durability counters.
    handles = [first, nimb.open(path, durability_mode="manual", max_wal_ops=7),
               nimb.open(path, durability_mode="always", checkpoint_interval=25)]
    models = [{} for _ in range(WRITERS)]
    errors = []
    # radius 0 would drop negative inner products: keep every document.
    linear = nimb.HnswQueryParam(is_linear=True, radius=-1e30)

    def guarded(fn):
        def run(*args):
            try:
                fn(*args)
            except Exception as e:  # reported by the main thread
                errors.append(f"{fn.__name__}{args}: {type(e).__name__}: {e}")
        return run

    @guarded
    def writer(w):
        rng = random.Random(SEED * 10 + w)
        model, owner, h = models[w], f"w{w}", handles[w % len(handles)]
        next_id = 0
        for _ in range(WRITES):
            live = sorted(model)
            r = rng.random()
            if r < 0.4 or not live:
                batch = {}
                for _ in range(rng.randint(1, 4)):
                    batch[f"{owner}-{next_id}"] = content(rng, owner)
                    next_id += 1
                status = h.insert([as_doc(i, c) for i, c in batch.items()])
            elif r < 0.65:
                batch = {i: content(rng, owner) for i in rng.sample(live, min(3, len(live)))}
                status = h.upsert([as_doc(i, c) for i, c in batch.items()])
            elif r < 0.75:
                i = rng.choice(live)
                n = rng.randrange(10)
                batch = {i: {"fields": {**model[i]["fields"], "n": n}, "v": model[i]["v"]}}
                status = h.update([nimb.Doc(i, fields={"n": n})])
            elif r < 0.9:
                gone = rng.sample(live, min(2, len(live)))
                batch = {i: None for i in gone}
                status = h.delete(gone)
            else:
                n = rng.randrange(10)
                batch = {i: None for i, c in model.items() if c["fields"]["n"] == n}
                # Each writer owns its ids, so a filter on its owner touches no other's.
                h.delete_by_filter(f"owner = '{owner}' and n = {n}")
                status = nimb.Status()
            assert status.ok(), status.message
            for i, c in batch.items():
                if c is None:
                    model.pop(i, None)
                else:
                    model[i] = c
            # Read-your-writes through another handle on the same engine.
            other = handles[(w + 1) % len(handles)]
            found = other.fetch(list(batch))
            assert {i: stored(d) for i, d in found.items()} == {
                i: c for i, c in batch.items() if c is not None}, f"writer {w}"

    @guarded
    def reader(r):
        rng = random.Random(SEED * 100 + r)
        h = handles[r % len(handles)]
        for _ in range(READS):
            owner = f"w{rng.randrange(WRITERS)}"
            q = [rng.randint(-4, 4) / 2 for _ in range(DIM)]
            kind = rng.random()
            if kind < 0.4:
                got = h.query(nimb.Query("v", vector=q, param=linear), topk=20,
                              filter=f"owner = '{owner}'", include_vector=True)
            elif kind < 0.7:
                got = h.query(nimb.Query("v", vector=q, param=linear, filter={"owner": owner}),
                              topk=20, include_vector=True)
            else:
                got = h.query(nimb.Query("v", vector=q, param=nimb.HnswQueryParam(ef=32)),
                              topk=10, include_vector=True)
                owner = None
            scores = [d.score for d in got]
            assert scores == sorted(scores, reverse=True)
            for d in got:
                assert owner is None or d.field("owner") == owner
                assert d.id.startswith(d.field("owner") + "-")
                assert math.isclose(d.score, dot(q, d.vector("v")), abs_tol=1e-4)
            ids = [f"{owner or 'w0'}-{rng.randrange(200)}" for _ in range(5)]
            for i, d in h.fetch(ids).items():
                assert d.id == i and i.startswith(d.field("owner") + "-")
            assert 0 <= h.count() <= WRITERS * WRITES * 4

    @guarded
    def maintenance():
        rng = random.Random(SEED)
        for k in range(MAINTENANCE_CALLS):
            h = handles[k % len(handles)]
            step = rng.choice(["flush", "flush", "stats", "hnsw", "invert", "optimize"])
            if step == "flush":
                h.flush()
            elif step == "stats":
                assert h.collect_stats().doc_count >= 0
            elif step == "hnsw":
                h.create_index("v", nimb.HnswIndexParam(metric_type=nimb.MetricType.IP, m=8,
                                                        ef_construction=32))
            elif step == "invert":
                h.create_index("owner", nimb.InvertIndexParam())
            else:
                h.optimize(nimb.OptimizeOption(sort_by_id=rng.random() < 0.5))

    threads = ([threading.Thread(target=writer, args=(w,)) for w in range(WRITERS)]
               + [threading.Thread(target=reader, args=(r,)) for r in range(READERS)]
               + [threading.Thread(target=maintenance)])
    # Switch threads often, so Python-side steps of the calls interleave too.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=240)
    finally:
        sys.setswitchinterval(interval)
    assert not any(t.is_alive() for t in threads), "deadlock: threads still running"
    assert errors == [], f"seed {SEED}: {errors[:3]}"

    expected = {i: c for m in models for i, c in m.items()}
    every_id = [f"w{w}-{k}" for w in range(WRITERS) for k in range(WRITES * 4)]

    def check(h):
        assert h.count() == len(expected)
        assert {i: stored(d) for i, d in h.fetch(every_id).items()} == expected
        for w in range(WRITERS):
            got = h.query(nimb.Query("v", vector=[1.0] * DIM, param=linear),
                          topk=WRITES * 4, filter=f"owner = 'w{w}'")
            assert {d.id for d in got} == set(models[w])

    check(first)
    del first, handles
    gc.collect()
    check(nimb.open(path, reload=True))
