"""Which shard holds a document: a well-mixed 64-bit hash of the id (BLAKE2b), placed by jump
consistent hashing, so that growing from N to N + 1 shards moves about 1/(N + 1) of the
documents and no family of ids (a shared prefix, a small alphabet) lands on one shard."""

import hashlib

_MASK = (1 << 64) - 1
HASH_NAME = "blake2b-64/jump"


def id_key(doc_id):
    """The id's 64-bit key: the first 8 bytes of its BLAKE2b digest, little-endian."""
    return int.from_bytes(hashlib.blake2b(doc_id.encode("utf-8"), digest_size=8).digest(), "little")


def jump(key, buckets):
    """Jump consistent hash of a 64-bit key into range(buckets)."""
    b, j = -1, 0
    while j < buckets:
        b = j
        key = (key * 2862933555777941757 + 1) & _MASK
        j = int((b + 1) * (float(1 << 31) / float((key >> 33) + 1)))
    return b


def shard_of(doc_id, shards):
    """The shard, in range(shards), that holds the document with this id."""
    if not isinstance(doc_id, str):
        raise TypeError(f"shard_of() argument 'doc_id' must be str, not {type(doc_id).__name__}")
    if isinstance(shards, bool) or not isinstance(shards, int) or shards < 1:
        raise ValueError(f"shard_of() argument 'shards' must be a positive int, got {shards!r}")
    return jump(id_key(doc_id), shards)
