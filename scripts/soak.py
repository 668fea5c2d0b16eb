"""Kill -9 soak: writer processes on one collection are SIGKILLed at random moments, and after
each kill the collection is reopened and compared with a model of every acknowledged call.

    .venv/bin/python scripts/soak.py --trials 1000 --seed 1

Each trial starts a writer process (this file with `child`) that opens the collection in a
random durability mode and runs a list of calls the parent generated from the model: inserts,
upserts, updates, deletes, deletes by filter, flushes, optimizes, index builds and drops
(HNSW, HNSW with RaBitQ, Vamana, IVF, flat, inverted, full-text) and column changes (add,
rename, drop). The writer
reports each call on a pipe after the call returned; the parent kills it with SIGKILL after a
random number of reports and a random delay (sometimes while it is still opening), reopens the
collection and requires its documents and schema to equal the model after every acknowledged
call, with the call in flight either wholly applied or not at all, and filters, full-text
and vector queries to agree with the model. A fresh collection starts every few trials.
"""

import argparse
import gc
import json
import math
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DIM = 8
WORDS = ["amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heath", "inlet",
         "jetty", "knoll", "lagoon"]
TAGS = ["t0", "t1", "t2", "t3", "t4"]
EXTRA = ("x1", "x2")  # the name of the added column before and after its rename
TRIALS_PER_COLLECTION = 10
TRIAL_TIMEOUT_S = 120.0


# ---------------------------------------------------------------------------------------
# Model: documents (id -> fields, vector) and the schema's columns with their index kinds.


def fresh_model():
    return {"docs": {}, "extra": None, "index": {"v": "flat", "tag": None, "body": None}}


def rand_vector(rng):
    # Multiples of 1/8 are exact in 32-bit floats, so stored vectors compare exactly.
    return [rng.randint(-16, 16) / 8 for _ in range(DIM)]


