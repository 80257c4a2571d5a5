"""Program.lint: rows, branches and procedures that never take part in pricing."""

import datetime as dt
import itertools
import math
import os
import pathlib
import subprocess
import sys

import pytest
from hypothesis import given, settings, strategies as st

import _lowlevel
from _lowlevel import ExternalObject, MatrixProcedure, MatrixRow, Program
from conftest import demand

ROOT = pathlib.Path(__file__).resolve().parents[2]
INF, NAN = math.inf, math.nan
DAY = dt.datetime(2024, 1, 1)
MICRO = dt.timedelta(microseconds=1)


def matrix_of(*rows):
    """A matrix whose rows give their own positions."""
    matrix = MatrixProcedure()
    for position, calls in enumerate(rows):
        row = MatrixRow()
        for method, *args in calls:
            getattr(row, "add_condition_" + method)(*args)
        matrix.add_row(row, float(position))
    return matrix


def deciding_row(rows, d):
    p = Program()
    p.add_matrix_procedure(1, matrix_of(*rows))
    return p.execute(d, None)


def test_findings_in_order_with_their_messages():
    p = Program()
    p.add_constant_procedure(1, 1.0)
    p.add_matrix_procedure(2, matrix_of([("quantity_in_range", 5, 1)]))  # never used, and its row never holds
    p.add_matrix_procedure(3, matrix_of(
        [("attr_is", "brand", "Elm")],
        [("attr_is", "brand", "Elm"), ("quantity_in_range", 10, INF)],
        [("attr_is", "brand", "Elm"), ("attr_is", "brand", "Fir")],
        [],
    ))
    p.add_branching_procedure_with_quantity_pred(4, [(None, None, 3), (0, 10, 1)], 1, False)
    assert p.lint() == [
        {"index": 2, "kind": "matrix", "position": None, "finding": "unreachable", "by": None,
         "message": "Procedure 2 (matrix) is never used: the entry point 4 does not lead to it."},
        {"index": 2, "kind": "matrix", "position": 0, "finding": "row_never_holds", "by": None,
         "message": "Row 0 of matrix 2 never applies: its conditions hold for no demand."},
        {"index": 3, "kind": "matrix", "position": 1, "finding": "row_shadowed", "by": 0,
         "message": "Row 1 of matrix 3 never applies: it is covered by row 0, which comes first."},
        {"index": 3, "kind": "matrix", "position": 2, "finding": "row_never_holds", "by": None,
         "message": "Row 2 of matrix 3 never applies: its conditions hold for no demand."},
        {"index": 4, "kind": "branch", "position": 1, "finding": "branch_shadowed", "by": 0,
         "message": "Branch 1 of branching procedure 4 never runs: it is covered by branch 0, which comes first."},
        {"index": 4, "kind": "branch", "position": 2, "finding": "branch_shadowed", "by": 0,
         "message": "The otherwise branch (2) of branching procedure 4 never runs: it is covered by branch 0, "
                    "which comes first."},
    ]


def test_backtracking_runs_covered_branches_and_nothing_is_found_in_a_clean_program():
    p = Program()
    assert p.lint() == []
    p.add_matrix_procedure(1, MatrixProcedure())
    p.add_constant_procedure(2, 5.0)
    p.add_branching_procedure_with_match_attr_pred(3, [("brand", "Elm", 1), ("brand", "Elm", 2)], None, True)
    assert p.lint() == []
    p.add_branching_procedure_with_match_attr_pred(4, [("brand", "Elm", 3), ("brand", "Elm", 2)], None, False)
    assert [(f["index"], f["finding"], f["position"]) for f in p.lint()] == [(4, "branch_shadowed", 1)]
    with pytest.raises(TypeError):
        p.lint(1)


def test_price_list_findings():
    """The example price list: each promotion matrix's second row (the
    featured brand from 50 pieces) comes after the row from 10 pieces."""
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        import price_table
    finally:
        sys.path.remove(str(ROOT / "examples"))
    findings = price_table.build_program().lint()
    assert len(findings) == 15
    assert {(f["kind"], f["finding"], f["position"], f["by"]) for f in findings} == {("matrix", "row_shadowed", 1, 0)}


def test_price_list_report_runs():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(os.path.abspath(_lowlevel.__file__)),
                                                      env.get("PYTHONPATH")]))
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "price_list_report.py"), "3000"], capture_output=True,
                         text=True, check=True, timeout=120, env=env).stdout
    assert "15 findings" in out
    assert "row 1, covered by row 0" in out
    # The sections on use: every demand counted, rows that never decided as ranges, the busiest rows.
    assert "Use over 3,000 demands (3,000 priced)" in out
    assert "3 of    3 rows     0-2" in out
    assert "The 10 busiest matrix rows" in out


def test_lint_from_code_an_add_runs_is_refused():
    p = Program()
    p.add_constant_procedure(1, 3)

    class Index:
        def __index__(self):
            p.lint()
            return 2

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        p.add_identity_procedure(Index(), 1)
    assert p.lint() == []


