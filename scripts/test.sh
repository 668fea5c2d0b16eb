#!/usr/bin/env bash
# README command 2: set up, build once, run every C++ and Python test against that build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
echo "test: interpreter $(.venv/bin/python -c 'import sys; print(sys.version.split()[0], sys.executable)')"
ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc 2>/dev/null || echo 2)"
.venv/bin/python -m pytest -q tests/python "$@"
