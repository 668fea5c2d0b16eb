#!/usr/bin/env bash
# Idempotent set-up: system packages, a .venv on CPython 3.13 and the build/test requirements.
# Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

# fortunes-zh: Chinese text that the segmentation tests compare with the jieba package.
APT_PACKAGES=(build-essential pkg-config cmake libsimdjson-dev zlib1g-dev libgtest-dev libbenchmark-dev
              fortunes-zh)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing apt packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# A python3.13 on PATH may be a pyenv shim that fails to run, so look for real interpreters
# and check that each one actually starts.
find_python313() {
  local candidates=()
  if command -v pyenv >/dev/null 2>&1; then
    candidates+=("$(pyenv root)"/versions/3.13*/bin/python3.13)
  fi
  candidates+=("$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13)
  for c in "${candidates[@]}"; do
    if [ -x "$c" ] && "$c" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
      echo "$c"
      return 0
    fi
  done
  return 1
}

find_fallback_python() {
  local best="" best_minor=0 c minor
  for c in /usr/bin/python3 /usr/local/bin/python3 "$HOME"/.pyenv/versions/3.*/bin/python3 python3; do
    command -v "$c" >/dev/null 2>&1 || continue
    minor=$("$c" -c 'import sys; print(sys.version_info[1] if sys.version_info[0] == 3 else 0)' 2>/dev/null) || continue
    if [ "$minor" -ge 10 ] && [ "$minor" -gt "$best_minor" ]; then best="$c"; best_minor=$minor; fi
  done
  [ -n "$best" ] && echo "$best"
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys' 2>/dev/null; then
  rm -rf .venv
  if PY=$(find_python313); then
    echo "setup: using $PY"
  else
    PY=$(find_fallback_python) || { echo "setup: no python3 >= 3.10 found" >&2; exit 1; }
    echo "######################################################################"
    echo "setup: WARNING: no working CPython 3.13 found; falling back to $PY"
    echo "setup: WARNING: nimb targets CPython 3.13; results may differ"
    echo "######################################################################"
  fi
  "$PY" -m venv .venv
fi

stamp=.venv/.requirements-stamp
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  touch "$stamp"
fi
