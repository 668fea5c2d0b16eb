"""Up-front filter validation: blank filters mean no filter, bad ones raise ValueError."""

import pytest

import nimb_native  # noqa: F401  (owns the types the testing module relies on)
import _nimb_testing as t


@pytest.mark.parametrize(
    "text, expected",
    [
        (None, None),
        ("", None),
        (" \t\n\u3000\u00a0", None),
        ("price >= 10", "price >= 10"),
        ("  Name LIKE 'a%'  ", "  Name LIKE 'a%'  "),
        ("tag not in []", "tag not in []"),
    ],
)
def test_valid_or_blank_filters(text, expected):
    assert t.validate_filter_expr(text) == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("a in [1 2]", "expected RBracket, got Some(Num(2.0))"),
        ("a = 1 )", "unexpected trailing tokens in filter near position 3"),
        ("x = 'open", "unterminated string literal"),
        ("(" * 100_000, "expression nests too deeply"),
    ],
)
def test_invalid_filters_raise_value_error_with_display_text(text, message):
    with pytest.raises(ValueError) as info:
        t.validate_filter_expr(text)
    assert str(info.value) == "invalid argument: invalid filter: " + message
