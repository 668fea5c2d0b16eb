"""ShardedCollection: the methods of a local Collection over shard actors."""

import json
import math
import os
import time
import uuid
import warnings

import ray
from ray.exceptions import ActorDiedError, ActorUnavailableError, GetTimeoutError, RayActorError

import nimb_native as nimb

from ._routing import HASH_NAME, shard_of
from ._shard import ShardActor, option_to_wire

MANIFEST = "nimb_shards.json"
_FORMAT = 1
_UNAVAILABLE = (ActorUnavailableError, ActorDiedError, RayActorError, GetTimeoutError)
_OPEN_KEYS = ("durability_mode", "checkpoint_interval", "max_wal_ops", "max_wal_bytes")
_CONSISTENCY = ("all", "available")


class ShardUnavailableError(RuntimeError):
    """A shard did not answer. For a write, `token` names the batch: call the write again with
    token=err.token and it applies exactly once, whether or not the first attempt did."""

    def __init__(self, message, shards, token=None):
        super().__init__(message)
        self.shards = sorted(shards)
        self.token = token


class PartialResult(list):
    """Hits of a query with consistency="available": `missing_shards` did not answer."""

    def __init__(self, items, missing_shards):
        super().__init__(items)
        self.missing_shards = sorted(missing_shards)


class ShardedStats:
    """Statistics summed over the shards (doc_count, query counts, index sizes); `shards`
    holds each shard's own figures as a dict."""

    def __init__(self, per_shard):
        self.shards = per_shard
        for name, value in per_shard[0].items():
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                setattr(self, name, value)
            elif name.endswith(("_max", "_seq")):
                setattr(self, name, max(s[name] for s in per_shard))
            elif name.endswith("_avg") or name == "ann_recent_window_size":
                setattr(self, name, sum(s[name] for s in per_shard) / len(per_shard))
            else:
                setattr(self, name, sum(s[name] for s in per_shard))


# ---------------------------------------------------------------------------------------
# The manifest.


def _write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _read_manifest(prefix):
    path = os.path.join(prefix, MANIFEST)
    try:
        with open(path, encoding="utf-8") as f:
            m = json.load(f)
    except FileNotFoundError:
        raise FileNotFoundError(f"no sharded collection at {prefix!r} ({MANIFEST} is missing)") from None
    if m.get("format") != _FORMAT or m.get("hash") != HASH_NAME:
        raise ValueError(f"{path}: unknown format {m.get('format')!r} or hash {m.get('hash')!r}")
    return m


# ---------------------------------------------------------------------------------------
# Helpers.


def _query_list(queries, vectors):
    if queries is not None and vectors is not None:
        raise ValueError("Cannot specify both 'queries' and 'vectors'.")
    source = vectors if vectors is not None else queries
    if source is None:
        raise ValueError("No query to execute")
    if isinstance(source, nimb.Query):
        return [source]
    if isinstance(source, (str, bytes)) or not hasattr(source, "__iter__"):
        raise ValueError("queries must be a Query or a list of Query objects")
    out = list(source)
    if not out or not all(isinstance(q, nimb.Query) for q in out):
        raise ValueError("queries must be a Query or a list of Query objects")
    return out


def _state(q):
    return json.loads(q.__getstate__())


def _with_state(state):
    q = nimb.Query.__new__(nimb.Query)
    q.__setstate__(json.dumps(state))
    return q


def _check_topk(topk, func):
    if isinstance(topk, bool) or not isinstance(topk, int) or topk < 0:
        raise TypeError(f"{func} argument 'topk' must be a non-negative int, got {topk!r}")


