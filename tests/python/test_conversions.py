"""Python values as demand attributes: the typed-value, date-time and
duration conversions, seen through UnitaryDemand.attr."""

import collections
import datetime as dt
import math

import pytest
from hypothesis import given, strategies as st

from _lowlevel import ExternalObject, UnitaryDemand
from conftest import DATE, START, demand

UTC = dt.timezone.utc


def roundtrip(value):
    return demand({"v": value}).attr("v")


@pytest.mark.parametrize("value, expected", [
    (True, 1.0),
    (False, 0.0),
    (3, 3.0),
    (2**53 + 1, 2.0**53),
    (-0.5, -0.5),
    (math.inf, math.inf),
    ("", ""),
    ("naïve ✓ 🄰", "naïve ✓ 🄰"),
    (dt.timedelta(microseconds=-1), dt.timedelta(microseconds=-1)),
    (dt.timedelta(days=1, seconds=2, microseconds=3), dt.timedelta(days=1, seconds=2, microseconds=3)),
    (dt.timedelta(days=24855), dt.timedelta(days=24855)),
    (dt.timedelta(days=-24855), dt.timedelta(days=-24855)),
    (dt.datetime(2024, 3, 31, 2, 30, 59, 999_999), dt.datetime(2024, 3, 31, 2, 30, 59, 999_999)),
    (dt.datetime(1, 1, 1), dt.datetime(1, 1, 1)),
    (dt.datetime(9999, 12, 31, 23, 59, 59, 999_999), dt.datetime(9999, 12, 31, 23, 59, 59, 999_999)),
])
def test_values_come_back(value, expected):
    result = roundtrip(value)
    assert type(result) is type(expected)
    assert result == expected


def test_nan_stays_nan():
    assert math.isnan(roundtrip(math.nan))


def test_references_come_back_as_fresh_external_objects():
    Pair = collections.namedtuple("Pair", "name id")
    d = demand({"t": ("product", 7), "n": Pair("product", 7), "e": ExternalObject("product", 7)})
    for name in "tne":
        assert d.attr(name) == ExternalObject("product", 7)
    assert d.attr("t") is not d.attr("t")


def test_subclasses_are_accepted():
    class MyStr(str):
        pass

    class MyFloat(float):
        pass

    class MyDateTime(dt.datetime):
        pass

    assert roundtrip(MyStr("x")) == "x" and type(roundtrip(MyStr("x"))) is str
    assert roundtrip(MyFloat(1.5)) == 1.5
    assert roundtrip(MyDateTime(2024, 1, 1)) == dt.datetime(2024, 1, 1)


@pytest.mark.parametrize("value, type_name", [
    (None, "NoneType"),
    (dt.date(2024, 1, 1), "date"),
    ([1], "list"),
    ({}, "dict"),
    (b"x", "bytes"),
    (1j, "complex"),
])
def test_unsupported_types_are_named(value, type_name):
    with pytest.raises(TypeError) as info:
        demand({"v": value})
    assert str(info.value) == f"argument 'attrs': Invalid type as typed value in programs '{type_name}'"


def test_unreadable_qualname_reads_as_empty():
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                raise RuntimeError("no name")
            return super().__getattribute__(name)

    weird = Meta("Weird", (), {})()
    with pytest.raises(TypeError, match=r"^argument 'attrs': Invalid type as typed value in programs ''$"):
        demand({"v": weird})


@pytest.mark.parametrize("value, error, message", [
    (("product", 7, 8), ValueError, "Expected a tuple with exactly two items"),
    ((7, "product"), TypeError, "argument 'attrs': "),
    (("product", -1), OverflowError, None),
    (2**1024, OverflowError, None),
    ("\ud800", UnicodeEncodeError, None),
    (dt.datetime(2024, 1, 1, tzinfo=UTC), ValueError, "Cannot pass a tz-aware datetime"),
    (dt.datetime(2024, 3, 31, 2, 30, fold=1), ValueError, "Cannot pass a folded datetime"),
    (dt.datetime(2024, 3, 31, 2, 30, fold=1, tzinfo=UTC), ValueError, "Cannot pass a tz-aware datetime"),
    (dt.timedelta(days=24856), OverflowError, None),
    (dt.timedelta(days=-24856), OverflowError, None),
    (dt.timedelta(days=-24855, seconds=-1), OverflowError, None),  # days -24856 before the seconds are added
])
def test_conversion_failures(value, error, message):
    with pytest.raises(error) as info:
        demand({"v": value})
    if message is not None:
        assert str(info.value).startswith(message)
    if error is not TypeError:
        assert "argument" not in str(info.value)


def test_datetime_checks_read_attributes_and_ignore_failing_reads():
    class Odd(dt.datetime):
        @property
        def tzinfo(self):
            raise RuntimeError("unreadable")

        @property
        def fold(self):
            return "not comparable to 0 as different"  # compares unequal: refused

    with pytest.raises(ValueError, match="^Cannot pass a folded datetime$"):
        demand({"v": Odd(2024, 1, 1)})

    class Quiet(dt.datetime):
        @property
        def fold(self):
            raise RuntimeError("unreadable")

    assert roundtrip(Quiet(2024, 1, 1)) == dt.datetime(2024, 1, 1)


@given(st.timedeltas(min_value=dt.timedelta(days=-24855), max_value=dt.timedelta(days=24855)))
def test_durations_in_range_round_trip(delta):
    assert roundtrip(delta) == delta


@given(st.datetimes().map(lambda d: d.replace(fold=0)))
def test_naive_datetimes_round_trip(value):
    assert roundtrip(value) == value


@given(st.text())
def test_text_round_trips_or_refuses_surrogates(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        with pytest.raises(UnicodeEncodeError):
            roundtrip(text)
    else:
        assert roundtrip(text) == text
