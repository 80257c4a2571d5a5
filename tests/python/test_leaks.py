"""Repeated calls, successful and failing, leave no Python objects behind."""

import copy
import datetime as dt
import pickle
import sys

import numpy as np
import pyarrow as pa
import pytest

import _lowlevel
from _lowlevel import ExternalObject, NullDemand, Program, UnitaryDemand
from conftest import allocated_blocks_growth, demand

MARK = object()
ATTRS = {"s": "text", "n": 1, "t": ("ref", 2), "d": dt.timedelta(1), "w": dt.datetime(2024, 1, 1),
         "e": ExternalObject("x", 3)}


def built_program():
    p = Program()
    p.add_getattr_procedure(1, "n")
    p.add_setenv_procedure(2, {"v": 1.5}, 1)
    p.add_undefined_procedure(3, "title")
    p.add_identity_procedure(4, 2)  # the entry point gives a number
    return p


PROGRAM = built_program()
DEMAND = demand(ATTRS)
DEMANDS = [demand(ATTRS) for _ in range(50)]
VALUE_DEMANDS = [demand({"n": v}) for v in ATTRS.values()]


def fails(call, error):
    def run():
        try:
            call()
        except error:
            return
        raise AssertionError("no exception")
    return run


def add_and_drop():
    p = Program()
    p.add_constant_procedure(1, 2)
    p.add_identity_procedure(2, 1)
    p.add_setfallback_procedure(3, {"a": 1, "b": 2}, 2)
    p.add_varname_procedure(4, "a", 0)
    p.add_getattr_procedure(5, "x")
    p.add_undefined_procedure(6, "why")


CALLS = {
    "demand": lambda: UnitaryDemand(dt.datetime(2024, 1, 1), 1, dt.datetime(2024, 1, 1), ATTRS),
    "demand default": UnitaryDemand.default,
    "attr": lambda: [DEMAND.attr(k) for k in ATTRS],
    "replace_attr": lambda: DEMAND.replace_attr("s", ("a", 1)),
    "date": lambda: DEMAND.date,
    "null demand": NullDemand,
    "external object": lambda: ExternalObject("name", 5) == ExternalObject("name", 6),
    "from_tuple": lambda: ExternalObject.from_tuple(("a", 1)),
    "from_reference_string": lambda: ExternalObject.from_reference_string("(a.b, 12)"),
    "program": add_and_drop,
    "copy": PROGRAM.copy,
    "procedure_index": lambda: PROGRAM.procedure_index,
    "execute": lambda: PROGRAM.execute(DEMAND, MARK),
    "execute_many": lambda: PROGRAM.execute_many(DEMANDS, MARK),
    "explain attribute values": lambda: [PROGRAM.explain(d) for d in VALUE_DEMANDS],
    "bad attrs": fails(lambda: demand({"x": [1]}), TypeError),
    "bad tuple attr": fails(lambda: demand({"x": ("a", -1)}), OverflowError),
    "bad date": fails(lambda: demand(date=dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)), ValueError),
    "bad reference": fails(lambda: ExternalObject.from_reference_string("a,-1"), ValueError),
    "bad arguments": fails(lambda: PROGRAM.execute(DEMAND), TypeError),
    "unknown keyword": fails(lambda: UnitaryDemand(x=1), TypeError),
    "bad demand": fails(lambda: PROGRAM.execute_many([DEMAND, NullDemand()], MARK), TypeError),
    "duplicate": fails(lambda: PROGRAM.add_constant_procedure(1, 1), ValueError),
    "missing": fails(lambda: PROGRAM.add_identity_procedure(9, 99), ValueError),
    "bad environment": fails(lambda: PROGRAM.add_setenv_procedure(9, {"a": "b"}, 1), TypeError),
    "bad capacity": fails(lambda: Program(2**64 - 1), OverflowError),
}


D = dt.datetime


def full_row():
    row = _lowlevel.MatrixRow()
    row.add_condition_demand_date_in_range(D(2020, 1, 1), D(2030, 1, 1))
    row.add_condition_demand_date_is(D(2024, 1, 1))
    row.add_condition_start_date_in_range(D(2020, 1, 1), D(2030, 1, 1))
    row.add_condition_start_date_is(D(2023, 12, 1))
    row.add_condition_quantity_in_range(0, 10)
    row.add_condition_quantity_is(1)
    row.add_condition_attr_in_range("n", 0, 5)
    row.add_condition_attr_is("s", "text")
    row.add_variable("x", 2)
    row.add_default("y", 3)
    return row


def full_matrix():
    matrix = _lowlevel.MatrixProcedure()
    matrix.add_row(full_row(), "x * y + 1")
    matrix.add_row(_lowlevel.MatrixRow(), 7)
    return matrix


