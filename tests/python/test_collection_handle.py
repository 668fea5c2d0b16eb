"""Collection handles within one process: opening, creating and destroying, CollectionOption,
the registries that make handles of one path share state, read-only rules and path keys.

"Another process" is stood in for by an flock taken from Python on a second descriptor of
nimb.lock: flock conflicts between open file descriptions even inside one process.
"""

import fcntl
import gc
import json
import os
import pathlib
import warnings

import pytest

import nimb_native as nimb

SCHEMA = nimb.CollectionSchema(
    "books",
    fields=[nimb.FieldSchema("x", nimb.DataType.INT64, nullable=True)],
    vectors=[nimb.VectorSchema("v", nimb.DataType.VECTOR_FP32, 2)],
)
OTHER_SCHEMA = nimb.CollectionSchema("other", fields=[nimb.FieldSchema("y", nimb.DataType.STRING)])
READ_ONLY = nimb.CollectionOption(read_only=True)

WRITER_REFUSED = (
    "Collection at {} is already open as read-only in this process. "
    "Close all read-only handles before opening for writing."
)
DURABILITY_MESSAGE = "durability_mode must be one of: always, interval, manual"


def quoted(path):
    """A path as the lock messages show it: a double-quoted string literal."""
    return json.dumps(path, ensure_ascii=False)


def doc(i, x=None):
    return nimb.Doc(i, vectors={"v": [1.0, 2.0]}, fields={} if x is None else {"x": x})


def ids_of(handle, candidates):
    return sorted(i for i in candidates if handle.get(i) is not None)


def can_flock(path, mode):
    """Whether a second descriptor of the lock file could take `mode` right now."""
    fd = os.open(os.path.join(path, "nimb.lock"), os.O_RDWR)
    try:
        fcntl.flock(fd, mode | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "coll")


@pytest.fixture
def foreign_lock(path):
    """Takes an flock on the collection's lock file through a descriptor of its own."""
    fds = []

    def take(mode):
        os.makedirs(path, exist_ok=True)
        fd = os.open(os.path.join(path, "nimb.lock"), os.O_RDWR | os.O_CREAT)
        fds.append(fd)
        fcntl.flock(fd, mode | fcntl.LOCK_NB)

    yield take
    for fd in fds:
        os.close(fd)


def created(path):
    """Creates the collection and lets the handle go, releasing its flock."""
    nimb.create_and_open(path, SCHEMA)
    gc.collect()


# ---------------------------------------------------------------------------------------------
# CollectionOption


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, (False, True, 0)),
        ({"read_only": True, "enable_mmap": False, "segment_num": 7}, (True, False, 7)),
        ({"segment_num": 2**32 - 1}, (False, True, 2**32 - 1)),
        ({"index_cache_size": 0, "max_doc_id": 0, "latency_mode": False}, (False, True, 0)),
    ],
)
def test_option_stores_three_fields_and_does_not_warn_for_defaults(kwargs, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        o = nimb.CollectionOption(**kwargs)
    assert (o.read_only, o.enable_mmap, o.segment_num) == expected


@pytest.mark.parametrize(
    "kwargs, named",
    [
        ({"index_cache_size": 5}, "index_cache_size"),
        ({"max_doc_id": 1}, "max_doc_id"),
        ({"latency_mode": True}, "latency_mode"),
        ({"index_cache_size": 5, "latency_mode": True}, "index_cache_size, latency_mode"),
        # Named in a fixed order, whatever the keyword order.
        ({"latency_mode": True, "max_doc_id": 9, "index_cache_size": 2**64 - 1},
         "index_cache_size, max_doc_id, latency_mode"),
    ],
)
def test_option_warns_once_about_ignored_fields(kwargs, named):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nimb.CollectionOption(**kwargs)
    assert [(w.category, str(w.message)) for w in caught] == [(
        UserWarning,
        "CollectionOption: the following fields are accepted for API compatibility but are not "
        f"yet applied in nimb-native: {named}. They will be ignored.",
    )]


def test_option_warning_configured_as_error_is_raised():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="latency_mode"):
            nimb.CollectionOption(latency_mode=True)


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"segment_num": -1}, OverflowError),
        ({"segment_num": 2**32}, OverflowError),
        ({"index_cache_size": -5}, OverflowError),
        ({"max_doc_id": 2**64}, OverflowError),
        ({"read_only": 1}, TypeError),
        ({"enable_mmap": None}, TypeError),
        ({"latency_mode": "yes"}, TypeError),
        ({"segment_num": "1"}, TypeError),
        ({"segment_num": 1.0}, TypeError),
    ],
)
def test_option_rejects_bad_values(kwargs, exc):
    with pytest.raises(exc):
        nimb.CollectionOption(**kwargs)


