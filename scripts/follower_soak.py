"""Follower soak: a writer process and two follower processes on one collection.

    .venv/bin/python scripts/follower_soak.py --rounds 1000 --kills 200 --seed 1

Rounds: the writer runs a few random calls from the kill -9 soak's generator (inserts,
upserts, updates, deletes, flushes, optimizes, index builds and drops, column changes) in a
random durability mode, while both followers call catch_up() and query in a loop. Then the
writer pauses; each follower catches up once more and reports its documents and the results
of a fixed query set, which must equal those of a fresh read-only open of a copy of the
directory taken at that moment.

Kills: a writer inserts, upserts and deletes whole batches (every document of a batch
carries the batch's number and version) and is SIGKILLed at random moments, a new writer
taking over each time. The followers check all along that every batch they hold is whole and
of one version; after each kill they catch up and must hold every acknowledged batch in its
acknowledged version (the batch in flight whole or not at all).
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
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak  # noqa: E402  (the writer's calls and the schema)

STEP_TIMEOUT_S = 120.0
BATCH = 6  # documents per batch in the kill phase


def query_set(nimb, c):
    """Ids and scores of fixed queries: exact scans, a filter, the column's own index, full text."""
    out = []
    linear = nimb.HnswQueryParam(is_linear=True, radius=-1e30)
    n = max(1, c.count())
    for k in range(3):
        q = [((i * 7 + k * 3) % 11 - 5) / 4 for i in range(soak.DIM)]
        hits = c.query(nimb.Query("v", vector=q, param=linear), topk=n)
        out.append(sorted((d.id, d.score) for d in hits))
        out.append([(d.id, d.score) for d in c.query(
            nimb.Query("v", vector=q, param=linear), topk=5, filter=f"tag = 't{k}'")])
    schema = c.schema
    kind = soak.index_kind(nimb, schema.vector("v").index_param)
    params = {"hnsw": lambda: nimb.HnswQueryParam(ef=32),
              "vamana": lambda: nimb.VamanaQueryParam(ef_search=32),
              "hnsw_rabitq": lambda: nimb.HnswRabitqQueryParam(ef=32),
              "ivf": lambda: nimb.IVFQueryParam(nprobe=2)}
    if kind in params:
        q = [0.5] * soak.DIM
        out.append([(d.id, d.score) for d in c.query(
            nimb.Query("v", vector=q, param=params[kind]()), topk=10)])
    body = schema.field("body")
    if body is not None and soak.index_kind(nimb, body.index_param) == "fts":
        out.append([(d.id, d.score) for d in c.query(
            nimb.Query("body", fts=nimb.Fts(match_string="cedar")), topk=10)])
    return out


def all_docs(nimb, c):
    linear = nimb.HnswQueryParam(is_linear=True, radius=-1e30)
    ids = [d.id for d in c.query(nimb.Query("v", vector=[0.0] * soak.DIM, param=linear),
                                 topk=max(1, c.count()))]
    return c.fetch(ids)


def digest(nimb, c):
    # Queries over documents written after an index was built warn; the soak expects them.
    warnings.simplefilter("ignore")
    schema = c.schema
    cols = {f.name: soak.index_kind(nimb, f.index_param) for f in schema.fields}
    cols.update({v.name: soak.index_kind(nimb, v.index_param) for v in schema.vectors})
    docs = sorted([i, d.fields, d.vector("v")] for i, d in all_docs(nimb, c).items())
    return {"count": c.count(), "cols": cols, "docs": docs, "queries": query_set(nimb, c)}


def batch_problems(nimb, c):
    """Batches held partly or in two versions; returns (problems, {batch: version})."""
    seen = {}
    for i, d in all_docs(nimb, c).items():
        b, v = d.fields["n"], d.fields["body"]
        seen.setdefault(b, []).append((i, v))
    problems, versions = [], {}
    for b, members in seen.items():
        vs = {v for _, v in members}
        if len(members) != BATCH or len(vs) != 1:
            problems.append(f"batch {b} seen as {sorted(members)}")
        versions[b] = sorted(vs)[0]
    return problems, versions