class ShardedCollection:
    """A collection split over shard actors by shard_of(id, shards). Create it once with
    create(), then open() it from any driver of the cluster."""

    def __init__(self, prefix, manifest, actors, consistency, oversample, timeout):
        self.path = prefix
        self._manifest = manifest
        self._actors = actors
        self.shards = manifest["shards"]
        self.consistency = consistency
        self.oversample = oversample
        self.timeout = timeout
        # Times a write is sent again, with its token, to shards that did not answer (an
        # actor being restarted) before it raises ShardUnavailableError.
        self.write_retries = 3
        self._types = None

    # Creating and opening ----------------------------------------------------------------

    @classmethod
    def create(cls, path_prefix, schema, shards, *, nodes=None, consistency="all",
               oversample=1.0, timeout=60.0, actor_options=None, **open_kwargs):
        """Creates `shards` collection directories (shard i at <path_prefix>/shard-<i> on
        nodes[i], a Ray node id, or wherever Ray places it), then the manifest, then opens."""
        if not isinstance(schema, nimb.CollectionSchema):
            raise TypeError("create() argument 'schema' must be a CollectionSchema")
        if isinstance(shards, bool) or not isinstance(shards, int) or shards < 1:
            raise ValueError(f"create() argument 'shards' must be a positive int, got {shards!r}")
        if nodes is not None and len(nodes) != shards:
            raise ValueError("create() argument 'nodes' must name one node per shard")
        prefix = os.path.abspath(path_prefix)
        if os.path.exists(os.path.join(prefix, MANIFEST)):
            raise FileExistsError(f"a sharded collection already exists at {prefix!r}")
        os.makedirs(prefix, exist_ok=True)
        paths = [os.path.join(prefix, f"shard-{i}") for i in range(shards)]
        nodes = list(nodes) if nodes is not None else [None] * shards

        def make(path, schema):
            import nimb_native as n

            if os.path.exists(os.path.join(path, "schema.json")):
                raise FileExistsError(f"shard directory {path!r} already holds a collection")
            n.create_and_open(path, schema)
            return True

        make_remote = ray.remote(num_cpus=0)(make)
        ray.get([make_remote.options(scheduling_strategy=_placement(node)).remote(p, schema)
                 for p, node in zip(paths, nodes)])
        manifest = {"format": _FORMAT, "hash": HASH_NAME, "shards": shards, "paths": paths,
                    "nodes": nodes, "schema": json.loads(schema.__getstate__())}
        _write_atomically(os.path.join(prefix, MANIFEST), json.dumps(manifest, indent=1))
        return cls.open(prefix, consistency=consistency, oversample=oversample, timeout=timeout,
                        actor_options=actor_options, **open_kwargs)

    @classmethod
    def open(cls, path_prefix, *, consistency="all", oversample=1.0, timeout=60.0,
             actor_options=None, **open_kwargs):
        """Starts one actor per shard on the shard's node; each opens its directory."""
        if consistency not in _CONSISTENCY:
            raise ValueError("consistency must be 'all' or 'available'")
        if not (isinstance(oversample, (int, float)) and oversample >= 1):
            raise ValueError("oversample must be a number >= 1")
        unknown = set(open_kwargs) - set(_OPEN_KEYS)
        if unknown:
            raise TypeError(f"open() got unexpected keyword arguments {sorted(unknown)}")
        prefix = os.path.abspath(path_prefix)
        m = _read_manifest(prefix)
        if "reshard" in m:  # interrupted: finished before anything else
            m = _finish_reshard(prefix, m, open_kwargs, actor_options, 1000)
        options = _actor_defaults(actor_options)
        remote = ray.remote(ShardActor)
        actors = [remote.options(scheduling_strategy=_placement(node), **options)
                  .remote(i, path, open_kwargs)
                  for i, (path, node) in enumerate(zip(m["paths"], m["nodes"]))]
        sc = cls(prefix, m, actors, consistency, float(oversample), timeout)
        sc._open_kwargs = dict(open_kwargs)
        sc._actor_options = actor_options
        sc._gather({i: a.ping.remote() for i, a in enumerate(actors)}, "open()", "all")
        return sc

    def close(self):
        """Stops the shard actors (what they acknowledged is durable)."""
        for a in self._actors:
            ray.kill(a, no_restart=True)
        self._actors = []

    # Calls to shards -----------------------------------------------------------------------

    def _gather(self, futures, what, consistency=None):
        """{shard: result}; the shards that failed are left out under "available" and raise
        ShardUnavailableError under "all"."""
        consistency = consistency or self.consistency
        out, missing, causes = {}, [], []
        deadline = time.monotonic() + self.timeout
        for i, f in futures.items():
            try:
                out[i] = ray.get(f, timeout=max(0.0, deadline - time.monotonic()))
            except _UNAVAILABLE as e:
                missing.append(i)
                causes.append(_cause(e))
        if missing and consistency == "all":
            raise ShardUnavailableError(
                f"{what}: shards {sorted(missing)} did not answer ({causes[0]})", missing)
        return out, missing

    def _broadcast(self, method, *args, **kwargs):
        self._types = None
        args = [option_to_wire(a) for a in args]
        kwargs = {k: option_to_wire(v) for k, v in kwargs.items()}
        out, _ = self._gather({i: a.call.remote(method, args, kwargs)
                               for i, a in enumerate(self._actors)}, f"{method}()", "all")
        return [out[i] for i in range(self.shards)]

    # Writes --------------------------------------------------------------------------------

    def _write(self, op, items, token, key):
        parts = {}
        for item in items:
            parts.setdefault(shard_of(key(item), self.shards), []).append(item)
        return self._send(op, parts, token,
                          lambda actor, part, t: actor.write.remote(op, part, t))

    def _send(self, what, parts, token, submit):
        """Sends each shard its part under the shard's token ("<token>/<shard>"), again to the
        shards that did not answer, and returns the first failing status or OK."""
        retries = self.write_retries
        token = token if token is not None else uuid.uuid4().hex
        pending = dict(parts)
        statuses = {}
        for attempt in range(retries + 1):
            futures = {i: submit(self._actors[i], part, f"{token}/{i}")
                       for i, part in pending.items()}
            done, missing = self._gather(futures, f"{what}()", "available")
            statuses.update(done)
            pending = {i: pending[i] for i in missing}
            if not pending:
                break
            if attempt < retries:
                time.sleep(min(0.5 * (attempt + 1), 2.0))  # an actor being restarted
        if pending:
            raise ShardUnavailableError(
                f"{what}(): shards {sorted(pending)} did not answer; the outcome of their part is "
                f"unknown. Call {what}() again with token={token!r}: it applies exactly once.",
                pending, token)
        for i in sorted(statuses):
            code, message = statuses[i]
            if code != 0:
                return nimb.Status(code, message)
        return nimb.Status()

    def _write_arrays(self, method, ids, vectors, fields, token):
        import numpy as np

        ids = [str(i) for i in ids]
        where = np.fromiter((shard_of(i, self.shards) for i in ids), dtype=np.int64, count=len(ids))
        columns = {k: np.asarray(v) for k, v in vectors.items()}
        if fields is not None and not hasattr(fields, "items"):
            fields = {k: fields[k] for k in fields.columns}  # a DataFrame
        values = {k: np.asarray(v) for k, v in (fields or {}).items()}
        parts = {}
        for i in range(self.shards):
            rows = np.nonzero(where == i)[0]
            if len(rows):
                parts[i] = ([ids[r] for r in rows], {k: v[rows] for k, v in columns.items()},
                            {k: v[rows] for k, v in values.items()} if fields is not None else None)
        return self._send(method, parts, token,
                          lambda actor, part, t: actor.write_arrays.remote(method, *part, t))

    def insert_arrays(self, ids, vectors, fields=None, *, token=None):
        """Like Collection.insert_arrays: rows split by shard and written under a token."""
        return self._write_arrays("insert_arrays", ids, vectors, fields, token)

    def upsert_arrays(self, ids, vectors, fields=None, *, token=None):
        return self._write_arrays("upsert_arrays", ids, vectors, fields, token)

    def insert(self, docs, *, token=None):
        return self._write("insert", list(docs), token, lambda d: d.id)

    def upsert(self, docs, *, token=None):
        return self._write("upsert", list(docs), token, lambda d: d.id)

    def update(self, docs, *, token=None):
        return self._write("update", list(docs), token, lambda d: d.id)

    def delete(self, ids, *, token=None):
        if isinstance(ids, str):
            raise TypeError("delete() argument 'ids' must be a sequence of str, not str")
        return self._write("delete", list(ids), token, lambda i: i)

    def token_applied(self, token):
        """{shard: whether that shard applied its part of the batch} for every shard."""
        out, _ = self._gather({i: a.token_applied.remote(f"{token}/{i}")
                               for i, a in enumerate(self._actors)}, "token_applied()", "all")
        return dict(sorted(out.items()))

    def delete_by_filter(self, filter):
        out, _ = self._gather({i: a.delete_by_filter.remote(filter)
                               for i, a in enumerate(self._actors)}, "delete_by_filter()", "all")
        for i in sorted(out):
            code, message, _ = out[i]
            if code != 0:
                raise ValueError(message.split(": ", 1)[-1])
        return sum(r[2] for r in out.values())

    # Reads ---------------------------------------------------------------------------------

    def get(self, doc_id):
        i = shard_of(doc_id, self.shards)
        out, _ = self._gather({i: self._actors[i].get.remote(doc_id)}, "get()", "all")
        return out[i]

    def fetch(self, ids, *, output_fields=None, include_vector=True):
        ids = list(ids)
        parts = {}
        for doc_id in ids:
            parts.setdefault(shard_of(doc_id, self.shards), []).append(doc_id)
        out, _ = self._gather({i: self._actors[i].fetch.remote(part, output_fields, include_vector)
                               for i, part in parts.items()}, "fetch()", "all")
        found = {}
        for part in out.values():
            found.update(part)
        return {doc_id: found[doc_id] for doc_id in ids if doc_id in found}

    def count(self):
        # Every shard, whatever the consistency: a count without some shards would look whole.
        out, _ = self._gather({i: a.count.remote() for i, a in enumerate(self._actors)},
                              "count()", "all")
        return sum(out.values())

    @property
    def stats(self):
        out, _ = self._gather({i: a.stats.remote() for i, a in enumerate(self._actors)},
                              "stats", "all")
        return ShardedStats([out[i] for i in range(self.shards)])

    @property
    def schema(self):
        out, _ = self._gather({0: self._actors[0].schema.remote()}, "schema", "all")
        return out[0]

    # Queries -------------------------------------------------------------------------------

    def _index_types(self):
        """{vector column: its index type code}, from shard 0, kept until this driver changes
        an index or a column (the schema itself carries whole graphs, too big to fetch per
        query)."""
        if self._types is None:
            out, _ = self._gather({0: self._actors[0].index_types.remote()}, "query()", "all")
            self._types = out[0]
        return self._types

    def _per_shard_topk(self, q, topk):
        """topk, or topk x oversample (rounded up) when the query takes a graph or IVF route."""
        if self.oversample == 1.0 or self.shards == 1:
            return topk
        state = _state(q)
        param = state.get("param") or {}
        kind = self._index_types().get(q.field_name)
        approximate = kind in (nimb.IndexType.HNSW, nimb.IndexType.IVF, nimb.IndexType.VAMANA,
                               nimb.IndexType.HNSW_RABITQ)
        if not approximate or param.get("is_linear"):
            return topk
        return int(math.ceil(topk * self.oversample))

    def _fan_out(self, calls, what):
        """Runs the same list of query() calls on every shard; {shard: [hits per call]}."""
        out, missing = self._gather({i: a.query_batch.remote(calls)
                                     for i, a in enumerate(self._actors)}, what)
        messages = set()
        for _, notes in out.values():
            messages.update(notes)
        for text in sorted(messages):
            warnings.warn(text, UserWarning, stacklevel=3)
        return {i: hits for i, (hits, _) in out.items()}, missing

    @staticmethod
    def _merge(lists, topk):
        """The best topk of several ranked lists: the highest score first (every metric scores
        higher for nearer: L2 as the negated distance), then by id."""
        merged = [d for hits in lists for d in hits]
        merged.sort(key=lambda d: (-d.score, d.id))
        return merged[:topk]

    def query(self, queries=None, *, vectors=None, topk=10, filter=None, include_vector=False,
              output_fields=None, reranker=None):
        """Like Collection.query: each shard answers with its own top hits and the driver
        merges them exactly (score, then id); several queries are fused on the driver."""
        return self.query_batch([dict(queries=queries, vectors=vectors, topk=topk, filter=filter,
                                      include_vector=include_vector,
                                      output_fields=output_fields, reranker=reranker)])[0]

    def _with_corpus(self, queries):
        """Full-text queries carrying the BM25 figures of every shard added up (document
        count, mean length, each term's document frequency), so that each shard scores like
        one collection; other queries unchanged. One extra round trip when any is full text."""
        fts = [n for n, q in enumerate(queries) if q.has_fts()]
        if not fts or self.shards == 1:
            return queries
        asked = [queries[n] for n in fts]
        out, _ = self._gather({i: a.fts_stats.remote(asked) for i, a in enumerate(self._actors)},
                              "query()")
        queries = list(queries)
        for k, n in enumerate(fts):
            parts = [out[i][k] for i in sorted(out) if out[i][k] is not None]
            if not parts:
                continue  # no full-text index: each document scores on its own text alone
            count = sum(p["doc_count"] for p in parts)
            df = {}
            for p in parts:
                for term, v in p["df"].items():
                    df[term] = df.get(term, 0) + v
            corpus = {"doc_count": count, "df": df,
                      "avg_doc_len": (sum(p["avg_doc_len"] * p["doc_count"] for p in parts) / count
                                      if count else 0.0)}
            state = _state(queries[n])
            state["fts_corpus"] = corpus
            queries[n] = _with_state(state)
        return queries

    def query_batch(self, calls):
        """Several query() calls (dicts of its keyword arguments), one round trip per shard
        (two when some query is full text)."""
        parsed, flat = [], []
        for kwargs in calls:
            kwargs = dict(kwargs)
            qs = _query_list(kwargs.pop("queries", None), kwargs.pop("vectors", None))
            topk = kwargs.pop("topk", 10)
            _check_topk(topk, "query()")
            reranker = kwargs.pop("reranker", None)
            unknown = set(kwargs) - {"filter", "include_vector", "output_fields"}
            if unknown:
                raise TypeError(f"query() got unexpected keyword arguments {sorted(unknown)}")
            parsed.append((len(flat), len(qs), topk, reranker, kwargs))
            flat.extend(qs)
        flat = self._with_corpus(flat)
        plans, shard_calls = [], []
        for at, count, topk, reranker, kwargs in parsed:
            qs = flat[at:at + count]
            if len(qs) == 1:
                k = self._per_shard_topk(qs[0], topk)
                plans.append(("single", len(shard_calls), topk))
                shard_calls.append(dict(queries=qs[0], topk=k, **kwargs))
                continue
            if reranker is not None and not isinstance(reranker, (nimb.RrfReRanker, nimb.WeightedReRanker)) \
                    and not callable(getattr(reranker, "rerank", None)):
                raise TypeError("query() argument 'reranker' must have a callable rerank method")
            sub_topk = 2 * max(topk, 10)
            first = len(shard_calls)
            for q in qs:
                state = _state(q)
                if state.get("param") is None:  # as local fusion runs a sub-query
                    state["param"] = {"type": "hnsw", "ef": sub_topk}
                sq = _with_state(state)
                shard_calls.append(dict(queries=sq, topk=self._per_shard_topk(sq, sub_topk),
                                        **kwargs))
            plans.append(("multi", first, qs, topk, sub_topk, reranker))
        hits, missing = self._fan_out(shard_calls, "query()")
        results = []
        for plan in plans:
            if plan[0] == "single":
                _, at, topk = plan
                docs = self._merge([hits[i][at] for i in sorted(hits)], topk)
            else:
                _, first, qs, topk, sub_topk, reranker = plan
                lists = [self._merge([hits[i][first + j] for i in sorted(hits)], sub_topk)
                         for j in range(len(qs))]
                docs = _fuse(lists, topk, reranker)
            results.append(PartialResult(docs, missing) if missing else docs)
        return results

    def GroupByQuery(self, queries=None, *, vectors=None, group_field, group_topk=3,
                     max_groups=0, filter=None, include_vector=False, output_fields=None):
        """Like Collection.GroupByQuery: the merged top hits (as many as one collection would
        look at) grouped on the driver, groups in order of first sight."""
        if not group_field:
            raise ValueError("group_field must not be empty")
        qs = _query_list(queries, vectors)
        group_topk = max(int(group_topk), 1)
        m = max_groups if max_groups else 128
        internal = max(256, 4 * group_topk * m)
        state = _state(qs[0])
        if not isinstance(state.get("param"), dict):
            state["param"] = {"type": "hnsw"}
        state["param"].setdefault("topk", internal)
        q = _with_state(state)
        fields = None if output_fields is None else list(output_fields)
        wanted = fields if fields is None or group_field in fields else fields + [group_field]
        docs = self.query(q, topk=internal, filter=filter, include_vector=include_vector,
                          output_fields=wanted)
        groups = {}
        for d in docs:
            v = d.fields.get(group_field) if d.has_field(group_field) else None
            key = "__null__" if v is None else v if isinstance(v, str) else json.dumps(v)
            members = groups.setdefault(key, [])
            if len(members) < group_topk:
                members.append(d)
        items = list(groups.items())
        if max_groups and len(items) > max_groups:
            items.sort(key=lambda kv: -(kv[1][0].score if kv[1] else 0.0))
            items = items[:max_groups]
        if fields is not None and group_field not in fields:
            items = [(k, [_project(d, fields, include_vector) for d in v]) for k, v in items]
        return dict(items)

    # Index, column and maintenance operations ------------------------------------------------

    def create_index(self, field_name, index_param, option=None):
        self._broadcast("create_index", field_name, index_param, option)

    def drop_index(self, field_name):
        self._broadcast("drop_index", field_name)

    def optimize(self, option):
        self._broadcast("optimize", option)

    def flush(self):
        self._broadcast("flush")

    def add_column(self, field_schema, expression="", option=None):
        self._broadcast("add_column", field_schema, expression, option)

    def alter_column(self, old_name, new_name=None, field_schema=None, option=None):
        self._broadcast("alter_column", old_name, new_name, field_schema, option)

    def drop_column(self, field_name):
        self._broadcast("drop_column", field_name)

    def reshard(self, shards, *, nodes=None, batch=1000):
        """Moves documents so that `shards` shards hold them by shard_of(id, shards), then
        rebuilds every built index. Offline: no other driver may write meanwhile. Resumable:
        the manifest records the move before anything moves, and open() (or this call again)
        finishes an interrupted one."""
        if isinstance(shards, bool) or not isinstance(shards, int) or shards < 1:
            raise ValueError(f"reshard() argument 'shards' must be a positive int, got {shards!r}")
        m = self._manifest
        if "reshard" not in m:
            if shards == m["shards"]:
                return
            extra = shards - m["shards"]
            if nodes is not None and len(nodes) != max(extra, 0):
                raise ValueError("reshard() argument 'nodes' must name one node per new shard")
            paths = m["paths"] + [os.path.join(self.path, f"shard-{i}")
                                  for i in range(m["shards"], shards)]
            m = dict(m, reshard={"phase": "copy", "to": shards, "paths": paths,
                                 "nodes": m["nodes"] + (list(nodes or []) or [None] * max(extra, 0)),
                                 "schema": _clean_schema_state(self.schema)})
            _write_atomically(os.path.join(self.path, MANIFEST), json.dumps(m, indent=1))
        elif m["reshard"].get("to", m["shards"]) != shards:
            raise ValueError(f"an interrupted reshard to {m['reshard']['to']} shards must finish first")
        for a in self._actors:
            ray.kill(a, no_restart=True)
        self._actors = []
        m = _finish_reshard(self.path, m, self._open_kwargs, self._actor_options, batch)
        fresh = ShardedCollection.open(self.path, consistency=self.consistency,
                                       oversample=self.oversample, timeout=self.timeout,
                                       actor_options=self._actor_options, **self._open_kwargs)
        self.__dict__.update(fresh.__dict__)