@pytest.mark.parametrize("attr", ["read_only", "enable_mmap", "segment_num"])
def test_option_attributes_are_read_only(attr):
    with pytest.raises(AttributeError):
        setattr(nimb.CollectionOption(), attr, 1)


def test_collection_class_has_no_constructor():
    assert nimb.Collection.__doc__ == "Python-facing collection handle."
    with pytest.raises(TypeError, match="^No constructor defined for Collection$"):
        nimb.Collection()


# ---------------------------------------------------------------------------------------------
# create_and_open


@pytest.mark.parametrize(
    "option, expected",
    [
        (None, (False, True, 0)),
        (nimb.CollectionOption(enable_mmap=False, segment_num=3), (False, False, 3)),
        (READ_ONLY, (True, True, 0)),
    ],
)
def test_create_writes_initial_storage_and_reports_attributes(path, option, expected):
    c = nimb.create_and_open(path, SCHEMA, option=option)
    assert sorted(os.listdir(path)) == ["docs.json", "manifest.json", "nimb.lock", "schema.json"]
    assert c.path == path
    o = c.option
    assert (o.read_only, o.enable_mmap, o.segment_num) == expected
    s = c.schema
    assert (s.name, [f.name for f in s.fields], [(v.name, v.dimension) for v in s.vectors]) == (
        "books", ["x"], [("v", 2)])
    assert c.count() == 0
    # Whatever the option says, creating takes the writer's lock.
    assert not can_flock(path, fcntl.LOCK_SH)


def test_create_status_form_returns_the_handle(path):
    r = nimb.create_and_open_status(path, SCHEMA)
    assert isinstance(r, nimb.StatusWithCollection)
    assert (r.status.code, r.status.message) == (0, "")
    assert isinstance(r.collection, nimb.Collection) and r.collection.path == path


def _flushed_then_released(path, option=None):
    c = nimb.create_and_open(path, SCHEMA, option=option)
    c.insert([doc("a", 1)])
    c.flush()
    del c
    gc.collect()


@pytest.mark.parametrize("segments", [0, 2], ids=["docs.json", "docs-N.json"])
def test_create_on_stored_collection_loads_it_and_ignores_the_schema(path, segments):
    _flushed_then_released(path, nimb.CollectionOption(segment_num=segments))
    assert os.path.exists(os.path.join(path, "docs-0.json")) == (segments == 2)
    c = nimb.create_and_open(path, OTHER_SCHEMA)
    assert c.schema.name == "books"
    assert c.get("a").field("x") == 1


def test_create_over_a_schema_without_documents_starts_afresh(path):
    os.makedirs(path)
    with open(os.path.join(path, "schema.json"), "w") as f:
        f.write("not json at all")
    c = nimb.create_and_open(path, OTHER_SCHEMA)
    assert c.schema.name == "other"
    with open(os.path.join(path, "schema.json")) as f:
        assert json.load(f)["name"] == "other"


# ---------------------------------------------------------------------------------------------
# open


def test_open_of_missing_collection_leaves_only_the_lock_file(path):
    with pytest.raises(FileNotFoundError, match="^read schema.json failed: "):
        nimb.open(path)
    assert os.listdir(path) == ["nimb.lock"]
    # The failed call released its flock and registered nothing.
    assert can_flock(path, fcntl.LOCK_EX)
    r = nimb.open_status(path)
    assert r.status.code == 1 and r.status.message.startswith("FileNotFoundError: read schema.json")
    assert r.collection is None
    assert nimb.create_and_open(path, SCHEMA).count() == 0


