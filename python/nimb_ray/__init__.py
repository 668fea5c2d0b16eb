"""Sharded nimb collections on Ray: documents spread over one collection directory per shard,
each served by a Ray actor on the node whose disk holds it.

    import nimb_ray
    sc = nimb_ray.ShardedCollection.create("/data/books", schema, shards=4)
    sc.insert(docs)
    sc.query(nimb_native.Query("embedding", vector=v), topk=10)

See docs/scale-out.md for when sharding pays, the write contract and what is exact.
"""

try:
    import ray  # noqa: F401
except ImportError as e:  # pragma: no cover - depends on the environment
    raise ImportError(
        "nimb_ray needs Ray, an optional dependency: pip install 'nimb[ray]' "
        "(or pip install ray)") from e

from ._routing import shard_of
from ._sharded import PartialResult, ShardedCollection, ShardedStats, ShardUnavailableError

__all__ = ["PartialResult", "ShardUnavailableError", "ShardedCollection", "ShardedStats",
           "shard_of"]
