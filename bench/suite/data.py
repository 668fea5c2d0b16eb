"""Seeded benchmark data: clustered Gaussian vectors (a mixture of 100 centres unless asked for
more, every row unit-normalised so inner product is cosine similarity) with three scalar
fields, generated once per shape and cached outside the repository; and a field of 100 evenly
used values for selective filters."""

import os
import pathlib
from dataclasses import dataclass

import numpy as np

CENTRES = 100
CATEGORIES = 20
TAGS = 100
SEED = 20261213


def cache_dir():
    root = os.environ.get("NIMB_BENCH_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "nimb-bench")
    path = pathlib.Path(root)
    path.mkdir(parents=True, exist_ok=True)
    return path


@dataclass
class Dataset:
    vectors: np.ndarray      # (n, dim) float32, unit rows
    category: np.ndarray     # (n,) int: category index 0..19 ("c0".."c19")
    rank: np.ndarray         # (n,) int64
    queries: np.ndarray      # (nq, dim) float32, unit rows, drawn from the same mixture

    @property
    def n(self):
        return len(self.vectors)

    @property
    def dim(self):
        return self.vectors.shape[1]

    def ids(self):
        return [str(i) for i in range(self.n)]

    def category_names(self):
        return [f"c{c}" for c in self.category]

    def titles(self):
        return [f"item {i} of c{c}" for i, c in enumerate(self.category)]


def _mixture(rng, centres, n, spread):
    dim = centres.shape[1]
    which = rng.integers(0, len(centres), n)
    x = centres[which] + spread * rng.standard_normal((n, dim), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.astype(np.float32, copy=False)


def generate(n, dim, nq=100, centres=CENTRES):
    """The dataset of n rows of dim dimensions drawn from a mixture of `centres` clusters; the
    same arguments give the same data (with the default centres, the data this suite has
    always used)."""
    rng = np.random.default_rng([SEED, n, dim] if centres == CENTRES else [SEED, n, dim, centres])
    means = rng.standard_normal((centres, dim), dtype=np.float32)
    means /= np.linalg.norm(means, axis=1, keepdims=True)
    spread = 1.0 / np.sqrt(dim)  # clusters of about the size of the centres' separation
    vectors = _mixture(rng, means, n, spread)
    category = rng.integers(0, CATEGORIES, n)
    rank = rng.integers(0, 1_000_000, n, dtype=np.int64)
    queries = _mixture(rng, means, nq, spread)
    return Dataset(vectors, category, rank, queries)


def load(n, dim, nq=100, centres=CENTRES):
    """The cached dataset, generated and written to the cache on first use."""
    path = cache_dir() / f"mixture-{n}x{dim}-q{nq}-c{centres}.npz"
    if path.exists():
        with np.load(path) as z:
            return Dataset(z["vectors"], z["category"], z["rank"], z["queries"])
    data = generate(n, dim, nq, centres)
    tmp = path.with_suffix(".tmp.npz")
    np.savez(tmp, vectors=data.vectors, category=data.category, rank=data.rank,
             queries=data.queries)
    os.replace(tmp, path)
    return data


def tags(n, values=TAGS):
    """A field of `values` values over n rows, as ints 0..values-1 (named "v0", "v1", ... in
    the stores): every value on n // values rows or one more, so an equality filter matches
    1 / values of the rows, placed by a seeded shuffle and so independent of the clusters.
    Cheap to compute (never cached); the same n and values give the same field."""
    rng = np.random.default_rng([SEED, n, values, 1])
    return rng.permutation(np.arange(n, dtype=np.int64) % values)


def tag_names(tag_values):
    return [f"v{t}" for t in tag_values]
