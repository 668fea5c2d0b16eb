"""CollectionStats: the empty snapshot, a fresh collection, log counters through writes and
checkpoints, and index shapes read from the columns' stored index descriptions."""

import json
import os

import pytest

import nimb_native as nimb

SCHEMA = nimb.CollectionSchema(
    "stats_demo",
    fields=[nimb.FieldSchema("x", nimb.DataType.INT64, nullable=True)],
    vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 2)],
)

LOG_FIELDS = ["wal_active_seq", "wal_checkpoint_seq", "wal_ops_since_checkpoint",
              "wal_bytes_since_checkpoint"]
INDEX_FIELDS = ["indexed_field_count", "ivf_index_count", "hnsw_index_count",
                "diskann_index_count", "ivf_centroid_count", "ivf_posting_count",
                "hnsw_graph_node_count", "hnsw_graph_edge_count"]
QUERY_FIELDS = [
    "query_count", "fts_query_count", "ann_hnsw_query_count", "ann_ivf_query_count",
    "ann_linear_query_count", "ann_queries_with_filter_count", "ann_queries_with_radius_count",
    "ann_queries_with_refiner_count", "ann_prefetch_query_count", "ann_candidates_scanned_total",
    "ann_candidates_scanned_max", "ann_diskann_query_count", "ann_recent_window_size",
    "ann_recent_candidates_avg", "ann_recent_candidates_max", "ann_hnsw_recent_candidates_avg",
    "ann_hnsw_recent_candidates_max", "ann_ivf_recent_candidates_avg",
    "ann_ivf_recent_candidates_max", "ann_linear_recent_candidates_avg",
    "ann_linear_recent_candidates_max", "ann_diskann_recent_candidates_avg",
    "ann_diskann_recent_candidates_max",
]
NUMBER_FIELDS = ["doc_count"] + LOG_FIELDS + INDEX_FIELDS + QUERY_FIELDS


def numbers(stats, names):
    return {n: getattr(stats, n) for n in names}


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "coll")


# ---------------------------------------------------------------------------------------------
# The class


def test_empty_snapshot_is_all_zero():
    s = nimb.CollectionStats()
    assert nimb.CollectionStats.__doc__ == "Python-facing snapshot of collection runtime statistics."
    public = {n for n in dir(s) if not n.startswith("_")}
    assert public == set(NUMBER_FIELDS) | {"collection_name", "read_only"}
    assert s.collection_name == "" and s.read_only is False
    for name in NUMBER_FIELDS:
        value = getattr(s, name)
        assert type(value) is int and value == 0, name


@pytest.mark.parametrize("name", ["doc_count", "collection_name", "read_only", "query_count"])
def test_snapshot_attributes_are_read_only(name):
    with pytest.raises(AttributeError):
        setattr(nimb.CollectionStats(), name, 1)


def test_empty_snapshot_takes_no_arguments():
    with pytest.raises(TypeError):
        nimb.CollectionStats(1)


# ---------------------------------------------------------------------------------------------
# Through a handle


READERS = [
    ("stats", lambda c: c.stats),
    ("collect_stats", lambda c: c.collect_stats()),
    ("stats_status", lambda c: c.stats_status().stats),
]


@pytest.mark.parametrize("name, read", READERS, ids=[r[0] for r in READERS])
def test_fresh_collection(path, name, read):
    s = read(nimb.create_and_open(path, SCHEMA))
    assert isinstance(s, nimb.CollectionStats)
    assert (s.collection_name, s.read_only) == ("stats_demo", False)
    expected = dict.fromkeys(NUMBER_FIELDS, 0)
    expected["wal_active_seq"] = 1
    assert numbers(s, NUMBER_FIELDS) == expected


def test_stats_status_wraps_the_snapshot(path):
    c = nimb.create_and_open(path, SCHEMA)
    r = c.stats_status()
    assert isinstance(r, nimb.StatusWithStats)
    assert (r.status.code, r.status.message) == (0, "")
    assert r.stats.collection_name == "stats_demo"


def test_each_read_is_a_new_snapshot(path):
    c = nimb.create_and_open(path, SCHEMA, durability_mode="manual")
    before = c.stats
    c.insert([nimb.Doc("a"), nimb.Doc("a")])
    after = c.stats
    assert before is not after
    assert (before.doc_count, before.wal_ops_since_checkpoint) == (0, 0)
    # Duplicate ids are counted.
    assert (after.doc_count, after.wal_ops_since_checkpoint) == (2, 1)


