"""Decimal rounding from Python: the function float_round and
Program.add_round_procedure."""

import decimal
import inspect
import math
import struct
import types

import pytest
from hypothesis import assume, example, given, settings, strategies as st

import _lowlevel
from _lowlevel import Program, float_round
from conftest import demand

MARK = object()
METHODS = ("UP", "DOWN", "HALF-UP")
DECIMAL_MODE = {"UP": decimal.ROUND_UP, "DOWN": decimal.ROUND_DOWN, "HALF-UP": decimal.ROUND_HALF_UP}


def bits(x):
    return struct.pack("<d", x)


# -- the function -------------------------------------------------------------

def test_float_round_is_a_module_function():
    assert _lowlevel.__all__[6] == "float_round"
    assert len(_lowlevel.__all__) == 7
    assert isinstance(float_round, types.BuiltinFunctionType)
    assert float_round.__module__ == _lowlevel.__name__
    assert float_round.__name__ == "float_round"
    assert float_round.__text_signature__ == "(value, precision_digits=2, rounding_method='HALF-UP')"
    assert float_round.__doc__ == (
        "Rounds the 'value' with as many precision digits (after the decimal point)\n"
        'using a rounding method (one of "UP", "DOWN", "HALF-UP").')
    assert str(inspect.signature(float_round)) == "(value, precision_digits=2, rounding_method='HALF-UP')"


@pytest.mark.parametrize("value, digits, method, expected", [
    (2.675, 2, "HALF-UP", 2.68),     # binary rounding would give 2.67
    (1.005, 2, "HALF-UP", 1.01),
    (9.995, 2, "HALF-UP", 10.0),
    (0.125, 2, "HALF-UP", 0.13),
    (-0.125, 2, "HALF-UP", -0.13),
    (0.124999, 2, "HALF-UP", 0.12),
    (1.231, 2, "UP", 1.24),
    (-1.231, 2, "UP", -1.24),
    (1.1, 2, "UP", 1.1),
    (1.239, 2, "DOWN", 1.23),
    (2.5, 0, "DOWN", 2.0),
    (-2.5, 0, "DOWN", -2.0),
    (2.5, 0, "HALF-UP", 3.0),
    (-2.5, 0, "HALF-UP", -3.0),
    (0.1 + 0.2, 10, "UP", 0.3),      # the binary noise is gone before rounding
    (1 + 2 ** -52, 28, "UP", 1.0),
    (123456789.12345679, 28, "DOWN", 123456789.1234568),
    (1e-20, 2, "UP", 0.01),
    (-1e-20, 2, "UP", -0.01),
    (1e-30, 2, "UP", 0.0),           # vanishes on the way in
    (-0.001, 2, "HALF-UP", 0.0),     # zero results are +0.0
    (-0.0, 2, "DOWN", 0.0),
    (-0.4, 0, "DOWN", 0.0),
    (0.5, 0, "UP", 1.0),
    (2.675, 255, "DOWN", 2.675),
    (1234.5, 0, "HALF-UP", 1235.0),
    (4353293.98, 2, "UP", 4353293.98),
    (-4479764722.79106, 8, "DOWN", -4479764722.79106),
    (378808.53019451187, 10, "HALF-UP", 378808.5301945119),
    (290020.5999723484, 12, "UP", 290020.5999723484),
    (2.0 ** 96, 2, "UP", 2.0 ** 96),
])
def test_examples(value, digits, method, expected):
    assert bits(float_round(value, digits, method)) == bits(expected)


def test_no_growth_in_magnitude_when_rounding_down():
    x = -4479764722.79106
    for digits in range(0, 29):
        assert abs(float_round(x, digits, "DOWN")) <= abs(x)


@pytest.mark.parametrize("value", [math.inf, -math.inf, 2.0 ** 96 * (1 + 2 ** -52), -1e300, 1.7976931348623157e308])
@pytest.mark.parametrize("method", METHODS)
def test_values_without_a_decimal_come_back_unchanged(value, method):
    assert bits(float_round(value, 2, method)) == bits(value)


def test_nan_comes_back_unchanged():
    nan = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_0000_0042))[0]
    for method in METHODS:
        assert bits(float_round(nan, 0, method)) == bits(nan)