def _actor_defaults(actor_options):
    options = {"num_cpus": 0, "max_restarts": -1, "max_task_retries": 0}
    options.update(actor_options or {})
    return options


def _index_classes():
    classes = [nimb.HnswIndexParam, nimb.IVFIndexParam, nimb.FlatIndexParam,
               nimb.VamanaIndexParam, nimb.HnswRabitqIndexParam, nimb.DiskAnnIndexParam,
               nimb.InvertIndexParam, nimb.FtsIndexParam]
    return {cls().type: cls for cls in classes}


def _param_object(param):
    """The parameter object a stored index_param describes (its settings, not what a build
    left in it), or None."""
    if not isinstance(param, dict) or "type" not in param:
        return None
    cls = _index_classes().get(param["type"])
    if cls is None:
        return None
    keys = json.loads(cls().__getstate__()).keys()
    obj = cls.__new__(cls)
    obj.__setstate__(json.dumps({k: v for k, v in param.items() if k in keys}))
    return obj


def _clean_schema_state(schema):
    """The schema as new shards start with it: the same columns and index settings, nothing
    built; and the columns whose index was built, to build again once documents moved."""
    state = json.loads(schema.__getstate__())
    built = []
    for kind in ("fields", "vectors"):
        for col in state.get(kind) or []:
            param = col.get("index_param")
            if isinstance(param, dict) and param.get("built"):
                built.append(col["name"])
    return {"schema": schema.__getstate__(), "built": built}


