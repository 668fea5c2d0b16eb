"""The peers nimb is measured against, each behind the Peer interface."""

import importlib


def _make(module, cls, *args):
    def factory():
        return getattr(importlib.import_module(f"{__name__}.{module}"), cls)(*args)
    return factory


# name -> factory; persistent stores take part in every workload, in-memory libraries in
# search only.
PEERS = {
    "nimb": _make("nimb_peer", "NimbPeer", "interval"),
    "numpy": _make("numpy_peer", "NumpyPeer"),
    "faiss": _make("faiss_peer", "FaissPeer"),
    "lancedb": _make("lancedb_peer", "LanceDbPeer"),
    "chroma": _make("chroma_peer", "ChromaPeer"),
    "sqlite-vec": _make("sqlite_vec_peer", "SqliteVecPeer"),
}


def nimb_in_mode(mode):
    return _make("nimb_peer", "NimbPeer", mode)()


def probe(name):
    """(peer object or None, version text or the reason it is unavailable)."""
    try:
        peer = PEERS[name]()
        return peer, peer.version()
    except Exception as e:  # a missing or broken peer is reported, not dropped
        return None, f"unavailable: {type(e).__name__}: {e}"