@pytest.mark.parametrize("name", ["half-up", "HALF_UP", " UP", "UP ", "", "Up", "DOWN\x00", "\u00e9"])
def test_unknown_methods(name):
    with pytest.raises(ValueError) as info:
        float_round(1.5, 2, name)
    assert str(info.value) == "Invalid rounding method " + name


def test_arguments():
    assert float_round(value=2.675, rounding_method="UP", precision_digits=1) == 2.7
    assert float_round(2, True, "UP") == 2.0                 # int value, bool digits
    for call in ((1.5,), (1.5, 2), (), (1.5, 2, "UP", 1)):
        with pytest.raises(TypeError):
            float_round(*call)
    with pytest.raises(TypeError):
        float_round(1.5, 2, method="UP")
    for digits in (256, -1, 2 ** 64):
        with pytest.raises(OverflowError):
            float_round(1.5, digits, "UP")
    for args, name in (((1.5, 2.0, "UP"), "precision_digits"), (("1.5", 2, "UP"), "value"),
                       ((1.5, 2, b"UP"), "rounding_method"), ((None, 2, "UP"), "value")):
        with pytest.raises(TypeError) as info:
            float_round(*args)
        assert str(info.value).startswith(f"argument '{name}': ")
    with pytest.raises(UnicodeEncodeError):
        float_round(1.5, 2, "\ud800")


# -- properties ---------------------------------------------------------------

@settings(max_examples=500)
@given(x=st.floats(allow_nan=False), digits=st.integers(0, 30), method=st.sampled_from(METHODS))
def test_odd_symmetry(x, digits, method):
    r, s = float_round(x, digits, method), float_round(-x, digits, method)
    if r == 0.0:
        assert bits(r) == bits(s) == bits(0.0)
    else:
        assert bits(s) == bits(-r)


@settings(max_examples=500)
@given(x=st.floats(allow_nan=False, allow_infinity=False), digits=st.integers(0, 30),
       method=st.sampled_from(METHODS))
@example(x=4353293.98, digits=2, method="UP")
@example(x=378808.53019451187, digits=10, method="HALF-UP")
def test_rounding_twice_changes_nothing(x, digits, method):
    r = float_round(x, digits, method)
    assert bits(float_round(r, digits, method)) == bits(r)


def significant_digits(text):
    return len(decimal.Decimal(text).normalize().as_tuple().digits)


@st.composite
def short_decimals(draw):
    """A double whose shortest repr has at most 15 significant digits, of
    magnitude 1e-6 to 1e12; the last digits are often a 5 (a midpoint)."""
    n = draw(st.integers(1, 15))
    coefficient = draw(st.integers(1, 10 ** n - 1))
    if draw(st.booleans()):
        coefficient = coefficient - coefficient % 10 + 5
    exponent = draw(st.integers(-6 - n, 12 - n + 1))
    x = float(f"{coefficient}e{exponent}")
    assume(1e-6 <= x <= 1e12 and significant_digits(repr(x)) <= 15)
    return x if draw(st.booleans()) else -x


@settings(max_examples=1000)
@given(x=short_decimals(), digits=st.integers(0, 10), method=st.sampled_from(METHODS))
@example(x=2.675, digits=2, method="HALF-UP")
@example(x=4353293.98, digits=2, method="UP")
@example(x=0.285, digits=2, method="HALF-UP")
def test_prices_round_as_their_written_decimal(x, digits, method):
    with decimal.localcontext() as ctx:
        ctx.prec = 60
        exact = decimal.Decimal(repr(x)).quantize(decimal.Decimal(1).scaleb(-digits), rounding=DECIMAL_MODE[method])
    expected = float(exact)
    if expected == 0.0:
        expected = 0.0
    assert bits(float_round(x, digits, method)) == bits(expected), (repr(x), str(exact))


# -- the round procedure -------------------------------------------------------

def round_program(digits, method, build_inner):
    p = Program()
    build_inner(p, 1)
    p.add_round_procedure(2, digits, method, 1)
    return p