# Brute force: random tests over two of the axes (quantity, date, the
# attribute "a"), and every demand of a grid of values at and around their
# bounds, a missing attribute, NaN and values of other kinds among them. No
# reported row may ever decide, alone or after the row said to cover it; a
# branch list leading to an empty matrix under backtracking tries every
# branch that holds, in order, so its explanation lists them all: no
# reported branch may be among them, and a covered branch only beside the
# branch covering it.
NUMBERS = [-INF, -1.0, -0.0, 0.0, 1.0, 1 + 1e-9, 2.0, INF, NAN]
VALUES = NUMBERS + ["", "a", "b", dt.timedelta(0), MICRO, DAY, ("a", 1)]
DATES = [DAY, DAY + MICRO, dt.datetime(2024, 2, 1)]
AXES = ["quantity", "date", "attr"]


def near_number(v):
    return [v, math.nextafter(v, -INF), math.nextafter(v, INF), v - 1e-9, v + 1e-9]


def near_value(v):
    if isinstance(v, float):
        return near_number(v)
    if isinstance(v, str):
        return [v, v + "\0", v[:-1]]
    if isinstance(v, (dt.timedelta, dt.datetime)):
        return [v - MICRO, v, v + MICRO]
    return [v, ExternalObject("a", 0), ExternalObject("a", 2)]


GRID = {
    "quantity": sorted({q for n in NUMBERS for q in near_number(n)}, key=repr),
    "date": [d + k * MICRO for d in DATES for k in (-1, 0, 1)],
    "attr": [None] + [w for v in VALUES for w in near_value(v)],
}


def demands(axes):
    for values in itertools.product(*(GRID[a] for a in axes)):
        given_ = dict(zip(axes, values))
        attrs = {} if given_.get("attr") is None else {"a": given_["attr"]}
        date = given_.get("date", DAY)
        yield demand(attrs, given_.get("quantity", 1.0), date=date)


def condition(axis):
    if axis == "quantity":
        return st.one_of(st.tuples(st.just("quantity_in_range"), st.sampled_from(NUMBERS), st.sampled_from(NUMBERS)),
                         st.tuples(st.just("quantity_is"), st.sampled_from(NUMBERS)))
    if axis == "date":
        return st.one_of(st.tuples(st.just("demand_date_in_range"), st.sampled_from(DATES), st.sampled_from(DATES)),
                         st.tuples(st.just("demand_date_is"), st.sampled_from(DATES)))
    return st.one_of(st.tuples(st.just("attr_in_range"), st.just("a"), st.sampled_from(VALUES), st.sampled_from(VALUES)),
                     st.tuples(st.just("attr_is"), st.just("a"), st.sampled_from(VALUES)))


@st.composite
def matrices(draw):
    axes = draw(st.sampled_from(list(itertools.combinations(AXES, 2))))
    rows = []
    for _ in range(draw(st.integers(1, 6))):
        row = list(draw(st.sampled_from(rows))) if rows and draw(st.booleans()) else []
        row += draw(st.lists(st.sampled_from(axes).flatmap(condition), max_size=2))
        rows.append(row)
    return axes, rows


@settings(max_examples=60)
@given(matrices())
def test_no_reported_row_ever_decides(case):
    axes, rows = case
    p = Program()
    p.add_matrix_procedure(1, matrix_of(*rows))
    findings = p.lint()
    reported = {f["position"] for f in findings}
    # Alone, or after the row covering it.
    pairs = [([rows[f["by"]]] if f["by"] is not None else []) + [rows[f["position"]]] for f in findings]
    for d in demands(axes):
        assert p.explain(d)["step"]["row"] not in reported
        for pair in pairs:
            assert deciding_row(pair, d) in ((None, 0.0) if len(pair) == 2 else (None,))


BRANCH_KINDS = {
    "quantity": ("add_branching_procedure_with_quantity_pred",
                 st.tuples(st.sampled_from(NUMBERS + [None]), st.sampled_from(NUMBERS + [None]))),
    "date": ("add_branching_procedure_with_validity_pred",
             st.tuples(st.sampled_from(DATES + [None]), st.sampled_from(DATES + [None]))),
    "attr": ("add_branching_procedure_with_attr_in_range_pred",
             st.tuples(st.just("a"), st.sampled_from(VALUES + [None]), st.sampled_from(VALUES + [None]))),
    "match": ("add_branching_procedure_with_match_attr_pred", st.tuples(st.just("a"), st.sampled_from(VALUES))),
}


@settings(max_examples=40)
@given(st.sampled_from(sorted(BRANCH_KINDS)).flatmap(
    lambda kind: st.tuples(st.just(kind), st.lists(BRANCH_KINDS[kind][1], min_size=1, max_size=6), st.booleans())))
def test_no_reported_branch_ever_runs(case):
    kind, tests, otherwise = case
    builder = BRANCH_KINDS[kind][0]
    findings = {}
    for backtrack in (True, False):
        p = Program()
        p.add_matrix_procedure(1, MatrixProcedure())  # gives up: every branch that holds is tried
        getattr(p, builder)(2, [t + (1,) for t in tests], 1 if otherwise else None, backtrack)
        findings[backtrack] = {f["position"]: f["by"] for f in p.lint() if f["position"] is not None}
        if backtrack:
            tried = p
    assert all(by is None for by in findings[True].values())
    axis = {"quantity": "quantity", "date": "date"}.get(kind, "attr")
    for d in demands([axis]):
        holding = set(tried.explain(d)["step"]["abandoned"])
        for position, by in findings[False].items():
            assert position not in holding or by in holding, (position, by, holding)
