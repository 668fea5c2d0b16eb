"""The module frame: identity, constants, StatusCode, Status and the placeholders."""

import pytest

import nimb_native as nimb


def test_identity_and_health_check():
    assert nimb.__doc__ == "Module initialization for `nimb_native` Python extension."
    assert nimb.hello() == "hello from nimb-core"
    assert nimb.hello.__doc__.strip().endswith("Basic health check helper.")


def test_diskann_constants_are_plain_ints():
    values = {
        "DISKANN_PLUGIN_OK": 0,
        "DISKANN_PLUGIN_UNSUPPORTED_PLATFORM": -1,
        "DISKANN_PLUGIN_LIBAIO_MISSING": -2,
        "DISKANN_PLUGIN_DLOPEN_FAILED": -3,
    }
    for name, value in values.items():
        assert type(getattr(nimb, name)) is int
        assert getattr(nimb, name) == value


def test_status_code_namespace():
    expected = [
        ("OK", 0), ("NOT_FOUND", 1), ("ALREADY_EXISTS", 2), ("INVALID_ARGUMENT", 3),
        ("PERMISSION_DENIED", 4), ("FAILED_PRECONDITION", 5), ("RESOURCE_EXHAUSTED", 6),
        ("UNAVAILABLE", 7), ("INTERNAL_ERROR", 8), ("INTERNAL", 8), ("NOT_SUPPORTED", 9),
        ("UNKNOWN", 10),
    ]
    declared = [n for n in vars(nimb.StatusCode) if n.isupper()]
    assert declared == [n for n, _ in expected]
    for name, value in expected:
        assert type(getattr(nimb.StatusCode, name)) is int
        assert getattr(nimb.StatusCode, name) == value
    with pytest.raises(TypeError, match="^No constructor defined for StatusCode$"):
        nimb.StatusCode()


@pytest.mark.parametrize(
    "args, kwargs, code, message, ok",
    [
        ((), {}, 0, "", True),
        ((7, "x"), {}, 7, "x", False),
        ((), {"code": 123}, 123, "", False),
        ((), {"message": "m"}, 0, "m", True),
        ((-2147483648,), {}, -2147483648, "", False),
    ],
)
def test_status_construction(args, kwargs, code, message, ok):
    s = nimb.Status(*args, **kwargs)
    assert (s.code, s.message, s.ok()) == (code, message, ok)


@pytest.mark.parametrize(
    "kwargs", [{"code": "1"}, {"code": 2**31}, {"code": 1.5}, {"message": 3}]
)
def test_status_rejects_wrong_types(kwargs):
    with pytest.raises(TypeError):
        nimb.Status(**kwargs)


def test_status_is_immutable_with_identity_semantics():
    a, b = nimb.Status(1, "m"), nimb.Status(1, "m")
    assert a != b and a == a
    with pytest.raises(AttributeError):
        a.code = 2
    with pytest.raises(AttributeError):
        a.message = "x"


def test_diskann_runtime_probes():
    assert nimb.is_libaio_available() is True
    assert nimb.load_diskann_plugin() == nimb.DISKANN_PLUGIN_OK
    assert nimb.load_diskann_plugin("/no/such/plugin.so") == 0  # the path is ignored
    assert nimb.is_diskann_plugin_loaded() is True
    with pytest.raises(TypeError, match="path"):
        nimb.load_diskann_plugin(5)
