#!/usr/bin/env bash
# The benchmark suite (bench/run.py: every workload, nimb beside its peers, tables and plots
# in bench/results/), then the C++ micro-benchmarks and the Python micro-benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
bash bench/install_peers.sh
.venv/bin/python bench/run.py "$@"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMB_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build-bench -j "$(nproc 2>/dev/null || echo 2)" \
  --target nimb_storage_bench nimb_filter_bench nimb_quant_bench
./build-bench/bench/nimb_storage_bench
./build-bench/bench/nimb_filter_bench
./build-bench/bench/nimb_quant_bench
.venv/bin/python bench/python/doc_conversion.py
.venv/bin/python bench/python/collection_bench.py