@pytest.mark.parametrize("mode", ["Always", "", " always", "sync", "MANUAL"])
@pytest.mark.parametrize("opener", ["open", "create_and_open"])
def test_bad_durability_mode_is_refused_before_touching_disk(path, mode, opener):
    args = (path,) if opener == "open" else (path, SCHEMA)
    with pytest.raises(ValueError) as info:
        getattr(nimb, opener)(*args, durability_mode=mode)
    assert str(info.value) == DURABILITY_MESSAGE
    r = getattr(nimb, opener + "_status")(*args, durability_mode=mode)
    assert (r.status.code, r.status.message) == (3, "ValueError: " + DURABILITY_MESSAGE)
    assert r.collection is None
    assert not os.path.exists(path)


def test_open_with_option_none_is_a_writer(path):
    created(path)
    c = nimb.open(path, option=None)
    assert not c.option.read_only and c.insert([doc("a")]).ok()


# ---------------------------------------------------------------------------------------------
# Handles of one path share one engine


def test_two_opens_give_distinct_handles_on_shared_state(path):
    first = nimb.create_and_open(path, SCHEMA, durability_mode="manual")
    second = nimb.open(path)
    third = nimb.open(path)
    assert second is not third and second != third
    assert second.insert([doc("a", 1)]).ok()
    assert first.get("a").field("x") == 1 and third.get("a").field("x") == 1
    assert first.delete(["a"]).ok()
    assert second.get("a") is None and third.count() == 0


def test_later_open_changes_options_seen_by_earlier_handles(path):
    first = nimb.create_and_open(path, SCHEMA, option=nimb.CollectionOption(segment_num=4))
    assert first.option.segment_num == 4
    nimb.open(path, option=nimb.CollectionOption(enable_mmap=False))
    o = first.option
    assert (o.read_only, o.enable_mmap, o.segment_num) == (False, False, 0)
    assert first.option is not first.option


def test_schema_attribute_is_a_copy(path):
    c = nimb.create_and_open(path, SCHEMA)
    a, b = c.schema, c.schema
    assert a is not b and a.name == b.name == "books"


def _reload(path):
    return nimb.open(path, reload=True)


def _recreate(path):
    return nimb.create_and_open(path, OTHER_SCHEMA)


@pytest.mark.parametrize("reopen", [_reload, _recreate], ids=["reload", "create_and_open"])
@pytest.mark.parametrize("mode", ["always", "manual"])
def test_reopening_an_open_path_keeps_older_handles_in_step(path, reopen, mode):
    old = nimb.create_and_open(path, SCHEMA, durability_mode=mode)
    old.insert([doc("a", 1)])
    new = reopen(path)
    assert new.schema.name == "books"
    assert ids_of(old, "abc") == ids_of(new, "abc") == ["a"]

    assert new.insert([doc("b", 2)]).ok()
    assert old.insert([doc("c", 3)]).ok()
    assert old.update([nimb.Doc("a", fields={"x": 10})]).ok()
    for h in (old, new):
        assert ids_of(h, "abc") == ["a", "b", "c"]
        assert h.get("a").field("x") == 10

    new.flush()
    assert old.delete(["b"]).ok()
    # Nothing either handle had acknowledged is lost by yet another reopening.
    newest = reopen(path)
    for h in (old, new, newest):
        assert ids_of(h, "abc") == ["a", "c"]
        assert h.get("a").field("x") == 10


def test_failed_reload_keeps_the_registered_state(path):
    c = nimb.create_and_open(path, SCHEMA, durability_mode="manual")
    c.insert([doc("a")])
    with open(os.path.join(path, "schema.json"), "w") as f:
        f.write("{broken")
    with pytest.raises(RuntimeError, match="parse schema.json failed"):
        nimb.open(path, reload=True)
    assert nimb.open(path).get("a") is not None
    assert c.insert([doc("b")]).ok() and c.count() == 2


