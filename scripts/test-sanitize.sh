#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer: builds the C++
# tests, the corpus replays and the module into ./build-sanitize and runs ctest and pytest
# against that build. Separate from scripts/test.sh: it takes several times as long.
# Arguments go to pytest. See docs/hardening.md.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
root=$PWD
build=$root/build-sanitize
lock=(flock /tmp/nimb-build.lock)
jobs=$(nproc 2>/dev/null || echo 2)

# Debug keeps the engine's assertions; -O1 keeps the suite's run time reasonable.
"${lock[@]}" cmake -S . -B "$build" -DNIMB_BUILD_TESTS=ON -DNIMB_SANITIZE=address \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
"${lock[@]}" cmake --build "$build" -j "$jobs"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1
"${lock[@]}" ctest --test-dir "$build" --output-on-failure --timeout 1200 -j "$jobs"

# The interpreter is not instrumented: the sanitizer runtime is preloaded into it, and leaks
# are not reported (CPython keeps its allocations until exit). A venv of its own puts the
# sanitized modules first on the path of pytest and of every interpreter the tests start.
venv=$build/venv
if [ ! -x "$venv/bin/python" ]; then
  base=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
  "$base" -m venv --without-pip "$venv"
fi
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
dev_site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
printf '%s\n' "$build" "$build/tests" "$dev_site" >"$site/nimb_sanitize.pth"
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS=detect_leaks=0:$ASAN_OPTIONS
pytest=("$venv/bin/python" -m pytest -q -p no:cacheprovider -o timeout=900)
if [ $# -gt 0 ]; then
  exec "${lock[@]}" "${pytest[@]}" "$@"
fi
# One test file per lock, so other jobs on the machine get their turn in between. Two files
# run only in scripts/test.sh: the benchmark smoke test starts its runner with an environment
# of its own, without the preloaded runtime, which the sanitized module cannot load in; the
# stub test checks the installed package (stub file beside the module, type checkers in the
# venv), which this build directory is not.
failed=()
for f in tests/python/test_*.py; do
  case "$f" in tests/python/test_bench_smoke.py | tests/python/test_stubs.py) continue ;; esac
  "${lock[@]}" "${pytest[@]}" "$f" || failed+=("$f")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "test-sanitize: failures in ${failed[*]}"
  exit 1
fi
echo "test-sanitize: ctest and every pytest file passed under ASan and UBSan"