BRANCHES = {
    "add_branching_procedure_with_validity_pred": [(D(2020, 1, 1), None, 1), (None, None, 2)],
    "add_branching_procedure_with_execution_pred": [(None, D(2020, 1, 1), 1)],
    "add_branching_procedure_with_quantity_pred": [(None, 10, 1), (10, None, 2)],
    "add_branching_procedure_with_match_attr_pred": [("s", "text", 1), ("t", ("ref", 2), 2)],
    "add_branching_procedure_with_attr_in_range_pred": [("n", 0, 5, 1), ("d", None, dt.timedelta(2), 2)],
}


def every_kind_program():
    """Every procedure kind the module offers, under one entry point."""
    p = Program()
    p.add_getattr_procedure(1, "n")
    p.add_constant_procedure(2, 2.5)
    p.add_undefined_procedure(3, "why")
    p.add_varname_procedure(4, "v", 1)
    p.add_ceil_procedure(5, 1)
    p.add_floor_procedure(6, 2)
    p.add_setenv_procedure(7, {"v": 2}, 4)
    p.add_setfallback_procedure(8, {"v": 3, "w": 1}, 7)
    p.add_round_procedure(9, 1, "HALF-UP", 2)
    p.add_matrix_procedure(10, full_matrix())
    p.add_branching_procedure_with_quantity_pred(11, [(None, 10, 1), (10, None, 3)], 2, True)
    p.add_branching_procedure_with_match_attr_pred(12, [("s", "other", 3)], 11, False)
    subs = [1, 2, 5, 6, 8, 9, 10, 12]
    p.add_formula_procedure(13, " + ".join(f"#{i}" for i in range(1, len(subs) + 1)), subs)
    return p


def builders():
    p = Program()
    p.add_constant_procedure(1, 2)
    p.add_constant_procedure(2, 3)
    p.add_formula_procedure(3, "#1 * (x + 'net price') - -#2 / 1e400", [1, 2])
    p.add_round_procedure(4, 2, "UP", 1)
    p.add_matrix_procedure(5, full_matrix())
    for offset, (name, branches) in enumerate(BRANCHES.items()):
        getattr(p, name)(10 + offset, branches, None, False)
        getattr(p, name)(20 + offset, branches, 1, True)


class Executing:
    """A float whose conversion calls back into the program being built."""

    def __init__(self, program):
        self.program = program

    def __float__(self):
        self.program.execute(DEMAND, MARK)
        return 1.0


def bad_builders():
    p = Program()
    p.add_constant_procedure(1, 2)
    matrix = _lowlevel.MatrixProcedure()
    row = _lowlevel.MatrixRow()
    failures = [
        (lambda: p.add_constant_procedure(2, Executing(p)), RuntimeError),
        (lambda: p.add_setenv_procedure(2, {"a": 1, 3: 2}, 1), TypeError),
        (lambda: p.add_formula_procedure(2, "1 + (2 * 'x'", [1]), ValueError),
        (lambda: p.add_formula_procedure(2, "1 + +", [1]), ValueError),
        (lambda: p.add_formula_procedure(2, "#1", [1, 99]), ValueError),
        (lambda: p.add_formula_procedure(2, "#1", "1"), TypeError),
        (lambda: p.add_formula_procedure(2, b"#1", [1]), TypeError),
        (lambda: p.add_formula_procedure(1, "#1", [1]), ValueError),
        (lambda: p.add_round_procedure(2, 2, "half-up", 1), ValueError),
        (lambda: p.add_round_procedure(2, 256, "UP", 1), OverflowError),
        (lambda: p.add_round_procedure(2, 2, "UP", 9), ValueError),
        (lambda: matrix.add_row(row, "#1 * 2"), ValueError),
        (lambda: matrix.add_row(row, "1 +"), ValueError),
        (lambda: matrix.add_row(row, None), TypeError),
        (lambda: matrix.add_row(NullDemand(), 1), TypeError),
        (lambda: row.add_condition_attr_is("a", None), TypeError),
        (lambda: row.add_condition_demand_date_is(dt.date(2024, 1, 1)), TypeError),
        (lambda: row.add_condition_start_date_is(D(2024, 1, 1, tzinfo=dt.timezone.utc)), ValueError),
        (lambda: p.add_matrix_procedure(2, {}), TypeError),
        (lambda: p.add_matrix_procedure(1, matrix), ValueError),
    ]
    for name, branches in BRANCHES.items():
        failures += [
            (lambda name=name, b=branches: getattr(p, name)(2, b[:1] + [b[0][:-1]], None, False), ValueError),
            (lambda name=name, b=branches: getattr(p, name)(2, [list(b[0])], None, False), TypeError),
            (lambda name=name, b=branches: getattr(p, name)(2, b, 99, False), ValueError),
            (lambda name=name, b=branches: getattr(p, name)(2, b, None, 1), TypeError),
            (lambda name=name, b=branches: getattr(p, name)(index=2, branches=b, otherwise_procedure=None,
                                                            backtrack=False), TypeError),
        ]
    for call, error in failures:
        fails(call, error)()
    assert p.procedure_index == 1


EVERY_KIND = every_kind_program()

CALLS.update({
    "builders": builders,
    "bad builders": bad_builders,
    "execute every kind": lambda: EVERY_KIND.execute(DEMAND, MARK),
    "execute_many every kind": lambda: EVERY_KIND.execute_many(DEMANDS, MARK),
    "copy every kind": lambda: EVERY_KIND.copy().execute(DEMAND, MARK),
    "explain every kind": lambda: EVERY_KIND.explain(DEMAND),
    "float_round": lambda: [_lowlevel.float_round(v, 2, m) for v in (2.675, -1e300, float("nan"))
                            for m in ("UP", "DOWN", "HALF-UP")],
    "bad float_round": fails(lambda: _lowlevel.float_round(1.5, 2, "half-up"), ValueError),
    "float_round arguments": fails(lambda: _lowlevel.float_round(1.5), TypeError),
    "matrix builders": lambda: full_matrix().add_row(full_row(), "x / 3"),
})

TRAVELLERS = [EVERY_KIND, DEMAND, NullDemand(), ExternalObject("x", 3), full_matrix(), full_row()]
SAVED = EVERY_KIND.to_bytes()
CALLS.update({
    "pickle every class": lambda: pickle.loads(pickle.dumps(TRAVELLERS)),
    "to_bytes and from_bytes": lambda: Program.from_bytes(EVERY_KIND.to_bytes()),
    "copy and deepcopy": lambda: (copy.copy(EVERY_KIND), copy.deepcopy(TRAVELLERS)),
    "truncated saved data": fails(lambda: Program.from_bytes(SAVED[:-3]), ValueError),
    "damaged saved data": fails(lambda: _lowlevel._reconstruct(SAVED[:-1] + b"\xff"), ValueError),
    "saved data of another class": fails(lambda: Program.from_bytes(DEMAND.__reduce__()[1][0]), ValueError),
    "saved data of a wrong type": fails(lambda: Program.from_bytes("text"), TypeError),
})


ARROW_TABLE = pa.table({
    "date": [D(2024, 1, 1)] * 3, "quantity": [1.0, 2.0, 3.0], "start_date": pa.array([D(2023, 12, 1)] * 3, pa.date32()),
    "n": [1, None, 3], "s": pa.array(["text", "a longer text than twelve bytes", None], pa.string_view()),
    "t": [{"name": "ref", "id": 2}, None, {"name": "x", "id": 3}],
    "k": pa.array(["a", "b", "a"]).dictionary_encode(),
})
ARROW_SCHEMA = ARROW_TABLE.schema


def arrow_reader(fail=False):
    def batches():
        yield from ARROW_TABLE.to_batches()
        if fail:
            raise ValueError("the source went away")
        yield from ARROW_TABLE.to_batches()
    return pa.RecordBatchReader.from_batches(ARROW_SCHEMA, batches())


def arrow_exports():
    prices = EVERY_KIND.execute_arrow(ARROW_TABLE)
    pa.array(prices)
    np.asarray(prices).sum()
    memoryview(prices).tolist()
    prices.__arrow_c_array__()  # capsules dropped unused
    prices.to_list(MARK)


def arrow_reasons():
    _, reasons = EVERY_KIND.execute_arrow(arrow_reader(), reasons=True)
    pa.array(reasons).dictionary.to_pylist()
    reasons.__arrow_c_array__()  # capsules dropped unused
    reasons.to_list()


class ConsumedCapsule:
    def __init__(self):
        self.capsule = ARROW_TABLE.__arrow_c_stream__()
        EVERY_KIND.execute_arrow(self)

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


def stream_read_whole():
    reader = pa.RecordBatchReader.from_stream(EVERY_KIND.execute_arrow_stream(arrow_reader(), keep=["s", "k"],
                                                                              reasons=True))
    reader.read_all()


def stream_stopped_early():
    reader = pa.RecordBatchReader.from_stream(EVERY_KIND.execute_arrow_stream(arrow_reader(), keep=["t"]))
    reader.read_next_batch()


def stream_never_pulled():
    EVERY_KIND.execute_arrow_stream(ARROW_TABLE).__arrow_c_stream__()  # the capsule dropped unconsumed


def stream_failing_in_a_batch():
    reader = pa.RecordBatchReader.from_stream(EVERY_KIND.execute_arrow_stream(pa.RecordBatchReader.from_batches(
        ARROW_SCHEMA, iter([ARROW_TABLE.to_batches()[0], pa.record_batch([pa.array([1])], names=["x"])]))))
    try:
        reader.read_all()
    except pa.ArrowInvalid:
        pass


CALLS.update({
    "execute_arrow_stream read whole": stream_read_whole,
    "execute_arrow_stream stopped early": stream_stopped_early,
    "execute_arrow_stream never pulled": stream_never_pulled,
    "execute_arrow_stream dropped unconsumed": lambda: EVERY_KIND.execute_arrow_stream(ARROW_TABLE, keep=["n"]),
    "execute_arrow_stream schema": lambda: pa.schema(EVERY_KIND.execute_arrow_stream(ARROW_TABLE, reasons=True)),
    "execute_arrow_stream failing in a batch": stream_failing_in_a_batch,
    "execute_arrow_stream refused": fails(lambda: EVERY_KIND.execute_arrow_stream(ARROW_TABLE, keep=["none"]),
                                          ValueError),
    "execute_arrow_stream a str as keep": fails(lambda: EVERY_KIND.execute_arrow_stream(ARROW_TABLE, keep="s"),
                                                TypeError),
    "execute_arrow": lambda: EVERY_KIND.execute_arrow(ARROW_TABLE).to_list(MARK),
    "execute_arrow stream": lambda: EVERY_KIND.execute_arrow(arrow_reader()).null_count,
    "execute_arrow record batch": lambda: EVERY_KIND.execute_arrow(ARROW_TABLE.to_batches()[0]),
    "execute_arrow exports": arrow_exports,
    "execute_arrow reasons": arrow_reasons,
    "execute_arrow batch unlike the schema": fails(lambda: EVERY_KIND.execute_arrow(pa.RecordBatchReader.from_batches(
        ARROW_SCHEMA, iter([ARROW_TABLE.to_batches()[0], pa.record_batch([pa.array([1])], names=["x"])]))), ValueError),
    "execute_arrow unsupported column": fails(
        lambda: EVERY_KIND.execute_arrow(ARROW_TABLE.append_column("b", pa.array([b"x"] * 3))), TypeError),
    "execute_arrow null date": fails(
        lambda: EVERY_KIND.execute_arrow(ARROW_TABLE.set_column(0, "date", pa.array([D(2024, 1, 1), None, None]))),
        ValueError),
    "execute_arrow null date in a stream": fails(
        lambda: EVERY_KIND.execute_arrow(pa.RecordBatchReader.from_batches(ARROW_SCHEMA, iter([
            ARROW_TABLE.to_batches()[0], ARROW_TABLE.slice(1).set_column(
                0, "date", pa.array([None, None], pa.timestamp("us"))).to_batches()[0]]))), ValueError),
    "execute_arrow not a table": fails(lambda: EVERY_KIND.execute_arrow([1, 2]), TypeError),
    "execute_arrow consumed capsule": fails(lambda: EVERY_KIND.execute_arrow(ConsumedCapsule()), ValueError),
})


@pytest.mark.parametrize("name", CALLS)
def test_no_growth(name):
    assert allocated_blocks_growth(CALLS[name]) < 20


def test_a_failing_stream_leaks_nothing_beyond_its_producer():
    # pyarrow's exported stream keeps the Python error it failed with (two
    # blocks a call on 3.11, three on 3.13, the same when pyarrow itself
    # consumes the stream); execute_arrow must add nothing to that. The two
    # are measured round by round side by side, so that the few dozen blocks
    # the process grows by while warming up fall on either.
    def by_pyarrow():
        try:
            pa.RecordBatchReader.from_stream(arrow_reader(fail=True)).read_all()
        except Exception:
            pass
    by_execute_arrow = fails(lambda: EVERY_KIND.execute_arrow(arrow_reader(fail=True)), ValueError)
    assert allocated_blocks_growth(by_execute_arrow, minus=by_pyarrow) < 20


def test_every_kind_program_prices():
    assert isinstance(EVERY_KIND.execute(DEMAND, MARK), float)
    assert EVERY_KIND.execute_many(DEMANDS[:3], MARK) == [EVERY_KIND.execute(DEMAND, MARK)] * 3


def test_the_marker_is_referenced_once_per_undefined_result():
    p = Program()
    p.add_undefined_procedure(1)
    marker = object()
    before = sys.getrefcount(marker)
    results = p.execute_many(DEMANDS, marker)
    assert sys.getrefcount(marker) == before + len(DEMANDS)
    del results
    p.execute(DEMAND, marker)
    assert sys.getrefcount(marker) == before
