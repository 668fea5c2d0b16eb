#!/usr/bin/env bash
# README command 1: set up, build, run the quickstart example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
.venv/bin/python examples/quickstart.py
