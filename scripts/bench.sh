#!/usr/bin/env bash
# Builds and runs the C++ micro-benchmarks (separate Release tree in build-bench/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMB_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build-bench -j "$(nproc 2>/dev/null || echo 2)" --target nimb_storage_bench nimb_filter_bench
./build-bench/bench/nimb_storage_bench "$@"
./build-bench/bench/nimb_filter_bench "$@"
# Python-level benchmarks run against the editable build of the module.
bash scripts/build.sh
.venv/bin/python bench/python/doc_conversion.py
.venv/bin/python bench/python/collection_bench.py
.venv/bin/python -m pip install -q -r bench/requirements.txt || echo "faiss-cpu could not be installed: the search benchmark reports it as missing"
.venv/bin/python bench/python/search_bench.py
