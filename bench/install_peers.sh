#!/usr/bin/env bash
# Installs each benchmark peer from PyPI on its own into .venv, so that one that fails does
# not stop the others; the suite reports a missing peer in its tables.
set -uo pipefail
cd "$(dirname "$0")/.."
py=.venv/bin/python
# pysqlite3-binary: an SQLite module that can load extensions, for interpreters built
# without that ability (sqlite-vec is an extension).
for peer in faiss-cpu lancedb chromadb sqlite-vec pysqlite3-binary matplotlib hnswlib; do
  if $py -m pip install -q "$peer" >/tmp/nimb-peer-install.log 2>&1; then
    echo "installed: $peer"
  else
    echo "could not install $peer (the tables will say so):"
    tail -n 3 /tmp/nimb-peer-install.log
  fi
done
