"""The shard: one actor per collection directory. It only opens its directory; directories
are made by ShardedCollection.create, so an actor that Ray restarts on a node without its
directory fails instead of starting an empty shard."""

import os

# Option classes travel as (class name, attributes) and are rebuilt in the actor.
OPTION_CLASSES = ("IndexOption", "OptimizeOption", "AddColumnOption", "AlterColumnOption")
OPTION_ATTRS = {
    "IndexOption": ("concurrency",),
    "OptimizeOption": ("concurrency", "compact_docs", "sort_by_id", "prune_orphan_columns",
                       "rebuild_ann_metadata", "checkpoint"),
    "AddColumnOption": ("concurrency",),
    "AlterColumnOption": ("concurrency",),
}


def option_to_wire(value):
    name = type(value).__name__
    if name in OPTION_CLASSES:
        return ("__nimb_option__", name, {a: getattr(value, a) for a in OPTION_ATTRS[name]})
    return value


def option_from_wire(nimb, value):
    if isinstance(value, tuple) and len(value) == 3 and value[0] == "__nimb_option__":
        return getattr(nimb, value[1])(**value[2])
    return value


def stats_to_wire(stats):
    return {n: getattr(stats, n) for n in dir(stats) if not n.startswith("_")}


class ShardActor:
    def __init__(self, index, path, open_kwargs):
        import nimb_native as nimb

        if not os.path.isfile(os.path.join(path, "schema.json")):
            raise FileNotFoundError(
                f"shard {index} directory {path!r} holds no collection on this node; shards are "
                "created only by ShardedCollection.create")
        self._nimb = nimb
        self._index = index
        # An actor Ray just killed may still be exiting and holding the directory's lock.
        import time

        deadline = time.monotonic() + 30
        while True:
            try:
                self._c = nimb.open(path, **open_kwargs)
                break
            except ValueError as e:
                if "locked" not in str(e) or time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def ping(self):
        return self._index

    def pid(self):
        return os.getpid()

    # Writes -------------------------------------------------------------------------------

    def write(self, op, items, token):
        status = self._c.write_once(op, items, token)
        return status.code, status.message

    def write_arrays(self, method, ids, vectors, fields, token):
        status = getattr(self._c, method)(ids, vectors, fields, token=token)
        return status.code, status.message

    def token_applied(self, token):
        return self._c.token_applied(token)

    def delete_by_filter(self, text):
        r = self._c.delete_by_filter_status(text)
        return r.status.code, r.status.message, r.count

    # Reads --------------------------------------------------------------------------------

    def get(self, doc_id):
        return self._c.get(doc_id)

    def fetch(self, ids, output_fields, include_vector):
        return self._c.fetch(ids, output_fields=output_fields, include_vector=include_vector)

    def count(self):
        return self._c.count()

    def stats(self):
        return stats_to_wire(self._c.stats)

    def schema(self):
        return self._c.schema

    def index_types(self):
        return {v.name: (v.index_param or {}).get("type") for v in self._c.schema.vectors}

    def fts_stats(self, queries):
        return [self._c.fts_stats(q) for q in queries]

    def query_batch(self, calls):
        """Each call is the keyword arguments of one query(); the results in order."""
        import warnings

        out = []
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for kwargs in calls:
                out.append(self._c.query(**kwargs))
        return out, sorted({str(w.message) for w in caught})

    # Index, column and maintenance operations ----------------------------------------------

    def call(self, method, args, kwargs):
        nimb = self._nimb
        args = [option_from_wire(nimb, a) for a in args]
        kwargs = {k: option_from_wire(nimb, v) for k, v in kwargs.items()}
        return getattr(self._c, method)(*args, **kwargs)