def _schema_from_clean(clean):
    schema = nimb.CollectionSchema.__new__(nimb.CollectionSchema)
    schema.__setstate__(clean["schema"])
    fields = [nimb.FieldSchema(f.name, f.data_type, f.nullable, index_param=_param_object(f.index_param))
              for f in schema.fields]
    vectors = [nimb.VectorSchema(v.name, v.data_type, v.dimension,
                                 index_param=_param_object(v.index_param)) for v in schema.vectors]
    return nimb.CollectionSchema(schema.name, fields=fields, vectors=vectors), schema


def _finish_reshard(prefix, m, open_kwargs, actor_options, batch):
    """Carries a recorded reshard to its end; each phase can run again after a crash: copies
    are upserts, removals are deletes, and the manifest moves on only after a phase."""
    r = m["reshard"]
    paths, nodes = r["paths"], r["nodes"]
    new_schema, old_schema = _schema_from_clean(r["schema"])

    def make(path, schema):
        import nimb_native as n

        if not os.path.exists(os.path.join(path, "schema.json")):
            n.create_and_open(path, schema)
        return True

    make_remote = ray.remote(num_cpus=0)(make)
    ray.get([make_remote.options(scheduling_strategy=_placement(nodes[i])).remote(paths[i], new_schema)
             for i in range(len(paths))])
    remote = ray.remote(ShardActor)
    actors = [remote.options(scheduling_strategy=_placement(nodes[i]),
                             **_actor_defaults(actor_options)).remote(i, paths[i], open_kwargs)
              for i in range(len(paths))]
    manifest_path = os.path.join(prefix, MANIFEST)
    try:
        if r["phase"] == "copy":
            old, new = m["shards"], r["to"]
            for i in range(old):
                ids = list(dict.fromkeys(ray.get(actors[i].call.remote("ids", [], {}))))
                moving = [x for x in ids if shard_of(x, new) != i]
                for b in range(0, len(moving), batch):
                    found = ray.get(actors[i].fetch.remote(moving[b:b + batch], None, True))
                    parts = {}
                    for doc in found.values():
                        parts.setdefault(shard_of(doc.id, new), []).append(doc)
                    for j, part in parts.items():
                        code, message = ray.get(actors[j].write.remote(
                            "upsert", part, f"reshard-{old}-{new}-{i}-{b}/{j}"))
                        if code != 0:
                            raise RuntimeError(f"reshard: copying to shard {j}: {message}")
            m = dict(m, shards=new, paths=paths[:new], nodes=nodes[:new],
                     reshard=dict(r, phase="cleanup", **{"from": old}))
            _write_atomically(manifest_path, json.dumps(m, indent=1))
            r = m["reshard"]
        new = m["shards"]
        for i in range(len(paths)):
            ids = list(dict.fromkeys(ray.get(actors[i].call.remote("ids", [], {}))))
            doomed = [x for x in ids if i >= new or shard_of(x, new) != i]
            for b in range(0, len(doomed), batch):
                code, message = ray.get(actors[i].write.remote(
                    "delete", doomed[b:b + batch], f"reshard-{new}-delete-{i}-{b}-{len(doomed)}"))
                if code != 0:
                    raise RuntimeError(f"reshard: removing moved documents from shard {i}: {message}")
        for name in r["schema"]["built"]:
            column = old_schema.vector(name) or old_schema.field(name)
            param = _param_object(column.index_param)
            ray.get([actors[i].call.remote("create_index", [name, param], {}) for i in range(new)])
        ray.get([actors[i].call.remote("flush", [], {}) for i in range(new)])
    finally:
        for a in actors:
            ray.kill(a, no_restart=True)
    m = {k: v for k, v in m.items() if k != "reshard"}
    _write_atomically(manifest_path, json.dumps(m, indent=1))
    # Directories of shards that are gone, once the manifest no longer names them.
    gone = paths[m["shards"]:]

    def remove(path):
        import nimb_native as n

        for _ in range(100):  # until the killed actor's process let go of the lock
            try:
                n.destroy(path)
                return True
            except ValueError:
                time.sleep(0.1)
        n.destroy(path)
        return True

    remove_remote = ray.remote(num_cpus=0)(remove)
    ray.get([remove_remote.options(scheduling_strategy=_placement(nodes[m["shards"] + k])).remote(p)
             for k, p in enumerate(gone)])
    return m


