#!/usr/bin/env bash
# Installs the portable wheel from dist/ into a fresh virtual environment that holds only
# it and numpy, and runs examples/quickstart.py from outside the repository, with a clean
# environment (no .venv, no build tools, no PYTHONPATH or LD_LIBRARY_PATH), so neither the
# source tree nor the developer build can stand in for the wheel. Then checks that the
# installed extension loads the libsimdjson bundled in the wheel, not the system's.
#
#   scripts/wheel_check.sh              # a temporary environment, removed afterwards
#   scripts/wheel_check.sh --keep DIR   # the environment is made (or remade) in DIR and kept
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

keep=""
if [ "${1:-}" = "--keep" ]; then
  keep=${2:?--keep needs a directory}
fi

shopt -s nullglob
wheels=(dist/nimb-*manylinux*.whl)
[ ${#wheels[@]} -eq 1 ] || { echo "wheel_check: FAILED: expected one manylinux wheel in dist/ (run scripts/wheel.sh), found ${#wheels[@]}" >&2; exit 1; }
whl=$repo/${wheels[0]}

# The interpreter the wheel was built for: the one .venv was made from, not .venv itself.
base=$(.venv/bin/python -c 'import sys; print(getattr(sys, "_base_executable", sys.executable))')

work=$(mktemp -d /tmp/nimb-wheel-check.XXXXXX)
if [ -n "$keep" ]; then
  env_dir=$keep
  rm -rf "$env_dir"
  trap 'rm -rf "$work"' EXIT
else
  env_dir=$work/venv
  trap 'rm -rf "$work"' EXIT
fi

clean_env=(env -i HOME="$HOME" PATH="$env_dir/bin:/usr/bin:/bin" LANG=C.UTF-8)

"${clean_env[@]}" "$base" -m venv "$env_dir"
# Binary wheels only: nothing may be compiled on the way in.
"${clean_env[@]}" "$env_dir/bin/python" -m pip install -q --disable-pip-version-check --only-binary=:all: numpy
"${clean_env[@]}" "$env_dir/bin/python" -m pip install -q --disable-pip-version-check --no-index --no-deps "$whl"

pkgs=$("${clean_env[@]}" "$env_dir/bin/python" -m pip list --disable-pip-version-check --format=freeze)
echo "wheel_check: environment: $(echo $pkgs)"
for tool in cmake ninja scikit_build_core nanobind; do
  if grep -qi "^${tool//_/[-_]}==" <<<"$pkgs"; then
    echo "wheel_check: FAILED: build tool $tool is in the check environment" >&2; exit 1
  fi
done

# Run from a directory outside the repository, on a copy of the example.
cp examples/quickstart.py "$work/quickstart.py"
cd "$work"
so=$("${clean_env[@]}" "$env_dir/bin/python" -c '
import sys, nimb_native
print(nimb_native.__file__)
' )
case "$so" in
  "$env_dir"/*) ;;
  *) echo "wheel_check: FAILED: nimb_native imported from $so, not from the check environment" >&2; exit 1 ;;
esac
echo "wheel_check: module $so"

echo "wheel_check: running examples/quickstart.py from $work"
"${clean_env[@]}" "$env_dir/bin/python" quickstart.py

# The dynamic loader's view of the installed extension.
deps=$("${clean_env[@]}" ldd "$so")
echo "$deps"
if grep -q 'not found' <<<"$deps"; then
  echo "wheel_check: FAILED: the extension has unresolved libraries" >&2; exit 1
fi
simd=$(grep 'libsimdjson' <<<"$deps" || true)
if [ -z "$simd" ]; then
  echo "wheel_check: FAILED: ldd shows no libsimdjson at all" >&2; exit 1
fi
if grep -q '/usr/lib' <<<"$simd"; then
  echo "wheel_check: FAILED: libsimdjson comes from the system: $simd" >&2; exit 1
fi
if ! grep -q "$env_dir/.*nimb\.libs/" <<<"$simd"; then
  echo "wheel_check: FAILED: libsimdjson is not the wheel's bundled copy: $simd" >&2; exit 1
fi
stubs=("$env_dir"/lib/python3*/site-packages/nimb_native-stubs/__init__.pyi)
[ ${#stubs[@]} -eq 1 ] || { echo "wheel_check: FAILED: type stubs not installed" >&2; exit 1; }

echo "wheel_check: OK: $(basename "$whl") installs and runs the quickstart; libsimdjson from the wheel:$simd"
