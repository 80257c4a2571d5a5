"""UnitaryDemand and NullDemand."""

import datetime as dt

import pytest

from _lowlevel import NullDemand, UnitaryDemand
from conftest import DATE, START, demand

UTC = dt.timezone.utc


def test_construction_by_position_and_keyword():
    a = UnitaryDemand(DATE, 3, START, {"x": 1})
    b = UnitaryDemand(attrs={"x": 1}, start_date=START, quantity=3, date=DATE)
    for d in (a, b):
        assert d.date == DATE and d.attr("x") == 1.0
    assert UnitaryDemand(START, 0, DATE, {}).date == START  # start after date is fine


def test_date_is_a_new_naive_datetime_each_time():
    d = demand(date=dt.datetime(2024, 2, 29, 13, 14, 15, 16))
    assert d.date == dt.datetime(2024, 2, 29, 13, 14, 15, 16)
    assert d.date.tzinfo is None and d.date.fold == 0
    assert d.date is not d.date


def test_default():
    d = UnitaryDemand.default()
    assert type(d) is UnitaryDemand
    assert d.date == dt.datetime(1970, 1, 1)
    assert d.attr("anything") is None
    assert UnitaryDemand.default.__text_signature__ == "($cls)"


def test_method_signatures():
    assert UnitaryDemand.attr.__text_signature__ == "($self, attr)"
    assert UnitaryDemand.replace_attr.__text_signature__ == "($self, attr, value)"
    assert UnitaryDemand.__doc__ in (None, "")


def test_attr_is_exact_and_case_sensitive():
    d = demand({"colour": "red", "Size": 2})
    assert d.attr("colour") == "red"
    assert d.attr("Colour") is None and d.attr("size") is None
    assert d.attr(attr="Size") == 2.0
    assert d.attr("never seen before anywhere") is None


def test_replace_attr_makes_a_new_demand():
    d = demand({"colour": "red", "size": 2}, quantity=5)
    e = d.replace_attr("colour", "blue")
    f = d.replace_attr(attr="shape", value=("catalog", 3))
    assert d.attr("colour") == "red" and d.attr("shape") is None
    assert e.attr("colour") == "blue" and e.attr("size") == 2.0 and e.date == d.date
    assert f.attr("colour") == "red" and f.attr("shape") is not None
    assert type(e) is UnitaryDemand and e is not d


def test_demands_compare_and_hash_by_identity():
    d = demand()
    assert d == d and d != demand()
    assert hash(d) == hash(d)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(date=dt.date(2024, 1, 1)), TypeError, "argument 'date': "),
    (dict(start_date="2024-01-01"), TypeError, "argument 'start_date': "),
    (dict(date=dt.datetime(2024, 1, 1, tzinfo=UTC)), ValueError, "Cannot pass a tz-aware datetime"),
    (dict(start_date=dt.datetime(2024, 1, 1, fold=1)), ValueError, "Cannot pass a folded datetime"),
    (dict(quantity="3"), TypeError, "argument 'quantity': "),
    (dict(quantity=None), TypeError, "argument 'quantity': "),
    (dict(attrs=[("x", 1)]), TypeError, "argument 'attrs': "),
    (dict(attrs={5: 1}), TypeError, "argument 'attrs': "),
    (dict(attrs={"x": [1]}), TypeError, "argument 'attrs': Invalid type as typed value in programs 'list'"),
    (dict(attrs={"x": ("a", 1, 2)}), ValueError, "Expected a tuple with exactly two items"),
    (dict(attrs={"\udc80": 1}), UnicodeEncodeError, None),
])
def test_constructor_failures(kwargs, error, message):
    args = dict(date=DATE, quantity=1, start_date=START, attrs={})
    args.update(kwargs)
    with pytest.raises(error) as info:
        UnitaryDemand(**args)
    if message is not None:
        assert str(info.value).startswith(message)
    if error is not TypeError:
        assert "argument" not in str(info.value)


def test_conversions_run_in_parameter_order():
    # Both date and quantity are wrong: the date is reported.
    with pytest.raises(TypeError, match="^argument 'date': "):
        UnitaryDemand(None, None, None, None)
    with pytest.raises(TypeError, match="^argument 'start_date': "):
        UnitaryDemand(DATE, 1, None, None)


def test_quantity_accepts_the_float_and_index_protocols():
    class Half:
        def __float__(self):
            return 0.5

    class Seven:
        def __index__(self):
            return 7

    assert demand(quantity=Half()) is not None
    assert demand(quantity=Seven()) is not None
    assert demand(quantity=True) is not None


def test_argument_errors_use_the_interpreter_wording():
    with pytest.raises(TypeError, match=r"^UnitaryDemand\(\) missing 1 required positional argument: 'attrs'$"):
        UnitaryDemand(DATE, 1, START)
    with pytest.raises(TypeError, match=r"^UnitaryDemand\(\) missing 2 required positional arguments: "
                                        r"'start_date' and 'attrs'$"):
        UnitaryDemand(DATE, 1)
    with pytest.raises(TypeError, match=r"^UnitaryDemand\(\) missing 3 required positional arguments: "
                                        r"'quantity', 'start_date', and 'attrs'$"):
        UnitaryDemand(DATE)
    with pytest.raises(TypeError, match=r"got multiple values for argument 'date'$"):
        UnitaryDemand(DATE, 1, START, {}, date=DATE)


def test_method_failures():
    d = demand()
    with pytest.raises(TypeError) as info:
        d.attr(5)
    assert not str(info.value).startswith("argument")
    with pytest.raises(TypeError, match="^argument 'attr': "):
        d.replace_attr(5, 1)
    with pytest.raises(TypeError, match="^argument 'value': Invalid type as typed value in programs 'NoneType'$"):
        d.replace_attr("x", None)
    with pytest.raises(ValueError, match="^Cannot pass a tz-aware datetime$"):
        d.replace_attr("x", dt.datetime(2024, 1, 1, tzinfo=UTC))
    with pytest.raises(TypeError, match=r"^UnitaryDemand\.default\(\) takes 0 positional arguments but 1 was given$"):
        UnitaryDemand.default(1)


def test_a_dict_changed_by_a_conversion_is_refused():
    attrs = {}

    class Sneaky:
        def __index__(self):
            attrs["later"] = 1
            return 1

    attrs["x"] = ("name", Sneaky())
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        demand(attrs)


def test_null_demand():
    assert NullDemand() is not None
    assert "null demand" in NullDemand.__doc__
    with pytest.raises(TypeError, match=r"^NullDemand\(\) takes 0 positional arguments but 1 was given$"):
        NullDemand(1)
    with pytest.raises(TypeError, match=r"^NullDemand\(\) got an unexpected keyword argument 'x'$"):
        NullDemand(x=1)