def _cause(e):
    """The line of a Ray error that says why: the shard's own exception when it raised one."""
    lines = [ln.strip() for ln in str(e).splitlines() if ln.strip()]
    for ln in reversed(lines):
        if "Error:" in ln or "Exception:" in ln:
            return ln
    return lines[-1] if lines else type(e).__name__


def _placement(node):
    if node is None:
        return None
    from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

    return NodeAffinitySchedulingStrategy(node_id=node, soft=False)


def _project(doc, fields, include_vector):
    kept = {k: v for k, v in doc.fields.items() if k in fields}
    return nimb.Doc(doc.id, score=doc.score, fields=kept,
                    vectors=doc.vectors if include_vector else None)


def _fuse(lists, topk, reranker):
    """Several queries' merged hits fused as one collection fuses them: reciprocal rank
    (RrfReRanker), min-max normalised weighted scores (WeightedReRanker), raw scores summed
    (no reranker), or the reranker's own rerank()."""
    if reranker is not None and not isinstance(reranker, (nimb.RrfReRanker, nimb.WeightedReRanker)):
        return list(reranker.rerank(lists, topk))
    rrf = isinstance(reranker, nimb.RrfReRanker)
    weights = list(reranker.weights) if isinstance(reranker, nimb.WeightedReRanker) else []
    rank_constant = reranker.rank_constant if rrf else 60.0
    fused, order, first = {}, [], {}
    for j, hits in enumerate(lists):
        weight = weights[j] if j < len(weights) else 1.0
        scores = [d.score for d in hits]
        if isinstance(reranker, nimb.WeightedReRanker) and scores:
            lo, hi = min(scores), max(scores)
            span = max(hi - lo, 1e-12)
            scores = [(s - lo) / span for s in scores]
        for r, d in enumerate(hits):
            contribution = weight * (1.0 / (r + rank_constant + 1.0) if rrf else scores[r])
            if d.id not in fused:
                fused[d.id] = contribution
                first[d.id] = d
                order.append(d.id)
            else:
                fused[d.id] += contribution
    ranked = sorted(range(len(order)),
                    key=lambda n: (math.isnan(fused[order[n]]),
                                   0.0 if math.isnan(fused[order[n]]) else -fused[order[n]], n))
    out = []
    for n in ranked[:topk]:
        d = first[order[n]]
        out.append(nimb.Doc(d.id, score=fused[d.id], fields=d.fields, vectors=d.vectors))
    return out