# ---------------------------------------------------------------------------------------
# Child processes.


def say(obj):
    os.write(1, (json.dumps(obj) + "\n").encode())


def writer_main(path, plan_file):
    """Runs the plan's calls in steps: each line "<k>" on stdin runs the next k calls."""
    import nimb_native as nimb

    with open(plan_file) as f:
        plan = json.load(f)
    c = nimb.create_and_open(path, soak.make_schema(nimb),
                             option=nimb.CollectionOption(segment_num=plan["segment_num"]),
                             **plan["durability"])
    say("R")
    done = 0
    for line in sys.stdin:
        for op in plan["ops"][done:done + int(line)]:
            try:
                err = soak.run_op(nimb, c, op)
            except Exception as e:
                err = f"{op['op']}: {type(e).__name__}: {e}"
            if err is not None:
                say(f"F {done} {err}")
                return
            done += 1
        say(f"P {done}")


def batch_writer_main(path, plan_file):
    """Runs batch calls until killed, acknowledging each after it returned."""
    import nimb_native as nimb

    with open(plan_file) as f:
        plan = json.load(f)
    c = nimb.create_and_open(path, soak.make_schema(nimb), **plan["durability"])
    say("R")
    for op in plan["ops"]:
        if op["op"] == "delete":
            c.delete([f"b{op['batch']}-{k}" for k in range(BATCH)])
        elif op["op"] == "flush":
            c.flush()
        else:
            docs = [nimb.Doc(f"b{op['batch']}-{k}",
                             fields={"n": op["batch"], "tag": "t0", "body": op["version"]},
                             vectors={"v": [float(k)] * soak.DIM}) for k in range(BATCH)]
            status = getattr(c, op["op"])(docs)
            if not status.ok():
                say(f"F {status.message}")
                return
        say(op["i"])
    while True:
        time.sleep(60)


def follower_main(path, mode):
    """Catches up and queries in a loop; each "S" on stdin answers with a report."""
    import nimb_native as nimb

    f = nimb.open_follower(path)
    errors, rounds, applied = [], 0, 0
    while True:
        if select.select([0], [], [], 0)[0]:
            line = sys.stdin.readline().strip()
            if line != "S":
                return
            try:
                applied += f.catch_up()
                report = {"applied": applied, "rounds": rounds, "errors": errors[:5]}
                if mode == "digest":
                    report["digest"] = digest(nimb, f)
                else:
                    problems, versions = batch_problems(nimb, f)
                    report["errors"] += problems[:5]
                    report["versions"] = versions
            except Exception as e:
                report = {"errors": errors[:5] + [f"sync: {type(e).__name__}: {e}"]}
            say(report)
            errors = []
            continue
        try:
            applied += f.catch_up()
            rounds += 1
            if mode == "digest":
                query_set(nimb, f)
            else:
                errors += batch_problems(nimb, f)[0]
        except Exception as e:
            errors.append(f"{type(e).__name__}: {e}")
        time.sleep(0.002)


# ---------------------------------------------------------------------------------------
# The parent.


class Child:
    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.pipe = soak.Pipe(self.proc.stdout.fileno())

    def send(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()

    def read(self):
        line = self.pipe.line(time.monotonic() + STEP_TIMEOUT_S)
        if line is None:
            err = self.proc.stderr.read().decode(errors="replace")
            raise RuntimeError(f"child exited: {err[-800:]}")
        return json.loads(line)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for s in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                s.close()
            except OSError:
                pass


def same(a, b):
    """Equal digests; scores may differ in the last bits between summation orders."""
    if isinstance(a, float) and isinstance(b, float):
        return math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-6)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def first_difference(a, b, where="digest"):
    if isinstance(a, dict) and isinstance(b, dict):
        for k in sorted(set(a) | set(b), key=str):
            if k not in a or k not in b or not same(a[k], b[k]):
                return first_difference(a.get(k), b.get(k), f"{where}.{k}")
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        for i, (x, y) in enumerate(zip(a, b)):
            if not same(x, y):
                return first_difference(x, y, f"{where}[{i}]")
    return f"{where}: {str(a)[:300]} != {str(b)[:300]}"


