#!/usr/bin/env bash
# One editable build into ./build: the nimb_native module, the C++ tests and the test-only
# extension, in one CMake tree. Called by test.sh after setup.sh; demo.sh passes
# --module-only to build the module alone.
set -euo pipefail
cd "$(dirname "$0")/.."
tests=ON
if [ "${1:-}" = "--module-only" ]; then tests=OFF; fi
jobs=$(nproc 2>/dev/null || echo 2)
CMAKE_BUILD_PARALLEL_LEVEL=$jobs .venv/bin/python -m pip install -q --no-build-isolation -e . \
  -Ccmake.define.NIMB_BUILD_TESTS=$tests
