"""Program.execute_arrow: a table in Arrow columns is priced exactly as the
UnitaryDemands holding the same values are by execute_many, whatever the
column types, nulls, slices and chunks; bad tables are refused with the
column and row named; the price column leaves the module without a copy."""

import datetime as dt
import gc
import io
import math
import os
import struct
import sys
import weakref

import numpy as np
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _lowlevel import ExternalObject, MatrixProcedure, MatrixRow, Program, UnitaryDemand
from conftest import run_python

MARK = object()
D = dt.datetime(2024, 1, 1)
EPOCH = dt.datetime(1970, 1, 1)


# --- Column kinds: an Arrow type, the Python values it holds, and what a
# value becomes in a UnitaryDemand.

class Kind:
    def __init__(self, arrow_type, values, to_demand=lambda v: v, build=None):
        self.arrow_type = arrow_type
        self.values = values
        self.to_demand = to_demand
        self.build = build or (lambda items: pa.array(items, type=arrow_type))

    def __repr__(self):
        return str(self.arrow_type)


def integers(bits, signed):
    low, high = (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1) if signed else (0, 2 ** bits - 1)
    return st.integers(low, high) | st.sampled_from([low, high, 0, 2 ** 53 + 1][:4 if high > 2 ** 53 else 3])


def float16_array(items):
    mask = np.array([v is None for v in items], dtype=bool)
    return pa.array(np.array([0.0 if v is None else v for v in items], dtype=np.float16), mask=mask)


def truncated(unit):
    """Datetimes and timedeltas a unit holds exactly."""
    step = {"s": 1_000_000, "ms": 1_000}.get(unit, 1)
    return lambda v: v - dt.timedelta(microseconds=(v.microseconds if isinstance(v, dt.timedelta) else v.microsecond) % step)


def timestamps(unit):
    low, high = (dt.datetime(1678, 1, 1), dt.datetime(2261, 12, 31)) if unit == "ns" else (dt.datetime.min, dt.datetime.max)
    return st.datetimes(low, high).map(truncated(unit))


def durations(unit):
    # A demand holds whole seconds from -24,855 days to 2**31 - 1.
    bound = dt.timedelta(days=24_855)
    return st.timedeltas(-bound, bound).map(truncated(unit))


STRINGS = st.sampled_from(["", "a", "ab", "é", "a string longer than twelve bytes"]) | st.text(max_size=20)
NUMBER_KINDS = (
    [Kind(pa.bool_(), st.booleans(), float)]
    + [Kind(t, integers(bits, signed), float)
       for t, bits, signed in [(pa.int8(), 8, True), (pa.uint8(), 8, False), (pa.int16(), 16, True),
                               (pa.uint16(), 16, False), (pa.int32(), 32, True), (pa.uint32(), 32, False),
                               (pa.int64(), 64, True), (pa.uint64(), 64, False)]]
    # NaN payloads go through the same narrowing casts on both sides.
    + [Kind(pa.float16(), st.floats(width=16), lambda v: float(np.float16(v)), float16_array),
       Kind(pa.float32(), st.floats(width=32), lambda v: float(np.float32(v))),
       Kind(pa.float64(), st.floats())]
)
STRING_TYPES = [pa.string(), pa.large_string(), pa.string_view()]
DICTIONARY_KINDS = [
    Kind(pa.dictionary(index, value), STRINGS,
         build=lambda items, index=index, value=value: pa.array(items, value).dictionary_encode().cast(
             pa.dictionary(index, value)))
    for index, value in [(pa.int8(), pa.string()), (pa.uint16(), pa.large_string()), (pa.int32(), pa.string_view()),
                         (pa.uint64(), pa.string())]
]


def untidy_dictionary(items, value_type):
    """Dictionary-encoded with a dictionary as producers may leave it: every
    value twice (rows take either copy), an unused entry and a null entry,
    which a row may point at as well as being null itself."""
    distinct = list(dict.fromkeys(v for v in items if v is not None))
    dictionary = distinct + distinct + ["never used", None]
    null_entry = len(dictionary) - 1
    indices = [None if v is None and k % 2 else null_entry if v is None
               else distinct.index(v) + (len(distinct) if k % 3 == 0 else 0)
               for k, v in enumerate(items)]
    return pa.DictionaryArray.from_arrays(pa.array(indices, pa.int16()), pa.array(dictionary, value_type))


DICTIONARY_KINDS.append(Kind(pa.dictionary(pa.int16(), pa.string()), STRINGS,
                             build=lambda items: untidy_dictionary(items, pa.string())))
DATE_KINDS = (
    [Kind(pa.timestamp(unit), timestamps(unit)) for unit in ("s", "ms", "us", "ns")]
    + [Kind(t, st.dates(), lambda d: dt.datetime.combine(d, dt.time())) for t in (pa.date32(), pa.date64())]
)
DURATION_KINDS = [Kind(pa.duration(unit), durations(unit)) for unit in ("s", "ms", "us", "ns")]