def run_rounds(rounds, seed, workdir, log):
    import nimb_native as nimb

    rng = random.Random(seed)
    out = {"rounds": 0, "calls": 0, "by_call": {}, "records_applied": 0, "catch_ups": 0,
           "failures": []}
    path, copy = os.path.join(workdir, "col"), os.path.join(workdir, "copy")
    model, next_id, ops = soak.fresh_model(), [0], []
    while len(ops) < rounds * 4:
        ops.append(soak.gen_op(rng, model, next_id))
        model = soak.apply_op(model, ops[-1])
    plan = {"ops": ops, "segment_num": rng.choice([0, 3]), "durability": soak.durability(rng)}
    plan_file = os.path.join(workdir, "plan.json")
    with open(plan_file, "w") as f:
        json.dump(plan, f)
    writer = Child("writer", path, plan_file)
    followers = []
    try:
        if writer.read() != "R":
            raise RuntimeError("writer did not start")
        followers = [Child("follower", path, "digest") for _ in range(2)]
        done = 0
        for r in range(rounds):
            k = rng.randint(1, 7)
            writer.send(str(k))
            line = writer.read()
            if not line.startswith("P "):
                out["failures"].append(f"round {r}: writer: {line}")
                break
            for op in ops[done:int(line.split()[1])]:
                out["by_call"][op["op"]] = out["by_call"].get(op["op"], 0) + 1
            done = int(line.split()[1])
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(path, copy)
            c = nimb.open(copy, option=nimb.CollectionOption(read_only=True))
            want = json.loads(json.dumps(digest(nimb, c)))
            del c
            gc.collect()
            out["records_applied"] = out["catch_ups"] = 0
            for n, f in enumerate(followers):
                f.send("S")
                report = f.read()
                out["records_applied"] += report.get("applied", 0)
                out["catch_ups"] += report.get("rounds", 0)
                for e in report["errors"]:
                    out["failures"].append(f"round {r} follower {n}: {e}")
                if "digest" in report and not same(report["digest"], want):
                    out["failures"].append(f"round {r} follower {n} after {done} calls: "
                                           + first_difference(report["digest"], want))
            out["rounds"] += 1
            out["calls"] = done
            if out["failures"]:
                log(f"FAIL seed {seed} round {r}: {out['failures'][0]}")
                break
    finally:
        for child in [writer, *followers]:
            child.kill()
    return out


