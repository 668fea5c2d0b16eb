#!/usr/bin/env bash
# README command 1: set up, build the module alone (Release), run the quickstart example.
# The C++ tests are not built here; scripts/test.sh builds everything.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
echo "demo: 1/3 setting up (system packages, .venv, build requirements)"
bash scripts/setup.sh
echo "demo: 2/3 building the nimb_native module (Release, $(nproc 2>/dev/null || echo 2) jobs)"
bash scripts/build.sh --module-only
echo "demo: 3/3 running examples/quickstart.py"
.venv/bin/python examples/quickstart.py
echo "demo: done in $((SECONDS - start)) s"
