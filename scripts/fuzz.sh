#!/usr/bin/env bash
# libFuzzer runs of the targets in fuzz/, built with clang into ./build-fuzz (NIMB_FUZZ=ON).
#   scripts/fuzz.sh build                     configure and build every <target>_fuzz
#   scripts/fuzz.sh run TARGET SECONDS [ARGS]  fuzz one target (at most 900 s per call)
#   scripts/fuzz.sh list                      the target names
# Runs take /tmp/nimb-build.lock, so they queue behind other builds and benchmarks. A run
# grows build-fuzz/corpus/TARGET from fuzz/corpus/TARGET and leaves crashing, leaking or slow
# inputs in build-fuzz/findings/TARGET/; ARGS go to libFuzzer (e.g. -jobs=2 -workers=2).
set -euo pipefail
cd "$(dirname "$0")/.."
targets=$(sed -n '/^set(NIMB_FUZZ_TARGETS/,/)/p' fuzz/CMakeLists.txt | tr -d '()' |
          sed 's/set//; s/NIMB_FUZZ_TARGETS//' | xargs)
lock=(flock /tmp/nimb-build.lock)

case "${1:-}" in
  list) tr ' ' '\n' <<<"$targets" ;;
  build)
    command -v clang++ >/dev/null || { echo "fuzz: clang++ not found (apt-get install clang)" >&2; exit 1; }
    [ -x .venv/bin/python ] || bash scripts/setup.sh
    # Debug keeps the engine's assertions; -O1 keeps the runs fast enough.
    "${lock[@]}" cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DNIMB_FUZZ=ON \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
      -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
    "${lock[@]}" cmake --build build-fuzz --target nimb_fuzzers -j 2
    ;;
  run)
    target=${2:?target name}
    seconds=${3:?seconds}
    shift 3
    grep -qw -- "$target" <<<"$targets" || { echo "fuzz: unknown target $target" >&2; exit 1; }
    [ "$seconds" -le 900 ] || { echo "fuzz: at most 900 s per run; call again" >&2; exit 1; }
    mkdir -p "build-fuzz/corpus/$target" "build-fuzz/findings/$target"
    "${lock[@]}" "build-fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/findings/$target/" "$@" \
      "build-fuzz/corpus/$target" "fuzz/corpus/$target"
    ;;
  *) sed -n '2,8p' "$0" >&2; exit 1 ;;
esac