def run_kills(kills, seed, workdir, log):
    rng = random.Random(seed)
    out = {"kills": 0, "acked_batches": 0, "in_flight_applied": 0, "failures": []}
    path = os.path.join(workdir, "kills")
    plan_file = os.path.join(workdir, "batch_plan.json")
    acked = {}  # batch -> version, or None once deleted
    next_batch, version = 0, 0
    followers = []
    try:
        for kill in range(kills):
            ops = []
            live = {b for b, v in acked.items() if v is not None}
            for i in range(rng.randint(3, 30)):
                r = rng.random()
                if r < 0.5 or not live:
                    ops.append({"op": "insert", "batch": next_batch, "version": f"v{version}"})
                    live.add(next_batch)
                    next_batch += 1
                elif r < 0.75:
                    ops.append({"op": "upsert", "batch": rng.choice(sorted(live)),
                                "version": f"v{version}"})
                elif r < 0.92:
                    ops.append({"op": "delete", "batch": rng.choice(sorted(live))})
                    live.discard(ops[-1]["batch"])
                else:
                    ops.append({"op": "flush"})
                ops[-1]["i"] = i
                version += 1
            with open(plan_file, "w") as f:
                json.dump({"ops": ops, "durability": soak.durability(rng)}, f)
            writer = Child("batch_writer", path, plan_file)
            if writer.read() != "R":
                raise RuntimeError("batch writer did not start")
            if not followers:
                followers = [Child("follower", path, "batches") for _ in range(2)]
            kill_after = rng.randint(0, len(ops))
            got, writer_error = 0, None

            def note(reply):
                nonlocal got, writer_error
                if isinstance(reply, int):
                    got = reply + 1
                else:
                    writer_error = reply

            while got < kill_after and writer_error is None:
                note(writer.read())
            time.sleep(rng.choice([0, rng.uniform(0, 0.02)]))
            os.kill(writer.proc.pid, signal.SIGKILL)
            writer.proc.wait()
            while (line := writer.pipe.line(time.monotonic() + 10)) is not None:
                note(json.loads(line))
            writer.kill()
            if writer_error is not None:
                out["failures"].append(f"kill {kill}: writer: {writer_error}")
            for op in ops[:got]:
                if op["op"] in ("insert", "upsert"):
                    acked[op["batch"]] = op["version"]
                elif op["op"] == "delete":
                    acked[op["batch"]] = None
            in_flight = ops[got] if got < len(ops) else None
            out["kills"] += 1
            out["acked_batches"] += sum(1 for op in ops[:got] if op["op"] != "flush")
            for n, f in enumerate(followers):
                f.send("S")
                report = f.read()
                for e in report["errors"]:
                    out["failures"].append(f"kill {kill} follower {n}: {e}")
                held = {int(b): v for b, v in report.get("versions", {}).items()}
                for b, v in acked.items():
                    alt = None
                    if in_flight and in_flight.get("batch") == b:
                        alt = None if in_flight["op"] == "delete" else in_flight["version"]
                    if held.get(b) != v and not (in_flight and in_flight.get("batch") == b
                                                 and held.get(b) == alt):
                        out["failures"].append(f"kill {kill} follower {n}: batch {b} held as "
                                               f"{held.get(b)}, acknowledged {v}")
                for b in set(held) - set(acked):
                    if not (in_flight and in_flight.get("batch") == b):
                        out["failures"].append(f"kill {kill} follower {n}: unknown batch {b}")
                if in_flight and in_flight["op"] != "flush":
                    b = in_flight["batch"]
                    want = None if in_flight["op"] == "delete" else in_flight["version"]
                    if held.get(b) == want and acked.get(b) != want:
                        out["in_flight_applied"] += 1
                        acked[b] = want
            if out["failures"]:
                log(f"FAIL seed {seed} kill {kill}: {out['failures'][0]}")
                break
    finally:
        for child in followers:
            child.kill()
    return out


def run(rounds, kills, seed, workdir, log=print):
    summary = {"seed": seed}
    summary["rounds"] = run_rounds(rounds, seed, workdir, log)
    summary["kills"] = run_kills(kills, seed, workdir, log)
    summary["failures"] = summary["rounds"]["failures"] + summary["kills"]["failures"]
    return summary


def summary_line(s):
    r, k = s["rounds"], s["kills"]
    return (f"follower soak seed={s['seed']} rounds={r['rounds']} writer_calls={r['calls']} "
            f"follower_catch_ups={r['catch_ups']} records_applied={r['records_applied']} "
            f"kills={k['kills']} "
            f"acknowledged_batches={k['acked_batches']} in_flight_applied={k['in_flight_applied']} "
            f"failures={len(s['failures'])}")


def main():
    if len(sys.argv) == 4 and sys.argv[1] in ("writer", "batch_writer", "follower"):
        {"writer": writer_main, "batch_writer": batch_writer_main,
         "follower": follower_main}[sys.argv[1]](sys.argv[2], sys.argv[3])
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--kills", type=int, default=200)
    ap.add_argument("--seed", type=int, default=None, help="random when absent; always printed")
    ap.add_argument("--workdir", default=None, help="a temporary directory when absent")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 31)
    print(f"follower soak seed={seed} rounds={args.rounds} kills={args.kills}", flush=True)
    workdir = args.workdir or tempfile.mkdtemp(prefix="nimb-follower-soak-")
    try:
        s = run(args.rounds, args.kills, seed, workdir, log=lambda t: print(t, flush=True))
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    print("writer calls by kind:", json.dumps(s["rounds"]["by_call"], sort_keys=True))
    print(summary_line(s), flush=True)
    sys.exit(1 if s["failures"] else 0)


if __name__ == "__main__":
    main()
