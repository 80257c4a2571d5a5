"""Repeated calls, successful and failing, leave no Python objects behind."""

import datetime as dt
import sys

import pytest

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
    "bad capacity": fails(lambda: Program(2**64 - 1), (OverflowError, MemoryError)),
}


@pytest.mark.parametrize("name", CALLS)
def test_no_growth(name):
    assert allocated_blocks_growth(CALLS[name]) < 20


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
