#!/usr/bin/env bash
# ThreadSanitizer over the C++ suites whose code runs on several threads (parallel loading
# and snapshot writing, index builds, the per-thread JSON parser, durable collections),
# built into ./build-tsan. Separate from scripts/test.sh; see docs/hardening.md.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=$PWD/build-tsan
lock=(flock /tmp/nimb-build.lock)
jobs=$(nproc 2>/dev/null || echo 2)
"${lock[@]}" cmake -S . -B "$build" -DNIMB_BUILD_TESTS=ON -DNIMB_SANITIZE=thread \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
"${lock[@]}" cmake --build "$build" -j "$jobs" --target nimb_core_tests
# The fork test starts a pool in a child of a threaded parent, which TSan refuses by default.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0
"${lock[@]}" ctest --test-dir "$build" --output-on-failure --timeout 1200 -j "$jobs" \
  -R '^(ParserOwnership|DocsLoader|AnnBuild|Vamana|Storage|Replay|Wal|FtsStorage|DurableCollection|WorkerPool|OrderedParallel|DiskAnn[A-Za-z]*)\.'
