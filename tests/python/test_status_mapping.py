"""Engine errors to Python exceptions, exceptions to Status, and the result-class template.

Uses the test-only extension _nimb_testing, which drives the same binding code as nimb_native.
"""

import pytest

import nimb_native as nimb
import _nimb_testing as t

# (engine kind index, exception raised, status code through a `_status` form)
KINDS = [
    (0, FileNotFoundError, 1),   # NotFound
    (1, FileExistsError, 2),     # AlreadyExists
    (2, ValueError, 3),          # InvalidArgument
    (3, PermissionError, 4),     # PermissionDenied
    (4, RuntimeError, 8),        # FailedPrecondition
    (5, RuntimeError, 8),        # ResourceExhausted
    (6, RuntimeError, 8),        # Unavailable
    (7, RuntimeError, 8),        # Internal
    (8, NotImplementedError, 9), # NotSupported
    (9, RuntimeError, 8),        # Unknown
]


@pytest.mark.parametrize("kind, exc, code", KINDS)
def test_engine_error_raises_without_display_prefix(kind, exc, code):
    with pytest.raises(exc) as info:
        t.raise_core_error(kind, "collection is read-only")
    assert type(info.value) is exc
    assert str(info.value) == "collection is read-only"


@pytest.mark.parametrize("kind, exc, code", KINDS)
def test_engine_error_through_status_form(kind, exc, code):
    s = t.core_error_status(kind, "m")
    assert isinstance(s, nimb.Status)
    assert s.code == code
    assert s.message == f"{exc.__name__}: m"


def test_display_text_of_invalid_argument():
    assert t.display_text(2, "bad") == "invalid argument: bad"


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no")


class MyNotFound(FileNotFoundError):
    pass


class Outer:
    class Nested(ValueError):
        pass


@pytest.mark.parametrize(
    "exc, code, message",
    [
        (FileNotFoundError("a"), 1, "FileNotFoundError: a"),
        (MyNotFound("sub"), 1, "MyNotFound: sub"),
        (FileExistsError("b"), 2, "FileExistsError: b"),
        (ValueError("c"), 3, "ValueError: c"),
        (Outer.Nested("d"), 3, "Outer.Nested: d"),
        (PermissionError("e"), 4, "PermissionError: e"),
        (NotImplementedError("f"), 9, "NotImplementedError: f"),
        (TypeError("g"), 8, "TypeError: g"),
        (KeyError("k"), 8, "KeyError: 'k'"),
        (Unprintable(), 8, "Unprintable: <exception str() failed>"),
    ],
)
def test_python_exception_to_status(exc, code, message):
    def fail():
        raise exc

    s = t.status_of_call(fail)
    assert (s.code, s.message) == (code, message)


def test_success_and_binding_layer_failures():
    assert t.status_of_call(lambda: None).ok()
    s = t.internal_err_status("collection lock poisoned")
    assert (s.code, s.message) == (8, "RuntimeError: collection lock poisoned")
    with pytest.raises(RuntimeError, match="broken invariant"):
        t.raise_std_exception()


def test_status_form_still_raises_type_error_for_bad_arguments():
    with pytest.raises(TypeError):
        t.core_error_status("not an int", "m")


def test_result_class_payload_and_status():
    items = [object(), object()]
    r = t.items_status(lambda: items)
    assert r.status.ok()
    assert r.status is r.status
    first, second = r.items, r.items
    assert first is not second and first == items
    assert all(a is b for a, b in zip(first, items))

    failed = t.items_status(lambda: 1 / 0)
    assert failed.status.code == 8 and failed.items == []
    with pytest.raises(TypeError, match="^No constructor defined for StatusWithItems$"):
        t.StatusWithItems()
