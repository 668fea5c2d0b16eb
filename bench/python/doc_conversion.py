"""Cost of building Doc objects from dense vectors: numpy rows (read through the buffer
protocol, no Python object per component) against the list routes: rows converted with
tolist() (a Python float per component) and lists that already exist.

    python bench/python/doc_conversion.py [--docs 1000] [--dim 768] [--repeats 15]
"""

import argparse
import statistics
import time

import numpy as np

import nimb_native as nimb


def best_and_median(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--docs", type=int, default=1000)
    parser.add_argument("--dim", type=int, default=768)
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    f32 = rng.standard_normal((args.docs, args.dim), dtype=np.float32)
    f64 = f32.astype(np.float64)
    rows_f32 = list(f32)  # row views, made once like a caller iterating an array would
    rows_f64 = list(f64)
    lists = f32.tolist()
    ids = [str(i) for i in range(args.docs)]

    def build(rows):
        return lambda: [nimb.Doc(i, vectors={"v": r}) for i, r in zip(ids, rows)]

    cases = [
        ("numpy float32 rows", build(rows_f32)),
        ("numpy float64 rows", build(rows_f64)),
        ("numpy float32, row taken in the loop", lambda: [nimb.Doc(ids[i], vectors={"v": f32[i]}) for i in range(args.docs)]),
        ("numpy rows through tolist() (a Python float per component)",
         lambda: [nimb.Doc(i, vectors={"v": r.tolist()}) for i, r in zip(ids, rows_f32)]),
        ("lists of floats, already built", build(lists)),
    ]
    results = {name: best_and_median(fn, args.repeats) for name, fn in cases}
    base = results["lists of floats, already built"][1]
    via_lists = results["numpy rows through tolist() (a Python float per component)"][1]
    print(f"Doc construction, {args.docs} documents x {args.dim} floats, median of {args.repeats}")
    print("| source | median ms | best ms | vs tolist() route | vs built lists |")
    print("|---|---:|---:|---:|---:|")
    for name, (best, median) in results.items():
        print(f"| {name} | {median * 1e3:.2f} | {best * 1e3:.2f} | "
              f"{via_lists / median:.1f}x | {base / median:.1f}x |")


if __name__ == "__main__":
    main()