def reference_kind(name_type, id_type, id_first):
    fields = [("name", name_type), ("id", id_type)]
    arrow_type = pa.struct(fields[::-1] if id_first else fields)
    bits = id_type.bit_width
    ids = integers(bits, False) if pa.types.is_unsigned_integer(id_type) else st.integers(0, 2 ** (bits - 1) - 1)
    return Kind(arrow_type, st.tuples(STRINGS, ids),
                build=lambda items: pa.array([None if v is None else {"name": v[0], "id": v[1]} for v in items],
                                             arrow_type))


REFERENCE_KINDS = [reference_kind(n, i, first) for n, i, first in
                   [(pa.string(), pa.int64(), False), (pa.string_view(), pa.uint64(), True),
                    (pa.large_string(), pa.uint8(), False)]]
NULL_KIND = Kind(pa.null(), st.none())
ATTRIBUTE_KINDS = (NUMBER_KINDS + [Kind(t, STRINGS) for t in STRING_TYPES] + DICTIONARY_KINDS + DATE_KINDS
                   + DURATION_KINDS + REFERENCE_KINDS + [NULL_KIND])
ATTRIBUTE_NAMES = ["colour", "size", "a", "b", "c", "d", "e"]


@st.composite
def tables(draw):
    """A table as Python values per column, and how to cut it into chunks."""
    total = draw(st.integers(0, 14))
    kinds = {"date": draw(st.sampled_from(DATE_KINDS)), "quantity": draw(st.sampled_from(NUMBER_KINDS)),
             "start_date": draw(st.sampled_from(DATE_KINDS))}
    for name in draw(st.lists(st.sampled_from(ATTRIBUTE_NAMES), unique=True, max_size=6)):
        kinds[name] = draw(st.sampled_from(ATTRIBUTE_KINDS))
    order = draw(st.permutations(list(kinds)))
    columns = {}
    for name in order:
        kind = kinds[name]
        values = kind.values if name in ("date", "quantity", "start_date") else st.none() | kind.values
        columns[name] = draw(st.lists(values, min_size=total, max_size=total))
    lo = draw(st.integers(0, total))
    hi = draw(st.integers(lo, total))
    cuts = sorted(draw(st.lists(st.integers(lo, hi), max_size=3)))
    return kinds, columns, [lo, *cuts, hi]


def arrow_table(kinds, columns, bounds):
    """Chunks cut from whole columns, so that every array has an offset."""
    arrays = {name: kinds[name].build(values) for name, values in columns.items()}
    schema = pa.schema([(name, array.type) for name, array in arrays.items()])
    batches = [pa.record_batch([a.slice(start, end - start) for a in arrays.values()], schema=schema)
               for start, end in zip(bounds, bounds[1:])]
    return pa.Table.from_batches(batches, schema=schema)


def demands(kinds, columns, rows):
    out = []
    for i in rows:
        attrs = {name: kinds[name].to_demand(values[i]) for name, values in columns.items()
                 if name not in ("date", "quantity", "start_date") and values[i] is not None}
        out.append(UnitaryDemand(kinds["date"].to_demand(columns["date"][i]),
                                 kinds["quantity"].to_demand(columns["quantity"][i]),
                                 kinds["start_date"].to_demand(columns["start_date"][i]), attrs))
    return out