def test_round_procedure_documentation():
    method = Program.add_round_procedure
    assert method.__text_signature__ == "(index: ProcedureIndex, digits: int, method: str, proc: ProcedureIndex)"
    assert method.__doc__ == "Add a RoundProcedure to the current program with the given\n`index`."


@pytest.mark.parametrize("inner, digits, method, expected", [
    (lambda p, i: p.add_constant_procedure(i, 2.675), 2, "HALF-UP", 2.68),
    (lambda p, i: p.add_constant_procedure(i, -1.231), 2, "UP", -1.24),
    (lambda p, i: p.add_constant_procedure(i, -2.5), 0, "DOWN", -2.0),
    (lambda p, i: p.add_constant_procedure(i, -0.001), 2, "HALF-UP", 0.0),
    (lambda p, i: p.add_constant_procedure(i, 2.675), 255, "UP", 2.675),
    (lambda p, i: p.add_formula_procedure(i, "1 / 0", []), 2, "UP", math.inf),
    (lambda p, i: p.add_formula_procedure(i, "-1 / 0", []), 2, "DOWN", -math.inf),
    (lambda p, i: p.add_formula_procedure(i, "0 / 0", []), 2, "HALF-UP", math.nan),
    (lambda p, i: p.add_undefined_procedure(i, "why"), 2, "UP", MARK),
    (lambda p, i: p.add_formula_procedure(i, "x", []), 2, "UP", MARK),
])
def test_round_procedure_results(inner, digits, method, expected):
    result = round_program(digits, method, inner).execute(demand(), MARK)
    if expected is MARK:
        assert result is MARK
    elif math.isnan(expected):
        assert math.isnan(result)
    else:
        assert bits(result) == bits(expected)


@settings(max_examples=300, deadline=None)
@given(x=st.floats(), digits=st.integers(0, 255), method=st.sampled_from(METHODS))
def test_round_procedure_rounds_as_float_round(x, digits, method):
    p = Program()
    p.add_varname_procedure(1, "x", 0.0)
    p.add_round_procedure(2, digits, method, 1)
    p.add_setenv_procedure(3, {"x": x}, 2)
    result, expected = p.execute(demand(), MARK), float_round(x, digits, method)
    assert bits(result) == bits(expected) or (math.isnan(result) and math.isnan(expected))


def test_round_procedure_keywords_and_entry_point():
    p = Program()
    p.add_constant_procedure(1, 1.25)
    p.add_round_procedure(proc=1, method="HALF-UP", digits=1, index=2)
    assert p.procedure_index == 2
    assert p.execute(demand(), MARK) == 1.3


@pytest.mark.parametrize("args, error, message", [
    ((5, 256, "UP", 1), OverflowError, None),
    ((5, -1, "UP", 1), OverflowError, None),
    ((5, 2.0, "UP", 1), TypeError, "argument 'digits': "),
    ((5, "2", "UP", 1), TypeError, "argument 'digits': "),
    ((5.0, 2, "UP", 1), TypeError, "argument 'index': "),
    ((5, 2, b"UP", 1), TypeError, "argument 'method': "),
    ((5, 2, "UP", 1.0), TypeError, "argument 'proc': "),
    ((5, 2, "UP", -1), OverflowError, None),
    ((5, 2, "half-up", 1), ValueError, "Invalid rounding method half-up"),
    # conversions first, in order; then the method; then the registry
    ((5, 256, b"UP", 1.0), OverflowError, None),
    ((5, 2, "bogus", 1.0), TypeError, "argument 'proc': "),
    ((5, 2, "bogus", 9), ValueError, "Invalid rounding method bogus"),
    ((1, 2, "UP", 9), ValueError, "Missing procedure index 9"),
    ((1, 2, "UP", 1), ValueError, "Duplicated procedure index"),
])
def test_round_procedure_refusals(args, error, message):
    p = Program()
    p.add_constant_procedure(1, 2.675)
    with pytest.raises(error) as info:
        p.add_round_procedure(*args)
    if message is not None:
        assert str(info.value) == message if error is ValueError else str(info.value).startswith(message)
    assert p.procedure_index == 1
    assert p.execute(demand(), MARK) == 2.675