def snapshot_files(path):
    return sorted(f for f in os.listdir(path) if f.startswith("docs"))


def test_segment_count_follows_the_latest_open(path):
    c = nimb.create_and_open(path, SCHEMA, option=nimb.CollectionOption(segment_num=3))
    c.insert([doc(f"d{i}") for i in range(5)])
    c.flush()
    assert snapshot_files(path) == ["docs-0.json", "docs-1.json", "docs-2.json"]

    nimb.open(path)  # opening stores a segment count of 0 for every handle
    c.delete(["d0"])
    c.flush()
    assert snapshot_files(path) == ["docs.json"]
    assert nimb.open(path, reload=True).count() == 4

    nimb.create_and_open(path, SCHEMA, option=nimb.CollectionOption(segment_num=2))
    c.delete(["d1"])
    c.flush()
    assert snapshot_files(path) == ["docs-0.json", "docs-1.json"]
    assert ids_of(nimb.open(path, reload=True), [f"d{i}" for i in range(5)]) == ["d2", "d3", "d4"]


# ---------------------------------------------------------------------------------------------
# Read-only handles and the process lock


def test_read_only_handle_shares_the_writers_engine(path):
    writer = nimb.create_and_open(path, SCHEMA, durability_mode="manual")
    writer.insert([doc("a")])
    reader = nimb.open(path, option=READ_ONLY)
    assert reader.get("a") is not None
    # The engine's option is shared, so the writer reports it too ...
    assert writer.option.read_only and reader.option.read_only
    # ... but the writer keeps writing, and the reader sees it at once.
    for status in (writer.insert([doc("b")]), writer.upsert([doc("a", 5)]),
                   writer.update([nimb.Doc("b", fields={"x": 6})]), writer.delete(["zz"])):
        assert status.ok()
    assert reader.get("a").field("x") == 5 and reader.get("b").field("x") == 6
    assert reader.insert([doc("c")]).code == 3
    assert reader.option.read_only and reader.stats.read_only
    writer.flush()
    assert ids_of(nimb.open(path, reload=True), "abc") == ["a", "b"]


def test_read_only_open_replays_the_log(path):
    writer = nimb.create_and_open(path, SCHEMA, durability_mode="manual")
    writer.insert([doc("a", 1)])
    writer.update([nimb.Doc("a", fields={"x": 2})])
    del writer
    gc.collect()
    assert nimb.open(path, option=READ_ONLY).get("a").field("x") == 2


@pytest.mark.parametrize("opener", ["open", "create_and_open"])
def test_writer_refused_while_only_read_only_handles_exist(path, opener):
    created(path)
    readers = [nimb.open(path, option=READ_ONLY), nimb.open(path, option=READ_ONLY)]
    assert can_flock(path, fcntl.LOCK_SH) and not can_flock(path, fcntl.LOCK_EX)
    args = (path,) if opener == "open" else (path, SCHEMA)
    message = WRITER_REFUSED.format(quoted(path))
    with pytest.raises(ValueError) as info:
        getattr(nimb, opener)(*args)
    assert str(info.value) == message
    r = getattr(nimb, opener + "_status")(*args)
    assert (r.status.code, r.status.message, r.collection) == (3, "ValueError: " + message, None)

    readers.clear()
    gc.collect()
    assert nimb.open(path).insert([doc("a")]).ok()


def test_read_only_open_of_a_written_path_keeps_the_exclusive_lock(path):
    writer = nimb.create_and_open(path, SCHEMA)
    reader = nimb.open(path, option=READ_ONLY)
    del writer
    gc.collect()
    # The reader holds the writer's lock object, so a new writer of this process is let in.
    assert not can_flock(path, fcntl.LOCK_SH)
    assert nimb.open(path).insert([doc("a")]).ok()
    assert reader.get("a") is not None


