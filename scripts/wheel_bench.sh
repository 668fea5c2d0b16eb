#!/usr/bin/env bash
# The wheel's module beside the developer build's, in one run on the same data:
# bench/python/storage_scale.py (exact top-10 search p50, ingest in batches of 1,000, open
# and memory) once through .venv (the editable build in build/) and once through a kept
# environment holding only the wheel and numpy, then both side by side. Both stores are
# written again (--rebuild), so both ingest figures come from this run.
#
#   scripts/wheel_bench.sh [--rows N] [--dim D] [other storage_scale.py options]
#
# Needs scripts/build.sh and scripts/wheel.sh first (make wheel). Heavy: run it alone on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

env_dir=${NIMB_WHEEL_VENV:-/tmp/nimb-wheel-venv}
out=${NIMB_WHEEL_BENCH_OUT:-/tmp/nimb-wheel-bench}
mkdir -p "$out"

bash scripts/wheel_check.sh --keep "$env_dir"

# The wheel's interpreter runs with a clean environment so it cannot see the developer build.
clean_env=(env -i HOME="$HOME" PATH="$env_dir/bin:/usr/bin:/bin" LANG=C.UTF-8)
[ -n "${NIMB_BENCH_CACHE:-}" ] && clean_env+=(NIMB_BENCH_CACHE="$NIMB_BENCH_CACHE")

echo "wheel_bench: developer build (.venv)"
.venv/bin/python bench/python/storage_scale.py --rebuild --out "$out/dev.json" "$@"
echo "wheel_bench: wheel ($env_dir)"
"${clean_env[@]}" "$env_dir/bin/python" bench/python/storage_scale.py --rebuild --out "$out/wheel.json" "$@"

echo
.venv/bin/python bench/python/storage_scale.py --compare "$out/dev.json" "$out/wheel.json"
