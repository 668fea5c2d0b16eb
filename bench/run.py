"""The benchmark suite: every workload on generated data, nimb beside its peers, one table
per workload printed and written to bench/results/latest.md with a plot per table.

    python bench/run.py [--smoke] [--workloads ingest,open,search,point_reads,indexes]
                        [--peers nimb,numpy,faiss,lancedb,chroma,sqlite-vec]

The column-change, fusion and approximate-search workloads run on request (--smoke runs them
with the others):

    python bench/run.py --workloads columns --peers nimb,lancedb --out columns-latest
    python bench/run.py --workloads fusion --peers nimb --out fusion-latest
    python bench/run.py --workloads ann --peers nimb,numpy,faiss,hnswlib --out ann-latest
    python bench/run.py --workloads fts --out fts-latest
    python bench/run.py --workloads hybrid --out hybrid-latest
    python bench/run.py --workloads diskann --peers nimb,faiss,hnswlib --out diskann-latest

NIMB_BENCH_ANN_MILLION=1 adds the graph build alone at 1,000,000 rows to the ann workload.
"""

import os

# One thread per side for latency: pin the libraries' pools before anything imports them.
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "LANCE_CPU_THREADS",
            "RAYON_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import argparse  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from suite.context import Context  # noqa: E402
from suite.peers import PEERS  # noqa: E402
from suite.report import to_markdown, write_results  # noqa: E402
from workloads import (ann, columns, diskann, fts, fusion, hybrid, index_state, indexes,  # noqa: E402
                       ingest, open as open_workload, point_reads, search)

WORKLOADS = {"ingest": ingest, "open": open_workload, "search": search, "point_reads": point_reads,
             "indexes": indexes, "columns": columns, "fusion": fusion, "ann": ann, "fts": fts,
             "hybrid": hybrid, "diskann": diskann, "index_state": index_state}
# The full suite's default; columns ingests a store of a million rows per side of its own, and
# fusion, a store with a sparse column, ann, index builds and sweeps of search effort, fts,
# full-text search beside SQLite FTS5, hybrid, dense plus full text fused beside LanceDB, and
# diskann, the disk-resident index beside hnswlib and faiss, and index_state, what a built
# index costs at 100,000 and 1,000,000 rows, run on request as well.
DEFAULT_WORKLOADS = ["ingest", "open", "search", "point_reads", "indexes"]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--smoke", action="store_true",
                        help="1,000 rows, nimb and numpy only: checks that the scripts run")
    parser.add_argument("--workloads", default=None,
                        help=f"default: {','.join(DEFAULT_WORKLOADS)}; with --smoke, all of "
                             f"{','.join(WORKLOADS)}")
    parser.add_argument("--peers", default=",".join([*PEERS, *ann.LIBRARIES]))
    parser.add_argument("--out", default="latest", help="name of the report in bench/results")
    parser.add_argument("--sizes", default="",
                        help="row counts for the workloads that take them (diskann), e.g. 100000,1000000")
    args = parser.parse_args()
    if args.workloads is None:
        args.workloads = ",".join(WORKLOADS if args.smoke else DEFAULT_WORKLOADS)
    ctx = Context(smoke=args.smoke, peers=args.peers.split(","))
    ctx.sizes = [int(n) for n in args.sizes.split(",") if n]
    tables = []
    try:
        for name in args.workloads.split(","):
            t0 = time.perf_counter()
            # A workload returns its table, or a list of them.
            result = WORKLOADS[name].run(ctx)
            for table in result if isinstance(result, list) else [result]:
                print(to_markdown(table))
                tables.append(table)
            print(f"({name}: {time.perf_counter() - t0:.0f} s)\n", flush=True)
    finally:
        ctx.cleanup()
    if not args.smoke:
        path = write_results(tables, ctx.versions, stem=args.out)
        print(f"written: {path}")
    return tables


if __name__ == "__main__":
    main()
