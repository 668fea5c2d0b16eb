"""Seeded check that two builds of nimb_native answer the same: each interpreter given builds a
collection of clustered vectors with two graph columns (one with the default HnswIndexParam())
and an IVF column, and every interpreter
queries every collection (so each build reads the files the other wrote). The answers (ids and
scores, filtered and not) must be identical everywhere.

    python bench/python/same_answers.py --n 100000 PYTHON_A PYTHON_B

Each PYTHON is an interpreter whose `import nimb_native` gives the build to compare."""

import argparse
import json
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.abspath(__file__)
SEED = 20261213


def data(n, dim=64, nq=40):
    import numpy as np

    rng = np.random.default_rng(SEED)
    centres = rng.standard_normal((32, dim)).astype(np.float32)
    x = centres[rng.integers(0, 32, n)] + 0.3 * rng.standard_normal((n, dim)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    q = centres[rng.integers(0, 32, nq)] + 0.3 * rng.standard_normal((nq, dim)).astype(np.float32)
    return x.astype(np.float32), q.astype(np.float32), rng.integers(0, 10, n)


def build(path, n):
    import nimb_native as nimb

    x, _, cat = data(n)
    dim = x.shape[1]
    schema = nimb.CollectionSchema("same", fields=[nimb.FieldSchema("cat", nimb.DataType.STRING)],
                                   vectors=[nimb.VectorSchema(name, nimb.DataType.VECTOR_FP32, dim)
                                            for name in "hdi"])
    c = nimb.create_and_open(path, schema, durability_mode="manual")
    for start in range(0, n, 10_000):
        c.insert([nimb.Doc(str(i), fields={"cat": f"c{cat[i]}"},
                           vectors={"h": x[i], "d": x[i], "i": x[i]})
                  for i in range(start, min(n, start + 10_000))])
    c.create_index("h", nimb.HnswIndexParam(metric_type=nimb.MetricType.COSINE, m=16))
    c.create_index("d", nimb.HnswIndexParam())
    c.create_index("i", nimb.IVFIndexParam(metric_type=nimb.MetricType.L2, n_list=128))
    c.create_index("cat", nimb.InvertIndexParam())
    # Writes after the build: deleted and new documents the index does not name.
    c.delete([str(i) for i in range(0, n, 97)])
    c.insert([nimb.Doc(f"new{i}", fields={"cat": "c1"}, vectors={"h": x[i], "d": x[i], "i": x[i]})
              for i in range(50)])
    c.flush()


def answers(path, n):
    import nimb_native as nimb

    _, q, _ = data(n)
    c = nimb.open(path, option=nimb.CollectionOption(read_only=True))
    out = []
    for j, v in enumerate(q):
        for column, param in [("h", nimb.HnswQueryParam(ef=64)), ("h", None), ("d", None),
                              ("i", nimb.IVFQueryParam(nprobe=8)), ("i", None)]:
            for filt in [None, f"cat = 'c{j % 10}'"]:
                hits = c.query(nimb.Query(column, vector=v, param=param), topk=10, filter=filt)
                out.append([(h.id, h.score) for h in hits])
    return out


def run(python, mode, path, n):
    done = subprocess.run([python, SCRIPT, "--worker", mode, path, str(n)], capture_output=True,
                          text=True, timeout=3600)
    if done.returncode != 0:
        raise SystemExit(f"{python} {mode}: {done.stderr.strip()[-400:]}")
    return json.loads(done.stdout) if mode == "answers" else None


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        mode, path, n = sys.argv[2], sys.argv[3], int(sys.argv[4])
        if mode == "build":
            build(path, n)
        else:
            print(json.dumps(answers(path, n)))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("pythons", nargs="+")
    args = ap.parse_args()
    print(f"seed {SEED}, n {args.n}")
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for k, python in enumerate(args.pythons):
            paths.append(os.path.join(tmp, f"built-by-{k}"))
            run(python, "build", paths[-1], args.n)
        reference = None
        for p in paths:
            for python in args.pythons:
                got = run(python, "answers", p, args.n)
                label = f"{os.path.basename(p)} queried by {python}"
                if reference is None:
                    reference = got
                    print(f"{label}: {len(got)} result lists, {sum(map(len, got))} hits")
                elif got != reference:
                    bad = sum(a != b for a, b in zip(got, reference))
                    raise SystemExit(f"{label}: {bad} of {len(got)} result lists differ")
                else:
                    print(f"{label}: identical")
    print("all answers identical")


if __name__ == "__main__":
    main()
