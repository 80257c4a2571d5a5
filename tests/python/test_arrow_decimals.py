"""Decimal columns (32, 64, 128 and 256 bits) are read as the double nearest
to their exact value, ties to even: what float(Decimal(text)) gives, for
every precision and scale, negative scales and scales above the precision
included."""

import datetime as dt
import math
import random
import struct
from decimal import Decimal, localcontext

import pyarrow as pa
import pytest

from _lowlevel import MatrixProcedure, MatrixRow, Program, UnitaryDemand

D = dt.datetime(2024, 1, 1)
MARK = object()
MAX_PRECISION = {32: 9, 64: 18, 128: 38, 256: 76}
# decimal32 and decimal64 came with pyarrow 18.
TYPES = {bits: getattr(pa, f"decimal{bits}") for bits in (32, 64, 128, 256) if hasattr(pa, f"decimal{bits}")}
widths = pytest.mark.parametrize("bits", [pytest.param(bits, marks=pytest.mark.skipif(
    bits not in TYPES, reason="pyarrow without this width")) for bits in (32, 64, 128, 256)])


def decimal_array(integers, precision, scale, bits):
    """The stored integers as they are, None for a null, whatever their
    scale (pyarrow would rescale Decimal objects, or refuse to)."""
    width = bits // 8
    data = b"".join((0 if n is None else n).to_bytes(width, "little", signed=True) for n in integers)
    validity = None
    if None in integers:
        mask = bytearray((len(integers) + 7) // 8)
        for i, n in enumerate(integers):
            if n is not None:
                mask[i // 8] |= 1 << (i % 8)
        validity = pa.py_buffer(bytes(mask))
    return pa.Array.from_buffers(TYPES[bits](precision, scale), len(integers), [validity, pa.py_buffer(data)])


def exact(n, scale):
    return float(Decimal(f"{n}E{-scale}"))


def bits_of(values):
    return [v if v is MARK else struct.pack("<d", v) for v in values]


def read_back(column):
    """The column as a priced attribute: the price is the attribute itself."""
    p = Program()
    p.add_getattr_procedure(1, "x")
    n = len(column)
    table = pa.table({"date": [D] * n, "quantity": [1.0] * n, "start_date": [D] * n, "x": column})
    return p.execute_arrow(table).to_list(MARK)


def random_integer(rng, digits):
    n = rng.randrange(10 ** (digits - 1) if digits > 1 else 0, 10 ** digits)
    return -n if rng.random() < 0.5 else n


@widths
def test_random_values_at_every_precision_and_scale(bits):
    rng = random.Random(bits)
    for precision in range(1, MAX_PRECISION[bits] + 1):
        for scale in {0, precision, -precision, rng.randint(-30, 30), rng.randint(precision, precision + 40),
                      rng.randint(-400, -300), rng.randint(300, 400)}:
            integers = [random_integer(rng, rng.randint(1, precision)) for _ in range(40)]
            integers += [10 ** precision - 1, -(10 ** precision - 1), 0, None]
            expected = [MARK if n is None else exact(n, scale) for n in integers]
            assert bits_of(read_back(decimal_array(integers, precision, scale, bits))) == bits_of(expected), \
                (precision, scale)


def test_every_integer_of_the_width_and_extreme_scales():
    # The stored integer is read whatever the precision says.
    cases = [(256, [-(2 ** 255), 2 ** 255 - 1, 2 ** 200 + 1, -(2 ** 64), 2 ** 53 + 1]),
             (128, [-(2 ** 127), 2 ** 127 - 1, 2 ** 64 - 1, 2 ** 64, -(2 ** 63)]),
             (64, [-(2 ** 63), 2 ** 63 - 1, 2 ** 53 + 1, -(2 ** 53) - 1]),
             (32, [-(2 ** 31), 2 ** 31 - 1, 1, -1])]
    for bits, integers in cases:
        if bits not in TYPES:
            continue
        for scale in (0, 1, -1, 22, 23, -22, -23, 307, 308, 324, 400, -290, -310, 2 ** 31 - 1, -(2 ** 31)):
            expected = [exact(n, scale) for n in integers]
            assert bits_of(read_back(decimal_array(integers, MAX_PRECISION[bits], scale, bits))) == \
                bits_of(expected), (bits, scale)


def midpoints(rng):
    """Decimals exactly halfway between neighbouring doubles, and one unit
    of their last digit either side, as (integer, scale) with at most 76
    digits."""
    with localcontext() as context:
        context.prec = 200
        while True:
            mantissa = rng.randrange(2 ** 52, 2 ** 53)
            exponent = rng.randint(-75, 150)
            low = math.ldexp(mantissa, exponent)
            middle = (Decimal(low) + Decimal(math.nextafter(low, math.inf))) / 2
            sign, digits, power = middle.as_tuple()
            integer = int("".join(map(str, digits)))
            if power > 0:
                integer, power = integer * 10 ** power, 0
            if len(str(integer)) > 76:
                continue
            for n in (integer, integer - 1, integer + 1):
                yield (-n if rng.random() < 0.5 else n), -power


def by_floats(n, scale):
    """The conversion that is one unit in the last place off for many values."""
    return float(n) / 10.0 ** scale if scale >= 0 else float(n) * 10.0 ** -scale


def test_halfway_cases_round_to_even():
    rng = random.Random(7)
    cases = midpoints(rng)
    missed = 0
    for _ in range(20):
        batch = [next(cases) for _ in range(60)]
        for scale in {scale for _, scale in batch}:
            integers = [n for n, s in batch if s == scale]
            expected = [exact(n, scale) for n in integers]
            assert bits_of(read_back(decimal_array(integers, 76, scale, 256))) == bits_of(expected)
            missed += sum(by_floats(n, scale) != e for n, e in zip(integers, expected))
    assert missed > 100  # the cases tell the two conversions apart


def test_decimals_as_pyarrow_makes_them_in_attributes_and_the_quantity():
    values = [Decimal("19.99"), Decimal("-0.10"), None, Decimal("1234567.89")]
    p = Program()
    p.add_getattr_procedure(1, "price")
    matrix = MatrixProcedure()
    row = MatrixRow()
    row.add_condition_quantity_in_range(1234567.88, 1234567.9)
    matrix.add_row(row, 2.0)
    matrix.add_row(MatrixRow(), 1.0)
    p.add_matrix_procedure(2, matrix)
    p.add_formula_procedure(3, "#1 * #2", [1, 2])
    for bits in TYPES:
        quantity = pa.array([Decimal("1"), Decimal("2.50"), Decimal("0"), Decimal("1234567.89")], TYPES[bits](9, 2))
        table = pa.table({"date": [D] * 4, "quantity": quantity, "start_date": [D] * 4,
                          "price": pa.array(values, TYPES[bits](9, 2))})
        demands = [UnitaryDemand(D, float(q.as_py()), D, {} if v is None else {"price": float(v)})
                   for q, v in zip(quantity, values)]
        expected = p.execute_many(demands, MARK)
        assert p.execute_arrow(table).to_list(MARK) == expected == [19.99, -0.1, MARK, 1234567.89 * 2]
        assert p.execute_arrow(table.slice(1, 2)).to_list(MARK) == expected[1:3]


def test_a_decimal_from_duckdb():
    duckdb = pytest.importorskip("duckdb")
    p = Program()
    p.add_getattr_procedure(1, "list_price")
    result = duckdb.sql("SELECT TIMESTAMP '2024-01-01' AS date, 3.0 AS quantity, TIMESTAMP '2024-01-01' AS start_date, "
                        "19.99 AS list_price")
    assert p.execute_arrow(result).to_list(None) == [19.99]