def test_handles_release_the_lock_when_gone(path):
    handles = [nimb.create_and_open(path, SCHEMA, durability_mode="manual"), nimb.open(path)]
    handles[0].insert([doc("a")])
    assert not can_flock(path, fcntl.LOCK_SH)
    handles.pop()
    gc.collect()
    assert not can_flock(path, fcntl.LOCK_SH)
    handles.clear()
    gc.collect()
    assert can_flock(path, fcntl.LOCK_EX)
    # Opened again after release, the directory is read again and the log replayed.
    assert nimb.open(path).get("a") is not None


@pytest.mark.parametrize(
    "held, read_only, message",
    [
        (fcntl.LOCK_EX, False,
         "Collection at {} is already open by another process (flock error: {}). "
         "Close all other processes before reopening."),
        (fcntl.LOCK_SH, False,
         "Collection at {} is already open by another process (flock error: {}). "
         "Close all other processes before reopening."),
        (fcntl.LOCK_EX, True,
         "Collection at {} is locked for writing by another process (flock error: {}). "
         "Wait for the writer to finish before reading."),
    ],
)
def test_lock_held_elsewhere_refuses_at_once(path, foreign_lock, held, read_only, message):
    created(path)
    foreign_lock(held)
    head, tail = message.format(quoted(path), "\0").split("\0")
    with pytest.raises(ValueError) as info:
        nimb.open(path, option=nimb.CollectionOption(read_only=read_only))
    text = str(info.value)
    assert text.startswith(head) and text.endswith(tail) and len(text) > len(head) + len(tail)
    r = nimb.open_status(path, option=nimb.CollectionOption(read_only=read_only))
    assert r.status.code == 3 and r.collection is None


def test_shared_lock_elsewhere_admits_readers(path, foreign_lock):
    created(path)
    foreign_lock(fcntl.LOCK_SH)
    assert nimb.open(path, option=READ_ONLY).count() == 0
    with pytest.raises(ValueError, match="already open by another process"):
        nimb.create_and_open(path, SCHEMA)


# ---------------------------------------------------------------------------------------------
# Path keys


