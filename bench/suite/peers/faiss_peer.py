"""faiss IndexFlatIP (exact). The filter is an IDSelectorBitmap over the rows, built once
when the data is loaded and passed with the search parameters."""

import numpy as np

from .base import Peer


class FaissPeer(Peer):
    name = "faiss"
    persistent = False

    def version(self):
        import faiss
        return faiss.__version__

    def load(self, data):
        import faiss
        faiss.omp_set_num_threads(1)
        self.faiss = faiss
        self.index = faiss.IndexFlatIP(data.dim)
        self.index.add(data.vectors)
        self.n = data.n
        self.category = np.asarray(data.category)
        self.params = {}

    def _params(self, categories):
        key = tuple(sorted(categories))
        if key not in self.params:
            mask = np.isin(self.category, [int(c[1:]) for c in categories])
            bitmap = np.packbits(mask, bitorder="little")
            selector = self.faiss.IDSelectorBitmap(self.n, self.faiss.swig_ptr(bitmap))
            # Keep the bitmap alive as long as the selector reads it.
            self.params[key] = (self.faiss.SearchParameters(sel=selector), bitmap, selector)
        return self.params[key][0]

    def search(self, q, k, categories=None):
        params = self._params(categories) if categories else None
        _, idx = self.index.search(q[None, :], k, params=params)
        return [int(i) for i in idx[0] if i >= 0]
