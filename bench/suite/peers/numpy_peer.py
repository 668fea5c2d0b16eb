"""numpy brute force: X @ q, then argpartition and a sort of the k best (float32). The
filter is a boolean mask over the rows, computed once when the data is loaded."""

import numpy as np

from .base import Peer


class NumpyPeer(Peer):
    name = "numpy"
    persistent = False

    def version(self):
        return np.__version__

    def load(self, data):
        self.x = data.vectors
        self.category = np.asarray(data.category)
        self.masks = {}

    def mask(self, categories):
        key = tuple(sorted(categories))
        if key not in self.masks:
            wanted = [int(c[1:]) for c in categories]
            self.masks[key] = np.isin(self.category, wanted)
        return self.masks[key]

    def search(self, q, k, categories=None):
        scores = self.x @ q
        if categories:
            scores = np.where(self.mask(categories), scores, -np.inf)
        k = min(k, len(scores))
        idx = np.argpartition(-scores, k - 1)[:k]
        order = np.argsort(-scores[idx], kind="stable")
        return [int(i) for i in idx[order] if np.isfinite(scores[i])]


def exact_answer(x, q, k, mask=None):
    """The exact top-k row numbers, ties broken by row order: the reference for recall."""
    scores = x @ q
    if mask is not None:
        scores = np.where(mask, scores, -np.inf)
    order = np.argsort(-scores, kind="stable")[:k]
    return [int(i) for i in order if np.isfinite(scores[i])]