def test_path_attribute_is_the_string_as_passed(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for p in ["rel", "dotted/../dotted2/", str(tmp_path / "abs") + "//"]:
        assert nimb.create_and_open(p, SCHEMA).path == p


def test_trailing_slash_is_a_different_registry_key(path):
    plain = nimb.create_and_open(path, SCHEMA)
    # A different key means a different lock object: this process's own flock refuses it.
    with pytest.raises(ValueError, match="already open by another process"):
        nimb.open(path + "/")
    del plain
    gc.collect()

    # Readers of both keys coexist, each on an engine of its own: an open of one key does not
    # change the options of the other's engine.
    plain = nimb.open(path, option=READ_ONLY)
    slashed = nimb.open(path + "/", option=nimb.CollectionOption(read_only=True, enable_mmap=False))
    assert (plain.path, slashed.path) == (path, path + "/")
    assert plain.option.enable_mmap and not slashed.option.enable_mmap
    nimb.open(path, option=nimb.CollectionOption(read_only=True, enable_mmap=False))
    assert not plain.option.enable_mmap and not slashed.option.enable_mmap


# ---------------------------------------------------------------------------------------------
# destroy


def test_destroy_of_missing_path(tmp_path):
    missing = str(tmp_path / "never")
    assert nimb.destroy(missing) is None
    s = nimb.destroy_status(missing)
    assert isinstance(s, nimb.Status) and (s.code, s.message) == (0, "")


@pytest.mark.parametrize(
    "how",
    [
        lambda h: nimb.destroy(h.path),
        lambda h: nimb.destroy_status(h.path),
        lambda h: h.destroy(),
        lambda h: h.destroy_status(),
    ],
    ids=["destroy", "destroy_status", "handle.destroy", "handle.destroy_status"],
)
def test_destroy_removes_the_directory(path, how):
    c = nimb.create_and_open(path, SCHEMA)
    c.insert([doc("a")])
    result = how(c)
    assert result is None or (result.code, result.message) == (0, "")
    assert not os.path.exists(path)
    # The handle stays usable as an object and reads from memory.
    assert c.path == path and c.get("a") is not None and c.count() == 1


DESTROYED = "was destroyed"

WRITES = [
    ("insert", lambda h: h.insert([doc("n")])),
    ("insert_status", lambda h: h.insert_status([doc("n")])),
    ("upsert", lambda h: h.upsert([doc("a", 9)])),
    ("update", lambda h: h.update([nimb.Doc("a", fields={"x": 9})])),
    ("delete", lambda h: h.delete(["a"])),
    ("delete_status", lambda h: h.delete_status(["a"])),
]


@pytest.mark.parametrize("name, write", WRITES, ids=[w[0] for w in WRITES])
def test_writes_after_destroy_fail_without_resurrecting_the_directory(path, name, write):
    c = nimb.create_and_open(path, SCHEMA)
    other = nimb.open(path)
    c.insert([doc("a", 1)])
    nimb.destroy(path)
    for h in (c, other):
        s = write(h)
        assert s.code == 8 and s.message.startswith("RuntimeError: ") and DESTROYED in s.message
        assert h.get("a").field("x") == 1 and h.get("n") is None
    assert not os.path.exists(path)


def test_flush_and_delete_by_filter_after_destroy(path):
    c = nimb.create_and_open(path, SCHEMA)
    c.insert([doc("a", 1)])
    c.destroy()
    with pytest.raises(RuntimeError, match=DESTROYED):
        c.flush()
    assert c.flush_status().code == 8
    with pytest.raises(RuntimeError, match=DESTROYED):
        c.delete_by_filter("x = 1")
    r = c.delete_by_filter_status("x = 1")
    assert (r.status.code, r.count) == (8, 0)
    c.stats  # reading statistics does not write a manifest either
    assert not os.path.exists(path)


def test_create_after_destroy_is_fresh_and_safe_from_old_handles(path):
    old = nimb.create_and_open(path, SCHEMA)
    old.insert([doc("a", 1)])
    nimb.destroy(path)
    new = nimb.create_and_open(path, OTHER_SCHEMA)
    assert new.count() == 0 and new.schema.name == "other"
    before = sorted(os.listdir(path))

    assert old.insert([doc("b")]).code == 8
    assert old.delete(["a"]).code == 8
    with pytest.raises(RuntimeError):
        old.flush()
    assert old.get("a") is not None and old.count() == 1
    assert new.count() == 0 and sorted(os.listdir(path)) == before

    del old
    gc.collect()
    assert not can_flock(path, fcntl.LOCK_SH)  # the new handle's lock survives the old one
    assert new.insert([doc("c")]).ok()
    assert ids_of(nimb.open(path, reload=True), "abc") == ["c"]


def test_open_after_destroy_does_not_find_the_old_engine(path):
    c = nimb.create_and_open(path, SCHEMA)
    c.destroy()
    with pytest.raises(FileNotFoundError):
        nimb.open(path)


def test_destroy_while_another_handle_holds_the_engine(path):
    first = nimb.create_and_open(path, SCHEMA)
    second = nimb.open(path)
    second.destroy()
    assert first.insert([doc("a")]).code == 8 and not os.path.exists(path)


def not_a_collection(target):
    return (f"destroy() argument 'path': {quoted(target)} does not hold a collection; "
            "nothing was removed")


def _unrelated_files(tmp_path):
    (tmp_path / "mine" / "sub").mkdir(parents=True)
    (tmp_path / "mine" / "notes.txt").write_text("keep me")
    (tmp_path / "mine" / "sub" / "data.bin").write_bytes(b"\0\1")
    return tmp_path / "mine"


def _schema_without_documents(tmp_path):
    created(str(tmp_path / "half"))
    os.remove(tmp_path / "half" / "docs.json")
    return tmp_path / "half"


def _empty_dir(tmp_path):
    (tmp_path / "empty").mkdir()
    return tmp_path / "empty"


def _plain_file(tmp_path):
    (tmp_path / "file").write_text("x")
    return tmp_path / "file"


def listing(target):
    if target.is_file():
        return target.read_text()
    return sorted((str(p.relative_to(target)), p.is_file() and p.read_bytes())
                  for p in target.rglob("*"))


@pytest.mark.parametrize("status_form", [False, True], ids=["raising", "status"])
@pytest.mark.parametrize("setup", [_unrelated_files, _schema_without_documents, _empty_dir,
                                   _plain_file])
def test_destroy_refuses_a_path_without_a_collection(tmp_path, setup, status_form):
    target = setup(tmp_path)
    before = listing(target)
    if status_form:
        s = nimb.destroy_status(str(target))
        assert (s.code, s.message) == (3, "ValueError: " + not_a_collection(str(target)))
    else:
        with pytest.raises(ValueError) as info:
            nimb.destroy(str(target))
        assert str(info.value) == not_a_collection(str(target))
    assert listing(target) == before  # no nimb.lock either


def _lock_and_a_file(tmp_path):
    (tmp_path / "locked").mkdir()
    (tmp_path / "locked" / "nimb.lock").write_bytes(b"")
    (tmp_path / "locked" / "other").write_text("keep me")
    return tmp_path / "locked"


def test_destroy_refuses_a_lock_file_beside_other_files(tmp_path):
    target = _lock_and_a_file(tmp_path)
    before = listing(target)
    with pytest.raises(ValueError) as info:
        nimb.destroy(str(target))
    assert str(info.value) == not_a_collection(str(target))
    assert listing(target) == before


@pytest.mark.parametrize("status_form", [False, True], ids=["raising", "status"])
def test_destroy_removes_what_a_failed_open_left_behind(path, status_form):
    # A create_and_open that fails after taking its lock leaves only nimb.lock.
    os.mkdir(path)
    open(os.path.join(path, "nimb.lock"), "wb").close()
    if status_form:
        assert nimb.destroy_status(path).ok()
    else:
        nimb.destroy(path)
    assert not os.path.exists(path)


def test_destroy_keeps_a_lone_lock_another_process_holds(path, foreign_lock):
    foreign_lock(fcntl.LOCK_SH)
    assert os.listdir(path) == ["nimb.lock"]
    with pytest.raises(ValueError, match="is already open by another process"):
        nimb.destroy(path)
    assert os.listdir(path) == ["nimb.lock"]


@pytest.mark.parametrize("held", [fcntl.LOCK_SH, fcntl.LOCK_EX], ids=["reader", "writer"])
def test_destroy_refuses_a_collection_locked_elsewhere(path, foreign_lock, held):
    created(path)
    before = sorted(os.listdir(path))
    foreign_lock(held)
    with pytest.raises(ValueError) as info:
        nimb.destroy(path)
    assert str(info.value).startswith(
        f"Collection at {quoted(path)} is already open by another process (flock error: ")
    s = nimb.destroy_status(path)
    assert s.code == 3 and "is already open by another process" in s.message
    assert sorted(os.listdir(path)) == before


def test_destroy_with_own_reader_and_a_reader_elsewhere(path, foreign_lock):
    created(path)
    mine = nimb.open(path, option=READ_ONLY)
    foreign_lock(fcntl.LOCK_SH)
    with pytest.raises(ValueError, match="is already open by another process"):
        mine.destroy()
    # This process's handle was detached all the same; the collection is kept.
    assert mine.count() == 0 and nimb.open(path, option=READ_ONLY).count() == 0


# ---------------------------------------------------------------------------------------------
# Paths that cannot be used


def _blocked_by_file(tmp_path):
    (tmp_path / "afile").write_text("x")
    return str(tmp_path / "afile" / "coll"), "create_dir_all failed: "


def _lock_file_is_a_directory(tmp_path):
    os.makedirs(tmp_path / "coll" / "nimb.lock")
    return str(tmp_path / "coll"), f"open lock file {quoted(str(tmp_path / 'coll' / 'nimb.lock'))} failed: "


@pytest.mark.parametrize("setup", [_blocked_by_file, _lock_file_is_a_directory])
@pytest.mark.parametrize("opener", ["open", "create_and_open"])
def test_unusable_directory_is_an_internal_error(tmp_path, setup, opener):
    bad, prefix = setup(tmp_path)
    args = (bad,) if opener == "open" else (bad, SCHEMA)
    with pytest.raises(RuntimeError) as info:
        getattr(nimb, opener)(*args)
    assert str(info.value).startswith(prefix)
    r = getattr(nimb, opener + "_status")(*args)
    assert r.status.code == 8 and r.status.message.startswith("RuntimeError: " + prefix)


@pytest.mark.parametrize(
    "call",
    [
        lambda p: nimb.destroy(p),
        lambda p: nimb.destroy_status(p),
        lambda p: nimb.open(p),
        lambda p: nimb.create_and_open(p, SCHEMA),
    ],
    ids=["destroy", "destroy_status", "open", "create_and_open"],
)
def test_path_with_embedded_nul_never_acts_on_the_shorter_path(tmp_path, call):
    victim = tmp_path / "victim"
    (victim / "data").mkdir(parents=True)
    fresh = tmp_path / "fresh"
    accepted = []
    for bad in (str(victim) + "\0suffix", str(fresh) + "\0"):
        try:
            result = call(bad)
        except (ValueError, TypeError, RuntimeError):
            continue
        if not (isinstance(result, nimb.Status) and not result.ok()):
            accepted.append(bad)
    assert victim.exists() and sorted(os.listdir(victim)) == ["data"]
    assert not fresh.exists()
    assert accepted == []


# ---------------------------------------------------------------------------------------------
# Argument types


MODULE_TYPE_ERRORS = [
    ("open", lambda p: ((pathlib.Path(p),), {}), "path"),
    ("open", lambda p: ((p,), {"option": "ro"}), "option"),
    ("open", lambda p: ((p,), {"option": {"read_only": True}}), "option"),
    ("open", lambda p: ((p,), {"reload": 1}), "reload"),
    ("open", lambda p: ((p,), {"durability_mode": b"always"}), "durability_mode"),
    ("open", lambda p: ((p,), {"checkpoint_interval": -1}), "checkpoint_interval"),
    ("open", lambda p: ((p,), {"checkpoint_interval": 2**64}), "checkpoint_interval"),
    ("open", lambda p: ((p,), {"checkpoint_interval": True}), "checkpoint_interval"),
    ("open", lambda p: ((p,), {"checkpoint_interval": 1.0}), "checkpoint_interval"),
    ("open", lambda p: ((p,), {"max_wal_ops": -1}), "max_wal_ops"),
    ("open", lambda p: ((p,), {"max_wal_bytes": "10"}), "max_wal_bytes"),
    ("create_and_open", lambda p: ((pathlib.Path(p), SCHEMA), {}), "path"),
    ("create_and_open", lambda p: ((p, "books"), {}), "schema"),
    ("create_and_open", lambda p: ((p, SCHEMA), {"option": 1}), "option"),
    ("create_and_open", lambda p: ((p, SCHEMA), {"max_wal_ops": 2**64}), "max_wal_ops"),
    ("destroy", lambda p: ((pathlib.Path(p),), {}), "path"),
]


@pytest.mark.parametrize("status_form", [False, True], ids=["raising", "status"])
@pytest.mark.parametrize("func, make_args, arg", MODULE_TYPE_ERRORS)
def test_module_functions_refuse_wrong_argument_types(path, func, make_args, arg, status_form):
    args, kwargs = make_args(path)
    name = func + "_status" if status_form else func
    with pytest.raises(TypeError) as info:
        getattr(nimb, name)(*args, **kwargs)
    assert f"'{arg}'" in str(info.value)
    assert not os.path.exists(path)


@pytest.mark.parametrize("func", ["open", "open_status", "destroy", "destroy_status"])
def test_module_functions_refuse_none_path(func):
    with pytest.raises(TypeError):
        getattr(nimb, func)(None)


def test_limits_accept_the_full_unsigned_range(path):
    c = nimb.create_and_open(path, SCHEMA, checkpoint_interval=2**64 - 1, max_wal_ops=2**64 - 1,
                             max_wal_bytes=0)
    assert c.insert([]).ok()