def pricing_program(kinds, columns, draw_index):
    """A program whose price depends on every column: per attribute, a matrix
    whose rows test its values for equality and range; the roles through
    matrix conditions and branches; numbers also read directly."""
    p = Program()
    index = iter(range(1, 10_000))
    parts = []
    role_values = {name: [kinds[name].to_demand(v) for v in columns[name]] for name in ("date", "quantity", "start_date")}
    for name, values in columns.items():
        if name in role_values:
            continue
        present = [kinds[name].to_demand(v) for v in values if v is not None]
        matrix = MatrixProcedure()
        for k, value in enumerate(present[:4]):
            row = MatrixRow()
            row.add_condition_attr_is(name, value)
            matrix.add_row(row, 1.5 + 7.25 * k)
        if len(present) >= 2 and not any(isinstance(v, float) and math.isnan(v) for v in present[:2]):
            row = MatrixRow()
            row.add_condition_attr_in_range(name, present[0], present[1])
            matrix.add_row(row, 100.125)
        matrix.add_row(MatrixRow(), 0.0625)
        parts.append(next(index))
        p.add_matrix_procedure(parts[-1], matrix)
        if present:
            # Enough rows to be filtered a batch at a time: keys and a range
            # on the attribute, beside the quantity's bands.
            wide = MatrixProcedure()
            for k in range(10):
                row = MatrixRow()
                row.add_condition_attr_is(name, present[k % len(present)])
                row.add_condition_quantity_in_range(float(k % 3) - 1.0, math.inf)
                wide.add_row(row, 0.5 + k)
            if len(present) >= 2 and not any(isinstance(v, float) and math.isnan(v) for v in present[:2]):
                row = MatrixRow()
                row.add_condition_attr_in_range(name, present[1], present[0])
                wide.add_row(row, 200.25)
            parts.append(next(index))
            p.add_matrix_procedure(parts[-1], wide)
        if present:
            # Branches on the attribute, a batch tests them once per
            # dictionary entry; backtracking through a matrix that fails.
            fails = next(index)
            p.add_matrix_procedure(fails, MatrixProcedure())
            constants = [next(index) for _ in range(4)]
            for k, constant in enumerate(constants):
                p.add_constant_procedure(constant, 4.0 + k)
            branches = [(name, value, fails if k == 1 else constants[k]) for k, value in enumerate(present[:3])]
            parts.append(next(index))
            p.add_branching_procedure_with_match_attr_pred(parts[-1], branches, constants[3], draw_index(2) == 0)
            if len(present) >= 2 and not any(isinstance(v, float) and math.isnan(v) for v in present[:2]):
                parts.append(next(index))
                p.add_branching_procedure_with_attr_in_range_pred(
                    parts[-1], [(name, present[0], present[1], constants[0]), (name, None, present[0], fails),
                                (name, None, None, constants[1])], None, True)
        if kinds[name] in NUMBER_KINDS and draw_index(2):
            parts.append(next(index))
            p.add_getattr_procedure(parts[-1], name)
    roles = MatrixProcedure()
    if role_values["date"]:
        for condition, value, price in [("add_condition_demand_date_is", role_values["date"][0], 3.5),
                                        ("add_condition_start_date_is", role_values["start_date"][-1], 5.5),
                                        ("add_condition_quantity_is", role_values["quantity"][0], 9.5)]:
            row = MatrixRow()
            getattr(row, condition)(value)
            roles.add_row(row, price)
        row = MatrixRow()
        row.add_condition_demand_date_in_range(min(role_values["date"]), max(role_values["date"]))
        row.add_condition_start_date_in_range(min(role_values["start_date"]), max(role_values["start_date"]))
        roles.add_row(row, 17.75)
    roles.add_row(MatrixRow(), 1.0)
    parts.append(next(index))
    p.add_matrix_procedure(parts[-1], roles)
    total = next(index)
    p.add_formula_procedure(total, " + ".join(f"#{k + 1} * {3 ** k}" for k in range(len(parts))), parts)
    undefined = next(index)
    p.add_undefined_procedure(undefined)
    finite = [q for q in role_values["quantity"] if not math.isnan(q)]
    threshold = finite[len(finite) // 2] if finite else 0.0
    p.add_branching_procedure_with_quantity_pred(next(index), [(None, threshold, undefined)], total, False)
    return p


def bits(results):
    return [("undefined",) if r is MARK else ("price", struct.pack("<d", r)) for r in results]


@settings(max_examples=300)
@given(tables(), st.data())
def test_prices_equal_those_of_the_same_demands(table, data):
    kinds, columns, bounds = table
    program = pricing_program(kinds, columns, lambda n: data.draw(st.integers(0, n - 1)) == 0)
    arrow = arrow_table(kinds, columns, bounds)
    expected = bits(program.execute_many(demands(kinds, columns, range(bounds[0], bounds[-1])), MARK))
    assert bits(program.execute_arrow(arrow).to_list(MARK)) == expected
    # The same rows through the other ways a table arrives.
    assert bits(program.execute_arrow(pa.RecordBatchReader.from_batches(arrow.schema, arrow.to_batches()))
                .to_list(MARK)) == expected
    if arrow.num_rows > 2:
        assert bits(program.execute_arrow(arrow.slice(1, arrow.num_rows - 2)).to_list(MARK)) == expected[1:-1]
    combined = arrow.combine_chunks()
    if combined.num_rows:
        assert bits(program.execute_arrow(combined.to_batches()[0]).to_list(MARK)) == expected
        # Many rows to a batch, so that the pool's chunks and the plan's
        # batches hold several of them, in every layout above.
        repeated = pa.Table.from_batches(arrow.to_batches() * 150, schema=arrow.schema).combine_chunks()
        assert bits(program.execute_arrow(repeated).to_list(MARK)) == expected * 150


# --- Other producers and ways of naming the columns.

def priced_by_colour():
    p = Program()
    p.add_constant_procedure(1, 10)
    p.add_constant_procedure(2, 20)
    p.add_constant_procedure(3, 30)
    p.add_branching_procedure_with_match_attr_pred(
        4, [("colour", "red", 1), ("colour", "a colour with a long name", 2), ("ref", ("sku", 7), 3)], None, False)
    return p


def test_polars_frames_with_their_own_string_encodings():
    # polars exports strings as string views and categoricals and enums as
    # dictionaries of them.
    frame = pl.DataFrame({
        "date": [D, D, D, D], "quantity": [1, 2, 3, 4], "start_date": [D, D, D, D],
        "colour": ["red", "blue", None, "a colour with a long name"],
        "ref": [None, None, {"name": "sku", "id": 7}, None],
    })
    p = priced_by_colour()
    assert p.execute_arrow(frame).to_list(None) == [10.0, None, 30.0, 20.0]
    for dtype in (pl.Categorical, pl.Enum(["blue", "red", "a colour with a long name"])):
        categorical = frame.with_columns(pl.col("colour").cast(dtype))
        assert p.execute_arrow(categorical).to_list(None) == [10.0, None, 30.0, 20.0]
    assert p.execute_arrow(frame.lazy().filter(pl.col("quantity") > 1).collect()).to_list(None) == [None, 30.0, 20.0]


def test_column_names_are_chosen_by_keyword():
    table = pa.table({"when": [D], "qty": [2.0], "from": [D], "colour": ["red"], "date": ["not a date"]})
    p = priced_by_colour()
    assert p.execute_arrow(table, date="when", quantity="qty", start_date="from").to_list(None) == [10.0]
    same_column = pa.table({"d": [D], "quantity": [1], "colour": ["red"]})
    assert p.execute_arrow(same_column, date="d", start_date="d").to_list(None) == [10.0]


def test_an_empty_table_gives_an_empty_column():
    table = pa.table({"date": pa.array([], pa.timestamp("us")), "quantity": pa.array([], pa.float64()),
                      "start_date": pa.array([], pa.date32())})
    prices = priced_by_colour().execute_arrow(table)
    assert (len(prices), prices.null_count, prices.to_list(None)) == (0, 0, [])
    assert len(pa.array(prices)) == 0
    assert np.asarray(prices).shape == (0,)


# --- Errors: the column and row named, before anything is priced.

def base_table(**columns):
    table = {"date": pa.array([D, D, D]), "quantity": pa.array([1.0, 2.0, 3.0]), "start_date": pa.array([D, D, D])}
    table.update(columns)
    return pa.table({k: v for k, v in table.items() if v is not None})


ERRORS = [
    (base_table(date=None), {}, ValueError, "The table has no column 'date' for the date of each demand"),
    (base_table(), {"quantity": "qty"}, ValueError, "The table has no column 'qty' for the quantity of each demand"),
    (base_table(quantity=pa.array([1.0, None, 3.0])), {}, ValueError,
     "Column 'quantity', row 1: a demand needs a quantity, not null"),
    (base_table(start_date=pa.array([D, D, None])), {}, ValueError,
     "Column 'start_date', row 2: a demand needs a start date, not null"),
    (base_table(date=pa.array(["2024-01-01"] * 3)), {}, TypeError,
     "Column 'date': the date must be given as dates or timestamps, not Arrow type 'u'"),
    (base_table(quantity=pa.array(["1"] * 3)), {}, TypeError,
     "Column 'quantity': the quantity must be given as numbers, not Arrow type 'u'"),
    (base_table(x=pa.array([D, D, D], pa.timestamp("us", tz="UTC"))), {}, ValueError,
     "Column 'x': Cannot pass a tz-aware datetime (Arrow type 'tsu:UTC')"),
    (base_table(date=pa.array([D, D, D], pa.timestamp("ms", tz="Europe/Paris"))), {}, ValueError,
     "Column 'date': Cannot pass a tz-aware datetime (Arrow type 'tsm:Europe/Paris')"),
    (base_table(x=pa.array([b"a", b"b", b"c"])), {}, TypeError, "Column 'x': unsupported Arrow type 'z'"),
    (base_table(x=pa.array([[1], [2], [3]])), {}, TypeError, "Column 'x': unsupported Arrow type '+l'"),
    (base_table(x=pa.array([1, 2, 3], pa.time32("s"))), {}, TypeError, "Column 'x': unsupported Arrow type 'tts'"),
    (base_table(x=pa.array([1, 2, 3]).dictionary_encode()), {}, TypeError,
     "Column 'x': unsupported Arrow type 'i (dictionary of 'l')': only strings may be dictionary-encoded"),
    (base_table(x=pa.array([{"name": "a", "code": 1}] * 3)), {}, TypeError,
     "Column 'x': unsupported Arrow type '+s': a struct column must have exactly two fields, 'name' (a string) "
     "and 'id' (an integer)"),
    (base_table(x=pa.array([0, 1_500, 1_000], pa.timestamp("ns"))), {}, ValueError,
     "Column 'x', row 1: a timestamp with a fraction of a microsecond, which a datetime cannot hold"),
    (base_table(x=pa.array([None, 1_000, 1], pa.duration("ns"))), {}, ValueError,
     "Column 'x', row 2: a duration with a fraction of a microsecond, which a timedelta cannot hold"),
    (base_table(date=pa.array([0, 253_402_300_800, 0], pa.timestamp("s"))), {}, ValueError,
     "Column 'date', row 1: a date outside the years 1 to 9999, which a datetime cannot hold"),
    (base_table(x=pa.array([2_000_000_000, -2 ** 31, None], pa.date32())), {}, ValueError,
     "Column 'x', row 0: a date outside the years 1 to 9999, which a datetime cannot hold"),
    (base_table(x=pa.array([0, 0, 2 ** 31], pa.duration("s"))), {}, OverflowError,
     "Column 'x', row 2: timedelta out of range: its whole seconds do not fit a signed 32-bit integer"),
    (base_table(x=pa.array([{"name": "a", "id": -1}, None, None])), {}, OverflowError,
     "Column 'x', row 0: can't convert negative int to unsigned"),
    (base_table(x=pa.array([None, {"name": None, "id": 1}, None], pa.struct([("name", pa.string()), ("id", pa.int8())]))),
     {}, ValueError, "Column 'x', row 1: a reference needs both a name and an id"),
    (pa.table({"date": [D], "quantity": [1], "start_date": [D], "x": [1]}).rename_columns(["date", "quantity", "x", "x"]),
     {}, ValueError, "The table has more than one column named 'x'"),
    (pa.array([1, 2]), {}, TypeError, "Expected a table (an Arrow struct of columns), got Arrow type 'l'"),
    (pa.array([{"date": D, "quantity": 1, "start_date": D}, None]), {}, ValueError,
     "Table, row 1: a null row cannot be a demand"),
    ([1, 2], {}, TypeError, "argument 'data': expected an Arrow table, record batch or data frame (an object with "
                            "__arrow_c_stream__ or __arrow_c_array__), got 'list'"),
    (base_table(), {"date": 5}, TypeError, "argument 'date': 'int' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize("data, names, error, message", ERRORS)
def test_refused_tables(data, names, error, message):
    with pytest.raises(error) as raised:
        priced_by_colour().execute_arrow(data, **names)
    assert str(raised.value) == message


def test_rows_are_counted_across_chunks():
    chunks = [base_table(), base_table(quantity=pa.array([1.0, 2.0, None]))]
    with pytest.raises(ValueError, match=r"^Column 'quantity', row 5: "):
        priced_by_colour().execute_arrow(pa.concat_tables(chunks))


def test_range_errors_are_those_of_the_demand_constructor():
    cases = [("x", pa.array([2 ** 31], pa.duration("s")), dt.timedelta(seconds=2 ** 31)),
             ("x", pa.array([-24_856 * 86_400], pa.duration("s")), dt.timedelta(days=-24_856)),
             ("x", pa.array([{"name": "a", "id": -5}]), ("a", -5))]
    for name, column, python_value in cases:
        with pytest.raises(Exception) as from_demand:
            UnitaryDemand(D, 1, D, {name: python_value})
        table = pa.table({"date": [D], "quantity": [1], "start_date": [D], name: column})
        with pytest.raises(type(from_demand.value)) as from_table:
            priced_by_colour().execute_arrow(table)
        assert str(from_table.value) == f"Column '{name}', row 0: {from_demand.value}"
    # The extremes that are accepted.
    edge = pa.table({"date": pa.array([dt.datetime.min, dt.datetime.max]), "quantity": [1, 1],
                     "start_date": [D, D], "x": pa.array([-24_855 * 86_400, 2 ** 31 - 1], pa.duration("s"))})
    assert priced_by_colour().execute_arrow(edge).to_list(None) == [None, None]


def schema_of_three():
    return pa.schema([("date", pa.timestamp("us")), ("quantity", pa.float64()), ("start_date", pa.timestamp("us"))])


def batch_of_three():
    return pa.record_batch([pa.array([D]), pa.array([1.0]), pa.array([D])], schema=schema_of_three())


def test_a_failing_stream_raises_with_the_producers_text():
    def batches():
        yield batch_of_three()
        raise ValueError("the source went away")
    reader = pa.RecordBatchReader.from_batches(schema_of_three(), batches())
    with pytest.raises(ValueError, match=r"^Reading the Arrow stream failed: .*the source went away"):
        priced_by_colour().execute_arrow(reader)


def test_a_batch_unlike_its_streams_schema_is_refused():
    reader = pa.RecordBatchReader.from_batches(
        schema_of_three(), iter([batch_of_three(), pa.record_batch([pa.array([1])], names=["x"])]))
    with pytest.raises(ValueError, match=r"^Table: malformed Arrow data: a number of children that does not fit the type$"):
        priced_by_colour().execute_arrow(reader)


def test_a_stream_that_changes_the_program_meets_the_borrow_rule():
    p = priced_by_colour()

    def batches():
        yield batch_of_three()
        p.add_constant_procedure(99, 1)
    # pyarrow reports the generator's RuntimeError as an error of its stream
    # (EINVAL), with the text.
    with pytest.raises(ValueError, match="Already borrowed"):
        p.execute_arrow(pa.RecordBatchReader.from_batches(schema_of_three(), batches()))
    assert p.procedure_index == 4

    def nested():
        yield batch_of_three()
        assert p.execute_arrow(base_table()).to_list(None) == [None] * 3
        yield batch_of_three()
    assert p.execute_arrow(pa.RecordBatchReader.from_batches(schema_of_three(), nested())).to_list(0) == [0, 0]


class Capsules:
    """An object that hands out the same capsules on every call."""

    def __init__(self, stream=None, array=None):
        self.stream, self.array = stream, array
        if stream is not None:
            self.__arrow_c_stream__ = lambda requested_schema=None: self.stream
        if array is not None:
            self.__arrow_c_array__ = lambda requested_schema=None: self.array


def test_capsules_are_consumed_once():
    data = Capsules(stream=base_table().__arrow_c_stream__())
    assert priced_by_colour().execute_arrow(data).to_list(None) == [None] * 3
    with pytest.raises(ValueError, match="^the Arrow capsule 'arrow_array_stream' was already consumed$"):
        priced_by_colour().execute_arrow(data)
    batch = Capsules(array=base_table().to_batches()[0].__arrow_c_array__())
    assert priced_by_colour().execute_arrow(batch).to_list(None) == [None] * 3
    with pytest.raises(ValueError, match="already consumed"):
        priced_by_colour().execute_arrow(batch)


@pytest.mark.parametrize("data, message", [
    (Capsules(stream=object()), "argument 'data': expected a PyCapsule named 'arrow_array_stream', got 'object'"),
    (Capsules(array=(1, 2, 3)), "argument 'data': __arrow_c_array__ must return a tuple of two capsules: "
                                "the schema and the array"),
    (Capsules(array=pa.array([1]).__arrow_c_array__()[::-1]),
     "argument 'data': expected a PyCapsule named 'arrow_schema', got 'PyCapsule'"),
])
def test_capsules_that_are_not_arrows(data, message):
    with pytest.raises(TypeError) as raised:
        priced_by_colour().execute_arrow(data)
    assert str(raised.value) == message


def test_every_stream_is_released_on_every_path():
    collected = []

    class Sentinel:
        pass

    def readers(fail):
        sentinel = Sentinel()
        weakref.finalize(sentinel, collected.append, 1)

        def batches(sentinel=sentinel):
            yield batch_of_three()
            if fail:
                raise ValueError("stop")
            yield pa.record_batch([pa.array([D]), pa.array([None], pa.float64()), pa.array([D])],
                                  schema=schema_of_three())
        return pa.RecordBatchReader.from_batches(schema_of_three(), batches())

    for fail in (False, True):
        with pytest.raises(ValueError):
            priced_by_colour().execute_arrow(readers(fail))
    gc.collect()
    assert collected == [1, 1]


def test_arguments():
    assert Program.execute_arrow.__text_signature__ == (
        "($self, data, /, *, date='date', quantity='quantity', start_date='start_date', reasons=False)")
    p = priced_by_colour()
    with pytest.raises(TypeError, match=r"^Program\.execute_arrow\(\) takes 1 positional argument but 2 were given$"):
        p.execute_arrow(base_table(), "date")
    with pytest.raises(TypeError, match=r"positional-only arguments passed as keyword arguments: 'data'"):
        p.execute_arrow(data=base_table())
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'data'"):
        p.execute_arrow()


# --- The price column.

def priced_column():
    p = Program()
    p.add_getattr_procedure(1, "price")
    table = pa.table({"date": [D] * 4, "quantity": [1] * 4, "start_date": [D] * 4,
                      "price": [1.5, None, float("nan"), -0.0]})
    return p.execute_arrow(table)


def test_the_price_column_in_python():
    prices = priced_column()
    assert len(prices) == 4 and prices.null_count == 1
    listed = prices.to_list(MARK)
    assert listed[0] == 1.5 and listed[1] is MARK and math.isnan(listed[2]) and math.copysign(1, listed[3]) == -1
    assert prices.to_list(undefined=None)[1] is None
    assert type(prices).__name__ == "PriceColumn" and type(prices).__module__ == "varnel"
    with pytest.raises(TypeError):
        type(prices)()
    with pytest.raises(TypeError):
        class Sub(type(prices)):  # noqa: F841 -- final
            pass
    with pytest.raises(AttributeError):
        prices.extra = 1


def test_the_price_column_leaves_without_a_copy():
    prices = priced_column()
    view = memoryview(prices)
    assert (view.format, view.itemsize, view.shape, view.readonly) == ("d", 8, (4,), True)
    values = np.asarray(prices)
    assert values.dtype == np.float64 and not values.flags.writeable
    assert np.isnan(values[1]) and values[0] == 1.5
    assert np.asarray(prices).ctypes.data == values.ctypes.data  # the same memory, not a copy
    arrow = pa.array(prices)
    assert arrow.type == pa.float64() and arrow.null_count == 1
    assert arrow.buffers()[1].address == values.ctypes.data
    assert arrow.to_pylist()[:2] == [1.5, None]
    series = pl.Series(prices)
    assert series.dtype == pl.Float64 and series.null_count() == 1 and series[0] == 1.5
    with pytest.raises(TypeError, match="read-write"):
        io.BytesIO(bytes(8)).readinto(prices)
    # An exported array keeps the prices alive after the column is gone.
    del prices, view, values
    gc.collect()
    assert arrow.to_pylist()[0] == 1.5 and series[0] == 1.5


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator keeps freed blocks and copies on realloc")
@pytest.mark.parametrize("batch_rows", [None, 50_000])
def test_memory_is_the_prices_and_one_batch(batch_rows):
    # Peak memory of pricing a large table, beyond the table itself: the
    # price column (8 bytes and a bit per row) and a bounded working set,
    # whether the table comes as one batch or as many.
    code = f"""
import datetime as dt, resource, pyarrow as pa, _lowlevel as ll
rows = 4_000_000
date = pa.array([dt.datetime(2024, 1, 1)] * 1000, pa.timestamp("us"))
table = pa.table({{"date": pa.concat_arrays([date] * (rows // 1000)), "quantity": pa.array(range(rows), pa.float64()),
                  "start_date": pa.concat_arrays([date] * (rows // 1000)),
                  "colour": pa.array(["red", "blue"] * (rows // 2))}}).combine_chunks()
if {batch_rows}:
    table = pa.Table.from_batches(table.to_batches(max_chunksize={batch_rows}))
p = ll.Program()
p.add_constant_procedure(1, 2.5)
p.execute_arrow(table.slice(0, 100_000))  # the pool and the first pages are there
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
prices = p.execute_arrow(table)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024 / (rows * 8.125))
"""
    ratio = float(run_python(code))
    assert ratio < 1.2, ratio


# --- Empty strings in every layout, against the indexed look-ups.

def empty_string_arrays(values):
    for value_type in STRING_TYPES:
        plain = pa.array(values, value_type)
        yield plain
        yield plain.dictionary_encode()


def indexed_by_text(name, values):
    """A matrix of 10 rows and a branch list of 6, enough for both to be
    indexed, each testing `name` for one of `values`."""
    p = Program()
    matrix = MatrixProcedure()
    for k, value in enumerate(values):
        row = MatrixRow()
        row.add_condition_attr_is(name, value)
        matrix.add_row(row, float(k))
    p.add_matrix_procedure(1, matrix)
    for k in range(len(values)):
        p.add_constant_procedure(10 + k, 100.0 + k)
    p.add_branching_procedure_with_match_attr_pred(
        2, [(name, value, 10 + k) for k, value in enumerate(values[:6])], None, False)
    p.add_formula_procedure(3, "#1 + #2", [1, 2])
    return p


def test_empty_strings_in_every_layout_meet_indexed_matrices_and_branches():
    keys = ["", "a", "bb", "a string longer than twelve bytes", "é", "ccc", "dddd", "eeeee", "ffffff", "g"]
    program = indexed_by_text("s", keys)
    values = ["", "a", None, "", "zz", "", "a string longer than twelve bytes", "ccc"]
    expected = program.execute_many([UnitaryDemand(D, 1, D, {} if v is None else {"s": v}) for v in values], MARK)
    assert expected[0] == 100.0 and expected[2] is MARK
    for column in empty_string_arrays(values):
        table = pa.table({"date": [D] * len(values), "quantity": [1] * len(values), "start_date": [D] * len(values),
                          "s": column})
        assert program.execute_arrow(table).to_list(MARK) == expected, column.type


# --- Texts coded by value in large batches: few values, and more than a batch codes.

def scanned_by_text(name, values):
    """A branch list of 3 and a matrix of 4 rows, short enough to be scanned,
    each testing `name`, with a row that holds for no text."""
    p = Program()
    matrix = MatrixProcedure()
    for k, value in enumerate(values[:3]):
        row = MatrixRow()
        row.add_condition_attr_is(name, value)
        matrix.add_row(row, float(k))
    matrix.add_row(MatrixRow(), 9.0)
    p.add_matrix_procedure(1, matrix)
    for k in range(3):
        p.add_constant_procedure(10 + k, 100.0 + k)
    p.add_branching_procedure_with_match_attr_pred(
        2, [(name, value, 10 + k) for k, value in enumerate(values[3:6])], None, False)
    p.add_formula_procedure(3, "#1 + #2", [1, 2])
    return p


@pytest.mark.parametrize("distinct", [5, 300])
def test_texts_coded_by_value_price_as_each_demand(distinct):
    # Long texts alike but for their middle, empty texts and missing values.
    texts = ["", "x", "a string longer than twelve bytes %d and more" % 0] + [
        "a string longer than twelve bytes %d and more" % k for k in range(1, distinct)]
    rng = np.random.default_rng(distinct)
    values = [None if k % 37 == 0 else texts[i] for k, i in enumerate(rng.integers(0, len(texts), 3000))]
    program = scanned_by_text("s", [texts[2], "x", "", texts[4], texts[2], ""])
    expected = program.execute_many([UnitaryDemand(D, 1, D, {} if v is None else {"s": v}) for v in values], MARK)
    assert MARK in expected and len(set(expected) - {MARK}) > 2
    n = len(values)
    for value_type in STRING_TYPES:
        for column in (pa.array(values, value_type), pa.array(values, value_type).dictionary_encode()):
            table = pa.table({"date": [D] * n, "quantity": [1] * n, "start_date": [D] * n, "s": column})
            assert program.execute_arrow(table).to_list(MARK) == expected, column.type
            assert program.execute_arrow(table.slice(5)).to_list(MARK) == expected[5:], column.type


# --- Columns of numbers read as bare numbers: bands of a filtered matrix and a formula.

def banded_by_number(name):
    """A matrix of 12 bands on `name` (a row filter's range dimension, with
    whole-number and fractional bounds and infinite ends), and a formula
    reading the attribute."""
    p = Program()
    p.add_getattr_procedure(1, name)
    matrix = MatrixProcedure()
    bounds = [(-math.inf, -1.5), (-1.5, 0.0), (0.0, 1.0), (1.0, 2.5), (2.5, 3.0), (3.0, 7.0), (7.0, 7.25),
              (7.25, 100.0), (100.0, 250.0), (250.0, 4096.0), (4096.0, math.inf), (-math.inf, math.inf)]
    for k, (low, high) in enumerate(bounds):
        row = MatrixRow()
        row.add_condition_attr_in_range(name, low, high)
        matrix.add_row(row, float(k))
    p.add_matrix_procedure(2, matrix)
    p.add_formula_procedure(3, "#1 * 1000 + #2", [1, 2])
    return p


@pytest.mark.parametrize("arrow_type", [pa.float64(), pa.float32(), pa.int64(), pa.uint8(), pa.int16()])
def test_number_columns_price_as_each_demand(arrow_type):
    rng = np.random.default_rng(3)
    if pa.types.is_floating(arrow_type):
        special = [0.0, -0.0, 0.5, 1.0, 2.75, 3.0, 7.2, 7.25, 249.9, 250.0, 4095.5, 4096.0, 1e300,
                   math.nan, math.inf, -math.inf, -1.5, -0.25]
        values = [special[i] if i < len(special) else float(rng.integers(0, 300)) / 4
                  for i in rng.integers(0, 2 * len(special), 3000)]
    else:
        info = np.iinfo(("uint" if pa.types.is_unsigned_integer(arrow_type) else "int") + str(arrow_type.bit_width))
        values = [int(v) for v in rng.integers(max(info.min, -3), min(info.max, 5000), 3000, endpoint=True)]
    column = pa.array(values, arrow_type)
    program = banded_by_number("w")
    n = len(values)
    seen = column.to_pylist()
    expected = program.execute_many([UnitaryDemand(D, 1, D, {"w": float(v)}) for v in seen], MARK)
    assert len(set(r for r in expected if r is not MARK)) > 6
    table = pa.table({"date": [D] * n, "quantity": [1] * n, "start_date": [D] * n, "w": column})
    assert bits(program.execute_arrow(table).to_list(MARK)) == bits(expected)
    assert bits(program.execute_arrow(table.slice(7)).to_list(MARK)) == bits(expected[7:])
    # With a null, the column is read value by value.
    with_null = pa.array(seen[:-1] + [None], arrow_type)
    table = pa.table({"date": [D] * n, "quantity": [1] * n, "start_date": [D] * n, "w": with_null})
    assert bits(program.execute_arrow(table).to_list(MARK)[:-1]) == bits(expected[:-1])
