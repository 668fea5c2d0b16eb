"""Global configuration: init and get_config, the keys init applies or only records, its
warning and its locking, require_module, and the segmenter's dictionary directory."""

import subprocess
import sys
import textwrap
import threading
import warnings

import pytest

import nimb_native as nimb


@pytest.fixture(autouse=True)
def clean_config():
    yield
    nimb.init()


def test_init_replaces_the_whole_configuration():
    nimb.init(a=1, memory_limit_mb=64)
    nimb.init(b=2)
    assert nimb.get_config() == {"b": 2}
    nimb.init()
    assert nimb.get_config() == {}


@pytest.mark.parametrize("kwargs", [
    dict(custom=[1, 2], nested={"k": None}),
    dict(query_threads=0), dict(query_threads=-1), dict(query_threads=2.0),
    dict(query_threads=True), dict(query_threads=10**9), dict(query_threads=4),
    dict(memory_limit_mb=-5), dict(memory_limit_mb="1"), dict(memory_limit_mb=512),
])
def test_values_are_stored_and_applied_silently(kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert nimb.init(**kwargs) is None
    assert nimb.get_config() == kwargs


def test_advisory_keys_warn_once_in_argument_order():
    with pytest.warns(UserWarning) as record:
        nimb.init(log_type="file", other=1, log_level="info")
    assert len(record) == 1
    assert str(record[0].message) == (
        "nimb.init(): the following parameters are accepted but not yet applied in nimb-native: "
        "log_type, log_level. They are stored for inspection via get_config() only.")
    assert nimb.get_config() == {"log_type": "file", "other": 1, "log_level": "info"}


def test_warning_turned_error_keeps_the_configuration():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            nimb.init(log_level="debug", x=1)
    assert nimb.get_config() == {"log_level": "debug", "x": 1}


def test_unconvertible_value_keeps_earlier_keys():
    with pytest.raises(ValueError, match="cannot serialize NaN/inf to JSON value"):
        nimb.init(a=1, x=float("nan"), b=2)
    assert nimb.get_config() == {"a": 1}


@pytest.mark.timeout(60)
def test_warning_code_may_read_the_configuration_from_another_thread():
    seen = []

    def show(message, *args, **kwargs):
        reader = threading.Thread(target=lambda: seen.append(nimb.get_config()))
        reader.start()
        reader.join(timeout=20)
        seen.append(reader.is_alive())

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        nimb.init(log_level="info")
    assert seen == [{"log_level": "info"}, False]


@pytest.mark.timeout(60)
def test_concurrent_init_and_get_config():
    errors = []

    def work(i):
        try:
            for j in range(200):
                nimb.init(worker=i, step=j)
                config = nimb.get_config()
                assert set(config) == {"worker", "step"}
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=50)
    assert errors == [] and not any(t.is_alive() for t in threads)


@pytest.mark.parametrize("name, hint, message", [
    ("no_such_mod_xyz", "pip install x",
     "'no_such_mod_xyz' is required but not installed. Install it with: pip install x"),
    ("no_such_mod_xyz", "", "'no_such_mod_xyz' is required but not installed."),
])
def test_require_module_failures(name, hint, message):
    with pytest.raises(ImportError) as info:
        nimb.require_module(name, hint)
    assert str(info.value) == message


def test_require_module_success_and_argument_types():
    assert nimb.require_module("json") is None
    assert nimb.require_module(module_name="json", install_hint="x") is None
    with pytest.raises(TypeError):
        nimb.require_module(1)
    with pytest.raises(TypeError):
        nimb.set_default_jieba_dict_dir(None)


SEGMENTER = """
import os, sys
import nimb_native as nimb
root = sys.argv[1]
assert nimb.get_default_jieba_dict_dir() is None
for bad, message in [(os.path.join(root, "missing"), "cannot open jieba dict at "),
                     (os.path.join(root, "malformed"), "failed to load jieba dict: ")]:
    try:
        nimb.set_default_jieba_dict_dir(bad)
        raise SystemExit("accepted " + bad)
    except ValueError as e:
        assert str(e).startswith(message), str(e)
    assert nimb.get_default_jieba_dict_dir() is None
good = os.path.join(root, "good")
nimb.set_default_jieba_dict_dir(good)
assert nimb.get_default_jieba_dict_dir() == good
print("ok")
"""


@pytest.mark.timeout(120)
def test_segmenter_dictionary_directory(tmp_path):
    (tmp_path / "malformed").mkdir()
    (tmp_path / "malformed" / "dict.txt").write_text("word notanumber\n", encoding="utf-8")
    (tmp_path / "good").mkdir()
    (tmp_path / "good" / "dict.txt").write_text("北京 100 ns\n大学 80 n\n", encoding="utf-8")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(SEGMENTER), str(tmp_path)],
                         capture_output=True, text=True, timeout=100)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr


# The pool starts with the parent's first index build; a forked child then builds the same
# index on a pool of its own (the parent's workers do not exist there).
POOL_AFTER_FORK = """
import os, sys
import numpy as np
import nimb_native as nimb
nimb.init(query_threads=2)
root = sys.argv[1]
data = np.random.default_rng(3).standard_normal((3000, 8)).astype(np.float32)
L2 = nimb.MetricType.L2

def build(name):
    schema = nimb.CollectionSchema(name, vectors=[nimb.VectorSchema(
        "v", nimb.DataType.VECTOR_FP32, 8, index_param=nimb.FlatIndexParam(metric_type=L2))])
    c = nimb.create_and_open(os.path.join(root, name), schema)
    assert c.insert([nimb.Doc(str(i), vectors={"v": v}) for i, v in enumerate(data)]).ok()
    c.create_index("v", nimb.IVFIndexParam(metric_type=L2, n_list=16, n_iters=2))
    q = nimb.Query("v", vector=data[0], param=nimb.IVFQueryParam(nprobe=4))
    return [d.id for d in c.query(q, topk=10)]

parent = build("parent")
pid = os.fork()
if pid == 0:
    os._exit(0 if build("child") == parent else 1)
_, status = os.waitpid(pid, 0)
assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
print("ok")
"""


@pytest.mark.timeout(120)
def test_forked_child_builds_on_a_pool_of_its_own(tmp_path):
    out = subprocess.run([sys.executable, "-W", "ignore", "-c", textwrap.dedent(POOL_AFTER_FORK),
                          str(tmp_path)], capture_output=True, text=True, timeout=100)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr
