"""ExternalObject: construction, its two class methods and comparisons."""

import collections
import functools
import importlib.util
import os
import re

import pytest
from hypothesis import given, settings, strategies as st

from _lowlevel import ExternalObject as EO

BAD_FORMAT = "Expected a string with the format `(name, id)`, got '{}'"
TUPLE_MESSAGE = "Expected a tuple with exactly two items"


def test_constructor_by_position_and_keyword():
    assert EO("a", 1) == EO(name="a", id=1) == EO("a", id=True)
    assert EO("a", 2**64 - 1) == EO("a", 2**64 - 1)


@pytest.mark.parametrize("args, error, message", [
    (("a", -1), OverflowError, None),
    (("a", 2**64), OverflowError, None),
    (("a", 1.0), TypeError, "argument 'id': "),
    ((1, 1), TypeError, "argument 'name': "),
    (("\ud800", 1), UnicodeEncodeError, None),
    (("a",), TypeError, "ExternalObject() missing 1 required positional argument: 'id'"),
    (("a", 1, 2), TypeError, "ExternalObject() takes 2 positional arguments but 3 were given"),
])
def test_constructor_failures(args, error, message):
    with pytest.raises(error) as info:
        EO(*args)
    if message is not None:
        assert str(info.value).startswith(message)
    if error is OverflowError:
        assert not str(info.value).startswith("argument")


def test_unknown_keyword():
    with pytest.raises(TypeError, match=r"^ExternalObject\(\) got an unexpected keyword argument 'ident'$"):
        EO("a", ident=1)


def test_equality_and_ordering():
    a = EO("a", 1)
    assert a == EO("a", 1) and not (a != EO("a", 1))
    assert a != EO("a", 2) and a != EO("b", 1)
    assert (a == ("a", 1)) is False and (a != ("a", 1)) is True
    for op, name in [("__lt__", "Lt"), ("__le__", "Le"), ("__gt__", "Gt"), ("__ge__", "Ge")]:
        with pytest.raises(TypeError, match=f"^Invalid cmp operator {name}$"):
            getattr(a, op)(EO("b", 1))
    with pytest.raises(TypeError, match="not supported"):
        a < 1  # noqa: B015 - the interpreter's own refusal
    with pytest.raises(TypeError):
        hash(a)


def test_from_tuple():
    Pair = collections.namedtuple("Pair", "name id")
    assert EO.from_tuple(("product", 7)) == EO("product", 7)
    assert EO.from_tuple(Pair("product", 7)) == EO("product", 7)
    assert EO.from_tuple(ob=("product", True)) == EO("product", 1)
    assert type(EO.from_tuple(("p", 1))) is EO


@pytest.mark.parametrize("ob, error, message", [
    (["product", 7], TypeError, TUPLE_MESSAGE),
    (("product", 7, 8), ValueError, TUPLE_MESSAGE),
    ((), ValueError, TUPLE_MESSAGE),
    ((7, "product"), TypeError, None),
    (("product", -1), OverflowError, None),
    (("product", 1.5), TypeError, None),
])
def test_from_tuple_failures(ob, error, message):
    with pytest.raises(error) as info:
        EO.from_tuple(ob)
    if message:
        assert str(info.value) == message
    assert not str(info.value).startswith("argument")


@pytest.mark.parametrize("text, expected", [
    ("(catalog.item, 12)", EO("catalog.item", 12)),
    ("catalog.item, 12", EO("catalog.item", 12)),
    ("catalog.item  ,\t 12", EO("catalog.item", 12)),
    ("(catalog.item, 0012)", EO("catalog.item", 12)),
    ("(a, 1", EO("a", 1)),
    ("a, 1)", EO("a", 1)),
    ("x a, 1 y", EO("a", 1)),
    ("My Model, 1", EO("Model", 1)),
    ("café, 3", EO("café", 3)),
    ("sale.order-line_2,18446744073709551615", EO("sale.order-line_2", 2**64 - 1)),
    ("a b, c, 5", EO("c", 5)),
    ("a,\u3000\u20037", EO("a", 7)),  # Unicode white space
    ("e\u0301\u200d\u24b6, 4", EO("e\u0301\u200d\u24b6", 4)),  # mark, joiner, circled letter
    ("x\ud800 a, 1", EO("a", 1)),  # a lone surrogate outside the match is harmless
    ("((a, 1))", EO("a", 1)),
])
def test_from_reference_string(text, expected):
    assert EO.from_reference_string(text) == expected
    assert EO.from_reference_string(ob=text) == expected