def test_log_counters_through_writes_and_checkpoints(path):
    c = nimb.create_and_open(path, SCHEMA, durability_mode="manual")
    c.insert([nimb.Doc("a", fields={"x": 1})])
    c.delete(["zz"])
    wal = os.path.join(path, "wal-1.jsonl")
    s = c.stats
    assert numbers(s, LOG_FIELDS) == {
        "wal_active_seq": 1, "wal_checkpoint_seq": 0,
        "wal_ops_since_checkpoint": 2, "wal_bytes_since_checkpoint": os.path.getsize(wal)}
    for k in range(1, 4):
        c.flush()
        s = c.stats
        assert numbers(s, LOG_FIELDS) == {
            "wal_active_seq": k + 1, "wal_checkpoint_seq": k,
            "wal_ops_since_checkpoint": 0, "wal_bytes_since_checkpoint": 0}
        assert s.doc_count == 1


def test_automatic_checkpoint_resets_the_counters(path):
    c = nimb.create_and_open(path, SCHEMA, durability_mode="interval", checkpoint_interval=2)
    c.insert([nimb.Doc("a")])
    assert c.stats.wal_ops_since_checkpoint == 1
    c.insert([nimb.Doc("b")])
    s = c.stats
    assert (s.wal_ops_since_checkpoint, s.wal_bytes_since_checkpoint) == (0, 0)
    assert (s.wal_active_seq, s.wal_checkpoint_seq, s.doc_count) == (2, 1, 2)


def test_read_only_reports_the_shared_engine_option(path):
    writer = nimb.create_and_open(path, SCHEMA)
    assert not writer.stats.read_only
    reader = nimb.open(path, option=nimb.CollectionOption(read_only=True))
    assert reader.stats.read_only and writer.stats.read_only
    nimb.open(path)
    assert not reader.stats.read_only


def test_manifest_is_read_at_snapshot_time(path):
    c = nimb.create_and_open(path, SCHEMA)
    manifest = os.path.join(path, "manifest.json")
    with open(manifest, "w") as f:
        json.dump({"wal_active_seq": 9, "wal_checkpoint_seq": 7, "wal_ops_since_checkpoint": 0,
                   "wal_bytes_since_checkpoint": 0}, f)
    assert (c.stats.wal_active_seq, c.stats.wal_checkpoint_seq) == (9, 7)

    with open(manifest, "w") as f:
        f.write("{garbage")
    r = c.stats_status()
    assert r.status.ok()
    assert (r.stats.wal_active_seq, r.stats.wal_checkpoint_seq) == (0, 0)

    os.remove(manifest)
    s = c.stats  # writes a fresh manifest
    assert (s.wal_active_seq, s.wal_checkpoint_seq) == (0, 0)
    assert os.path.exists(manifest)


def test_destroyed_handle_reports_from_memory(path):
    c = nimb.create_and_open(path, SCHEMA)
    c.insert([nimb.Doc("a")])
    c.destroy()
    s = c.stats
    assert (s.collection_name, s.doc_count) == ("stats_demo", 1)
    assert not os.path.exists(path)


# ---------------------------------------------------------------------------------------------
# Index shapes


def open_hand_made(path, vector_params, field_params=()):
    """Writes a collection directory by hand with the given index descriptions, then opens it."""
    os.makedirs(path)
    schema = {
        "name": "hand",
        "fields": [{"name": f"f{i}", "data_type": "String", "nullable": True, "index_param": p}
                   for i, p in enumerate(field_params)],
        "vectors": [{"name": f"v{i}", "data_type": "VectorFp32", "dimension": 2,
                     "index_param": p} for i, p in enumerate(vector_params)],
    }
    files = {
        "schema.json": schema,
        "docs.json": [],
        "manifest.json": {"wal_active_seq": 4, "wal_checkpoint_seq": 3,
                          "wal_ops_since_checkpoint": 0, "wal_bytes_since_checkpoint": 0},
    }
    for name, content in files.items():
        with open(os.path.join(path, name), "w") as f:
            json.dump(content, f)
    return nimb.open(path)


def shape(stats):
    return tuple(getattr(stats, n) for n in INDEX_FIELDS)


#       indexed, ivf, hnsw, diskann, centroids, postings, nodes, edges
NONE = (0, 0, 0, 0, 0, 0, 0, 0)
INDEXED = (1, 0, 0, 0, 0, 0, 0, 0)
HNSW = (1, 0, 1, 0, 0, 0, 0, 0)
IVF = (1, 1, 0, 0, 0, 0, 0, 0)
DISKANN = (1, 0, 0, 1, 0, 0, 0, 0)