def rand_fields(rng, model):
    fields = {"n": rng.randrange(20), "tag": rng.choice(TAGS),
              "body": " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 5)))}
    if model["extra"] and rng.random() < 0.5:
        fields[model["extra"]] = rng.randrange(-5, 5)
    return fields


def apply_op(model, op):
    """The model after `op`; `model` itself is left unchanged."""
    m = {"docs": dict(model["docs"]), "extra": model["extra"], "index": dict(model["index"])}
    docs = m["docs"]
    kind = op["op"]
    if kind in ("insert", "upsert"):
        for d in op["docs"]:
            docs[d["id"]] = {"fields": d["fields"], "v": d["v"]}
    elif kind == "update":
        for d in op["docs"]:
            old = docs[d["id"]]
            docs[d["id"]] = {"fields": {**old["fields"], **d["fields"]}, "v": d.get("v", old["v"])}
    elif kind == "delete":
        for i in op["ids"]:
            docs.pop(i, None)
    elif kind == "delete_by_filter":
        for i in [i for i, d in docs.items() if d["fields"].get("n") == op["n"]]:
            del docs[i]
    elif kind == "create_index":
        m["index"][op["field"]] = op["kind"]
    elif kind == "drop_index":
        m["index"][op["field"]] = None
    elif kind == "add_column":
        m["extra"] = EXTRA[0]
        for i, d in docs.items():
            if EXTRA[0] not in d["fields"]:
                docs[i] = {"fields": {**d["fields"], EXTRA[0]: 7}, "v": d["v"]}
    elif kind == "rename_column":
        m["extra"] = EXTRA[1]
        for i, d in docs.items():
            if EXTRA[0] in d["fields"]:
                f = dict(d["fields"])
                f[EXTRA[1]] = f.pop(EXTRA[0])
                docs[i] = {"fields": f, "v": d["v"]}
    elif kind == "drop_column":
        name = m["extra"]
        m["extra"] = None
        for i, d in docs.items():
            if name in d["fields"]:
                docs[i] = {"fields": {k: v for k, v in d["fields"].items() if k != name},
                           "v": d["v"]}
    return m


def gen_op(rng, model, next_id):
    """One call that is valid on `model`; `next_id` is a one-element list, the id counter."""
    docs = model["docs"]
    live = sorted(docs)

    def new_ids(k):
        out = []
        for _ in range(k):
            out.append(f"d{next_id[0]}")
            next_id[0] += 1
        return out

    r = rng.random()
    if r < 0.30 or not live:
        # Sometimes an id that was deleted (or never written) comes back.
        dead = sorted(set(f"d{i}" for i in range(next_id[0])) - set(docs))
        ids = new_ids(rng.randint(1, 8))
        if dead and rng.random() < 0.2:
            ids.append(rng.choice(dead))
        return {"op": "insert", "docs": [{"id": i, "fields": rand_fields(rng, model),
                                          "v": rand_vector(rng)} for i in ids]}
    if r < 0.45:
        ids = rng.sample(live, min(len(live), rng.randint(1, 4))) + new_ids(rng.randint(0, 2))
        return {"op": "upsert", "docs": [{"id": i, "fields": rand_fields(rng, model),
                                          "v": rand_vector(rng)} for i in ids]}
    if r < 0.55:
        out = []
        for i in rng.sample(live, min(len(live), rng.randint(1, 4))):
            d = {"id": i, "fields": {"n": rng.randrange(20)}}
            if rng.random() < 0.5:
                d["fields"]["body"] = rng.choice(WORDS)
            if rng.random() < 0.5:
                d["v"] = rand_vector(rng)
            out.append(d)
        return {"op": "update", "docs": out}
    if r < 0.67:
        ids = rng.sample(live, min(len(live), rng.randint(1, 6)))
        if rng.random() < 0.3:
            ids.append("never-written")
        return {"op": "delete", "ids": ids}
    if r < 0.70:
        return {"op": "delete_by_filter", "n": rng.randrange(20)}
    if r < 0.76:
        return {"op": "flush"}
    if r < 0.78:
        return {"op": "optimize", "sort_by_id": rng.random() < 0.5}
    if r < 0.90:
        field = rng.choice(["v", "v", "tag", "body"])
        if rng.random() < 0.25:
            return {"op": "drop_index", "field": field}
        if field == "v":
            kinds = ["hnsw", "flat", "vamana", "hnsw_rabitq"] + (["ivf"] if len(live) >= 8 else [])
            return {"op": "create_index", "field": "v", "kind": rng.choice(kinds)}
        return {"op": "create_index", "field": field,
                "kind": "invert" if field == "tag" else "fts"}
    if model["extra"] is None:
        return {"op": "add_column"}
    if model["extra"] == EXTRA[0] and rng.random() < 0.6:
        return {"op": "rename_column"}
    return {"op": "drop_column"}


# ---------------------------------------------------------------------------------------
# The writer process.


def make_schema(nimb):
    return nimb.CollectionSchema(
        "soak",
        fields=[nimb.FieldSchema("n", nimb.DataType.INT64),
                nimb.FieldSchema("tag", nimb.DataType.STRING),
                nimb.FieldSchema("body", nimb.DataType.STRING)],
        vectors=[nimb.VectorSchema(
            "v", nimb.DataType.VECTOR_FP32, DIM,
            index_param=nimb.FlatIndexParam(metric_type=nimb.MetricType.IP))],
    )


def index_param(nimb, kind):
    ip = nimb.MetricType.IP
    return {"hnsw": lambda: nimb.HnswIndexParam(metric_type=ip, m=8, ef_construction=40),
            "vamana": lambda: nimb.VamanaIndexParam(metric_type=ip, max_degree=8,
                                                    search_list_size=20),
            "hnsw_rabitq": lambda: nimb.HnswRabitqIndexParam(metric_type=ip, m=8,
                                                             ef_construction=40),
            "ivf": lambda: nimb.IVFIndexParam(metric_type=ip, n_list=4, n_iters=5),
            "flat": lambda: nimb.FlatIndexParam(metric_type=ip),
            "invert": lambda: nimb.InvertIndexParam(),
            "fts": lambda: nimb.FtsIndexParam()}[kind]()


def run_op(nimb, c, op):
    """Runs one call; returns None on success, else the error text."""
    kind = op["op"]
    if kind in ("insert", "upsert", "update"):
        docs = [nimb.Doc(d["id"], fields=d["fields"],
                         vectors={"v": d["v"]} if "v" in d else None) for d in op["docs"]]
        status = getattr(c, kind)(docs)
        return None if status.ok() else status.message
    if kind == "delete":
        status = c.delete(op["ids"])
        return None if status.ok() else status.message
    if kind == "delete_by_filter":
        c.delete_by_filter(f"n = {op['n']}")
    elif kind == "flush":
        c.flush()
    elif kind == "optimize":
        c.optimize(nimb.OptimizeOption(compact_docs=True, sort_by_id=op["sort_by_id"]))
    elif kind == "create_index":
        c.create_index(op["field"], index_param(nimb, op["kind"]))
    elif kind == "drop_index":
        c.drop_index(op["field"])
    elif kind == "add_column":
        c.add_column(nimb.FieldSchema(EXTRA[0], nimb.DataType.INT64, nullable=True), "7")
    elif kind == "rename_column":
        c.alter_column(EXTRA[0], EXTRA[1])
    elif kind == "drop_column":
        c.drop_column(EXTRA[1] if c.schema.field(EXTRA[1]) else EXTRA[0])
    return None


def child_main(path, plan_file):
    with open(plan_file) as f:
        plan = json.load(f)

    def say(text):
        os.write(1, (text + "\n").encode())

    import nimb_native as nimb

    c = nimb.create_and_open(path, make_schema(nimb),
                             option=nimb.CollectionOption(segment_num=plan["segment_num"]),
                             **plan["durability"])
    say("R")
    for i, op in enumerate(plan["ops"]):
        try:
            err = run_op(nimb, c, op)
        except Exception as e:  # reported to the parent, which counts it as a failure
            err = f"{type(e).__name__}: {e}"
        if err is not None:
            say(f"F {i} {err}".replace("\n", " "))
            break
        say(f"A {i}")
    say("D")
    while True:  # the parent kills every writer
        time.sleep(60)


# ---------------------------------------------------------------------------------------
# Reading a collection back and comparing it with the model.


def index_kind(nimb, param):
    if not param or "type" not in param:
        return None
    names = {nimb.IndexType.HNSW: "hnsw", nimb.IndexType.IVF: "ivf", nimb.IndexType.FLAT: "flat",
             nimb.IndexType.VAMANA: "vamana", nimb.IndexType.HNSW_RABITQ: "hnsw_rabitq",
             nimb.IndexType.INVERT: "invert", nimb.IndexType.FTS: "fts"}
    return names.get(param["type"], f"type{param['type']}")


def expected_schema(model):
    cols = {"n": None, "tag": model["index"]["tag"], "body": model["index"]["body"],
            "v": model["index"]["v"]}
    if model["extra"]:
        cols[model["extra"]] = None
    return cols


def read_state(nimb, c, universe):
    schema = c.schema
    cols = {f.name: index_kind(nimb, f.index_param) for f in schema.fields}
    cols.update({v.name: index_kind(nimb, v.index_param) for v in schema.vectors})
    found = c.fetch(sorted(universe))
    docs = {i: {"fields": d.fields, "v": d.vector("v")} for i, d in found.items()}
    return {"cols": cols, "docs": docs, "count": c.count()}


def state_diff(actual, model):
    """A short description of how `actual` differs from `model`, or None when equal."""
    want_cols = expected_schema(model)
    if actual["cols"] != want_cols:
        return f"columns {actual['cols']} != {want_cols}"
    got, want = actual["docs"], model["docs"]
    missing = sorted(set(want) - set(got))
    extra = sorted(set(got) - set(want))
    if missing or extra:
        return f"missing {missing[:5]} unexpected {extra[:5]}"
    if actual["count"] != len(model["docs"]):
        return f"count {actual['count']} != {len(model['docs'])} with the same ids (a repeated id)"
    for i in sorted(want):
        if got[i] != want[i]:
            return f"document {i}: {got[i]} != {want[i]}"
    return None


def check_queries(nimb, c, model, rng):
    """Filters, full-text and vector queries against the model; returns a list of problems."""
    docs = model["docs"]
    n = max(1, len(docs))
    problems = []
    q = rand_vector(rng)
    # radius 0 would drop negative inner products: keep every document.
    linear = nimb.HnswQueryParam(is_linear=True, radius=-1e30)

    def dot(v):
        return sum(a * b for a, b in zip(q, v))

    got = c.query(nimb.Query("v", vector=q, param=linear), topk=n)
    if {d.id for d in got} != set(docs):
        problems.append("linear scan does not return every document")
    for d in got:
        if d.id in docs and not math.isclose(d.score, dot(docs[d.id]["v"]), abs_tol=1e-4):
            problems.append(f"linear score of {d.id}: {d.score} != {dot(docs[d.id]['v'])}")
            break

    tag = rng.choice(TAGS)
    want = {i for i, d in docs.items() if d["fields"].get("tag") == tag}
    for how, kwargs in (("filter text", {"filter": f"tag = '{tag}'"}), ("equality map", {})):
        query = nimb.Query("v", vector=q, param=linear,
                           filter={"tag": tag} if not kwargs else None)
        ids = {d.id for d in c.query(query, topk=n, **kwargs)}
        if ids != want:
            problems.append(f"{how} tag = {tag}: {sorted(ids ^ want)[:5]} differ")

    if model["index"]["body"] == "fts":
        word = rng.choice(WORDS)
        want = {i for i, d in docs.items() if word in d["fields"].get("body", "").split()}
        got = c.query(nimb.Query("body", fts=nimb.Fts(match_string=word)), topk=n)
        ids = {d.id for d in got}
        if ids != want:
            problems.append(f"full text {word}: {sorted(ids ^ want)[:5]} differ")

    kind = model["index"]["v"]
    params = {"hnsw": lambda: nimb.HnswQueryParam(ef=64),
              "vamana": lambda: nimb.VamanaQueryParam(ef_search=64),
              "hnsw_rabitq": lambda: nimb.HnswRabitqQueryParam(ef=64),
              "ivf": lambda: nimb.IVFQueryParam(nprobe=4)}
    if kind in params:
        param = params[kind]()
        for d in c.query(nimb.Query("v", vector=q, param=param), topk=10):
            if d.id not in docs:
                problems.append(f"{kind} query returns deleted {d.id}")
            elif not math.isclose(d.score, dot(docs[d.id]["v"]), abs_tol=1e-4):
                problems.append(f"{kind} score of {d.id}: {d.score} != {dot(docs[d.id]['v'])}")
    return problems


# ---------------------------------------------------------------------------------------
# The parent.


class Pipe:
    """Lines from a child's stdout, read with a deadline."""

    def __init__(self, fd):
        self.fd, self.buf, self.eof = fd, b"", False

    def line(self, deadline):
        while b"\n" not in self.buf:
            if self.eof:
                return None
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise TimeoutError
            chunk = os.read(self.fd, 65536)
            if not chunk:
                self.eof = True
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()


def durability(rng):
    mode = rng.choice(["always", "interval", "manual"])
    out = {"durability_mode": mode, "checkpoint_interval": rng.choice([0, 1, 3, 10, 100])}
    if rng.random() < 0.3:
        out["max_wal_ops"] = rng.choice([1, 2, 5])
    if rng.random() < 0.2:
        out["max_wal_bytes"] = rng.choice([1, 2000, 20000])
    return out


def run(trials, seed, workdir, log=print):
    """Runs the soak; returns the summary dict. Failures are listed under "failures"."""
    import nimb_native as nimb

    rng = random.Random(seed)
    summary = {"seed": seed, "trials": 0, "acked_ops": 0, "acked_writes": 0,
               "docs_checked": 0, "lost": 0, "in_flight_applied": 0, "by_call": {},
               "failures": []}
    script = os.path.abspath(__file__)
    path = os.path.join(workdir, "col")
    plan_file = os.path.join(workdir, "plan.json")
    model, universe, next_id, created = None, set(), [0], False

    def fail(trial, text):
        summary["failures"].append(f"trial {trial}: {text}")
        log(f"FAIL seed {seed} trial {trial}: {text}")

    for trial in range(trials):
        if trial % TRIALS_PER_COLLECTION == 0:
            if os.path.exists(path):
                shutil.rmtree(path)
            model, universe, next_id, created = fresh_model(), set(), [0], False
        ops, states = [], [model]
        for _ in range(rng.randint(5, 40)):
            ops.append(gen_op(rng, states[-1], next_id))
            states.append(apply_op(states[-1], ops[-1]))
        for op in ops:
            universe.update(d["id"] for d in op.get("docs", ()))
        plan = {"ops": ops, "segment_num": rng.choice([0, 0, 2, 3]),
                "durability": durability(rng)}
        with open(plan_file, "w") as f:
            json.dump(plan, f)
        # Where to kill: -1 while opening, else after that many acknowledgements.
        kill_after = rng.choice([-1] + list(range(len(ops) + 1)))
        delay = rng.uniform(0, 0.3) if kill_after < 0 else rng.choice([0, rng.uniform(0, 0.05)])

        child = subprocess.Popen([sys.executable, script, "child", path, plan_file],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        pipe, ready, acked = Pipe(child.stdout.fileno()), False, 0
        deadline = time.monotonic() + TRIAL_TIMEOUT_S
        try:
            if kill_after >= 0:
                while True:
                    line = pipe.line(deadline)
                    if line is None or line == "D":
                        break
                    if line == "R":
                        ready = True
                    elif line.startswith("A "):
                        acked = int(line.split()[1]) + 1
                    elif line.startswith("F "):
                        fail(trial, f"call {ops[int(line.split()[1])]['op']} failed: {line}")
                        break
                    if ready and acked >= kill_after:
                        break
            time.sleep(delay)
        except TimeoutError:
            fail(trial, f"writer made no progress in {TRIAL_TIMEOUT_S} s (hang)")
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        stderr = child.stderr.read().decode(errors="replace")
        # Acknowledgements written before the kill that were not read yet.
        while (line := pipe.line(time.monotonic() + 10)) is not None:
            if line == "R":
                ready = True
            elif line.startswith("A "):
                acked = int(line.split()[1]) + 1
            elif line.startswith("F "):
                fail(trial, f"call failed: {line}")
        child.stdout.close()
        child.stderr.close()
        if child.returncode != -signal.SIGKILL:
            fail(trial, f"writer exited with {child.returncode} before the kill: {stderr[-500:]}")
        created = created or ready

        summary["trials"] += 1
        summary["acked_ops"] += acked
        for op in ops[:acked]:
            summary["by_call"][op["op"]] = summary["by_call"].get(op["op"], 0) + 1
        summary["acked_writes"] += sum(1 for op in ops[:acked] if op["op"] in
                                       ("insert", "upsert", "update", "delete", "delete_by_filter"))
        try:
            if created:
                c = nimb.open(path, option=nimb.CollectionOption(read_only=rng.random() < 0.5))
            else:
                # Killed before its first open returned: any partial directory must open as
                # the empty collection.
                c = nimb.create_and_open(path, make_schema(nimb))
                created = True
        except Exception as e:
            fail(trial, f"collection does not open: {type(e).__name__}: {e}")
            shutil.rmtree(path, ignore_errors=True)
            model, universe, next_id, created = fresh_model(), set(), [0], False
            continue
        try:
            actual = read_state(nimb, c, universe)
            candidates = [(acked, states[acked])]
            if acked < len(ops):
                candidates.append((acked + 1, states[acked + 1]))
            match = next((k for k, s in candidates if state_diff(actual, s) is None), None)
            if match is None:
                older = next((k for k in range(acked - 1, -1, -1)
                              if state_diff(actual, states[k]) is None), None)
                if older is not None:
                    summary["lost"] += acked - older
                    fail(trial, f"lost {acked - older} acknowledged calls: {ops[older:acked]}")
                else:
                    text = (f"state after {acked} acknowledged calls: "
                            f"{state_diff(actual, states[acked])}")
                    if acked < len(ops):
                        text += (f"; with the call in flight ({ops[acked]['op']}): "
                                 f"{state_diff(actual, states[acked + 1])}")
                    fail(trial, text)
                model = None
            else:
                model = states[match]
                summary["in_flight_applied"] += match - acked
                summary["docs_checked"] += len(model["docs"])
                for problem in check_queries(nimb, c, model, rng):
                    fail(trial, problem)
        except Exception as e:
            fail(trial, f"reading back failed: {type(e).__name__}: {e}")
            model = None
        del c
        gc.collect()
        if model is None:  # start over on a fresh collection after a failure
            shutil.rmtree(path, ignore_errors=True)
            model, universe, next_id, created = fresh_model(), set(), [0], False
    return summary


def summary_line(s):
    return (f"soak seed={s['seed']} trials={s['trials']} acknowledged_calls={s['acked_ops']} "
            f"acknowledged_writes={s['acked_writes']} docs_checked={s['docs_checked']} "
            f"in_flight_applied={s['in_flight_applied']} lost={s['lost']} "
            f"failures={len(s['failures'])}")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "child":
        child_main(sys.argv[2], sys.argv[3])
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--trials", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=None, help="random when absent; always printed")
    ap.add_argument("--workdir", default=None, help="a temporary directory when absent")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 31)
    print(f"soak seed={seed} trials={args.trials}", flush=True)
    workdir = args.workdir or tempfile.mkdtemp(prefix="nimb-soak-")
    try:
        s = run(args.trials, seed, workdir, log=lambda t: print(t, flush=True))
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    print("acknowledged calls by kind:", json.dumps(s["by_call"], sort_keys=True))
    print(summary_line(s), flush=True)
    sys.exit(1 if s["failures"] or s["lost"] else 0)


if __name__ == "__main__":
    main()