@pytest.mark.parametrize("ob, shown", [
    ("a,-1", "a,-1"),
    ("", ""),
    ("(a)", "(a)"),
    ("()", "()"),
    ("a 1", "a 1"),
    (", 1", ", 1"),
    ("a\x1c, 1", "a\x1c, 1"),  # U+001C is not White_Space
    (5, "5"),
    (None, "None"),
    (b"a, 1", "b'a, 1'"),
])
def test_from_reference_string_failures(ob, shown):
    with pytest.raises(ValueError) as info:
        EO.from_reference_string(ob)
    assert str(info.value) == BAD_FORMAT.format(shown)


def test_reference_id_outside_u64_or_ascii_fails():
    with pytest.raises(OverflowError):
        EO.from_reference_string("a, 18446744073709551616")
    with pytest.raises(ValueError):
        EO.from_reference_string("a, \u0663")  # ARABIC-INDIC DIGIT THREE


def test_class_method_docs():
    assert EO.from_tuple.__text_signature__ == "($cls, ob)"
    assert EO.from_tuple.__doc__ == "Create an external object from a tuple of `(name, id)`."
    assert EO.from_reference_string.__text_signature__ == "($cls, ob)"
    assert EO.from_reference_string.__doc__ == (
        "Create an external object from a string with format `(name, id)` -- the\n"
        "parenthesis are optional, but they MUST match if present.")
    assert "external namespace" in EO.__doc__ and "u64" in EO.__doc__


@pytest.mark.parametrize("unit, count", [
    ("a", 4_000_000),
    ("a ", 2_000_000),
    ("a,", 2_000_000),
    ("a, \u3000", 1_000_000),
    ("é", 2_000_000),
])
def test_megabyte_strings_without_a_reference(unit, count):
    # A backtracking search would retry every start of the long runs here.
    with pytest.raises(ValueError):
        EO.from_reference_string(unit * count)


def test_megabyte_string_with_a_reference_at_the_end():
    text = "a ,x " * 1_000_000 + "\U0001F130name, 42"
    assert EO.from_reference_string(text) == EO("\U0001F130name", 42)


# Differential check against the interpreter's regular expressions, with the
# character classes spelled out from the same Unicode tables.

@functools.lru_cache(maxsize=None)
def reference_pattern():
    path = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "gen_unicode_tables.py")
    module_spec = importlib.util.spec_from_file_location("gen_unicode_tables", path)
    gen = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(gen)

    def charset(ranges):
        return "".join(f"{re.escape(chr(a))}-{re.escape(chr(b))}" for a, b in ranges)

    word, digit, space = (charset(ranges()) for ranges in (gen.word_ranges, gen.decimal_digit_ranges,
                                                             gen.white_space_ranges))
    return re.compile(f"([{word}.\\-]+)[{space}]*,[{space}]*([{digit}]+)")


ALPHABET = "ab.-_,(  \t\u30000123\u0663\u0301\u200d\u24b6\U0001F130é\x1c!\ud800"


@settings(max_examples=400, deadline=None)
@given(st.text(alphabet=ALPHABET, max_size=24))
def test_reference_search_matches_the_regular_expression(text):
    stripped = text[1:-1] if len(text) >= 2 and text[0] == "(" and text[-1] == ")" else text
    match = reference_pattern().search(stripped)
    if match is None:
        with pytest.raises(ValueError, match="^Expected a string"):
            EO.from_reference_string(text)
        return
    name, digits = match.groups()
    if not digits.isascii():
        with pytest.raises(ValueError):
            EO.from_reference_string(text)
    elif int(digits) >= 2**64:
        with pytest.raises(OverflowError):
            EO.from_reference_string(text)
    else:
        assert EO.from_reference_string(text) == EO(name, int(digits))