@pytest.mark.parametrize(
    "param, expected",
    [
        (None, NONE),
        ("hnsw", NONE),
        ([{"type": "hnsw"}], NONE),
        ({}, INDEXED),
        ({"type": "hnsw"}, HNSW),
        ({"type": 1}, HNSW),
        ({"type": "ivf"}, IVF),
        ({"type": 2}, IVF),
        ({"type": "diskann"}, DISKANN),
        ({"type": "vamana"}, DISKANN),
        ({"type": 5}, DISKANN),
        ({"type": 6}, DISKANN),
        ({"type": 12}, DISKANN),
        ({"type": 13}, DISKANN),
        ({"type": 3}, INDEXED),
        ({"type": 4}, INDEXED),
        ({"type": "hnsw_rabitq"}, INDEXED),
        ({"type": "flat"}, INDEXED),
        ({"type": "HNSW"}, INDEXED),
        ({"type": 0}, INDEXED),
        ({"type": 7}, INDEXED),
        ({"type": -1}, INDEXED),
        ({"type": None}, INDEXED),
        ({"type": True}, INDEXED),
        ({"type": [1]}, INDEXED),
        ({"type": "ivf", "coarse_centroids": [[0.0, 0.0]] * 16, "postings": [[1, 2], [3], []]},
         (1, 1, 0, 0, 16, 3, 0, 0)),
        ({"type": 2, "coarse_centroids": {"a": 1}, "postings": [[1], 5, "ab", [2, 3, 4]]},
         (1, 1, 0, 0, 0, 4, 0, 0)),
        ({"type": "ivf", "coarse_centroids": [1, 2], "postings": {"a": [1]}},
         (1, 1, 0, 0, 2, 0, 0, 0)),
        ({"type": "hnsw", "graph": {"adj": {"a": ["b", "c"], "b": ["a"], "c": 5}}},
         (1, 0, 1, 0, 0, 0, 3, 3)),
        ({"type": 1, "graph": {"adj": {}}}, HNSW),
        ({"type": 1, "graph": {"adj": [["a"]]}}, HNSW),
        ({"type": 1, "graph": [1, 2], "adj": {"a": ["b"]}}, HNSW),
        # Shapes count only for the kind they belong to.
        ({"type": "hnsw", "coarse_centroids": [[1.0]], "postings": [[1]]}, HNSW),
        ({"type": "ivf", "graph": {"adj": {"a": ["b"]}}}, IVF),
        ({"type": "diskann", "graph": {"adj": {"a": ["b"]}}, "postings": [[1]]}, DISKANN),
    ],
    ids=repr,
)
def test_index_shape_of_one_column(path, param, expected):
    assert shape(open_hand_made(path, [param]).stats) == expected


def test_index_shapes_add_up_over_columns(path):
    c = open_hand_made(path, [
        {"type": "ivf", "coarse_centroids": [[1.0], [2.0]], "postings": [[1], [2, 3]]},
        {"type": 2, "coarse_centroids": [[1.0]], "postings": [[4, 5, 6]]},
        {"type": "hnsw", "graph": {"adj": {"x": [], "y": [1, 2, 3, 4]}}},
        {"type": 1, "graph": {"adj": {"z": ["x"]}}},
        {"type": "vamana"},
        {"type": 3},
        None,
    ])
    assert shape(c.stats) == (6, 2, 2, 1, 3, 6, 3, 5)


def test_scalar_field_index_params_are_not_counted(path):
    c = open_hand_made(path, [], field_params=[{"type": "hnsw"}, {"type": "invert"}])
    assert shape(c.stats) == NONE


def test_hand_made_collection_reports_its_manifest(path):
    s = open_hand_made(path, []).stats
    assert (s.collection_name, s.wal_active_seq, s.wal_checkpoint_seq) == ("hand", 4, 3)


@pytest.mark.parametrize(
    "param, expected",
    [
        (nimb.HnswIndexParam(), HNSW),
        (nimb.IVFIndexParam(), IVF),
        (nimb.DiskAnnIndexParam(), DISKANN),
        (nimb.VamanaIndexParam(), DISKANN),
        (nimb.FlatIndexParam(), INDEXED),
        (nimb.HnswRabitqIndexParam(), INDEXED),
    ],
    ids=lambda p: type(p).__name__ if not isinstance(p, tuple) else "",
)
def test_index_kinds_of_the_parameter_classes(path, param, expected):
    schema = nimb.CollectionSchema(
        "p", vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 2, index_param=param)])
    assert shape(nimb.create_and_open(path, schema).stats) == expected
