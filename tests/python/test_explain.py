"""Program.explain: the steps behind a price, as plain data."""

import datetime as dt
import json
import math
import os
import pathlib
import subprocess
import sys

import pytest
from hypothesis import given, settings, strategies as st

from _lowlevel import MatrixProcedure, MatrixRow, NullDemand, Program, UnitaryDemand
from conftest import demand

NESTED_LEVELS = 100  # below this level a step lists everything under it flat
STEP_LIMIT = 10_000
TOO_DEEP = "Maximum nesting depth exceeded"


def same_price(a, b):
    if a is None or b is None:
        return a is b
    return a == b or (math.isnan(a) and math.isnan(b))


def without_levels(step, level=0):
    """The step with its "level" keys checked against its depth and removed."""
    assert step.pop("level") == level
    step["steps"] = [without_levels(s, level + 1) for s in step["steps"]]
    return step


def S(index, kind, result, *steps, reason=None, **details):
    return {"index": index, "kind": kind, "result": result, "reason": reason, **details, "steps": list(steps)}


def matrix_of(*rows):
    matrix = MatrixProcedure()
    for calls, code in rows:
        row = MatrixRow()
        for method, *args in calls:
            getattr(row, method)(*args)
        matrix.add_row(row, code)
    return matrix


def chain(p, build):
    for call in build:
        getattr(p, call[0])(*call[1:])
    return p


# One small program per kind and per way of going: builder calls (the last
# one is the entry point), the demand's attributes and quantity, the step
# tree expected, and the reason expected at the top.
WHOLE = {
    "constant": ([("add_constant_procedure", 1, 2.5)], {}, 1, S(1, "constant", 2.5)),
    "undefined without title": (
        [("add_undefined_procedure", 1)], {}, 1,
        S(1, "undefined", None, reason="undefined, no reason given")),
    "undefined with title": (
        [("add_undefined_procedure", 1, "closed")], {}, 1, S(1, "undefined", None, reason="closed")),
    "attribute": (
        [("add_getattr_procedure", 1, "price")], {"price": 3.0}, 1,
        S(1, "attribute", 3.0, attribute="price", value=3.0)),
    "attribute missing": (
        [("add_getattr_procedure", 1, "price")], {}, 1,
        S(1, "attribute", None, reason="Missing attribute price", attribute="price", value=None)),
    "attribute of a wrong type": (
        [("add_getattr_procedure", 1, "when")], {"when": dt.datetime(2025, 3, 1, 8, 30)}, 1,
        S(1, "attribute", None, reason="Attribute when had the wrong type", attribute="when",
          value="2025-03-01T08:30:00")),
    "variable, default and environment": (
        [("add_varname_procedure", 1, "rate", 1.5), ("add_varname_procedure", 2, "fee", 0.5),
         ("add_formula_procedure", 3, "#1 + #2", [1, 2]), ("add_setenv_procedure", 4, {"rate": 2.0}, 3)], {}, 1,
        S(4, "setenv", 2.5,
          S(3, "formula", 2.5,
            S(1, "variable", 2.0, variable="rate", value=2.0, source="environment"),
            S(2, "variable", 0.5, variable="fee", value=0.5, source="default"),
            formula="#1 + #2", read={}),
          set={"rate": 2.0})),
    "fallback under an override, formula reads": (
        [("add_formula_procedure", 1, "x * y + z", []), ("add_setfallback_procedure", 2, {"x": 1.0, "y": 7.0}, 1),
         ("add_setenv_procedure", 3, {"x": 2.0}, 2)], {}, 1,
        S(3, "setenv", None,
          S(2, "setfallback", None,
            S(1, "formula", None, reason="Varible z is missing", formula="x * y + z",
              read={"x": 2.0, "y": 7.0, "z": None}),
            reason="Varible z is missing", set={"x": 1.0, "y": 7.0}),
          reason="Varible z is missing", set={"x": 2.0})),
    "round, ceil, floor, identity": (
        [("add_constant_procedure", 1, -2.345), ("add_round_procedure", 2, 2, "HALF-UP", 1),
         ("add_floor_procedure", 3, 2), ("add_ceil_procedure", 4, 3), ("add_identity_procedure", 5, 4)], {}, 1,
        S(5, "identity", -3.0,
          S(4, "ceil", -3.0,
            S(3, "floor", -3.0,
              S(2, "round", -2.35, S(1, "constant", -2.345), digits=2, method="HALF-UP"))))),
    "branch: first that holds, otherwise last": (
        [("add_constant_procedure", 1, 1.0), ("add_constant_procedure", 2, 2.0),
         ("add_branching_procedure_with_quantity_pred", 3, [(None, 5, 1), (None, 10, 1)], 2, False)], {}, 7,
        S(3, "branch", 1.0, S(1, "constant", 1.0), branches=3, ran=1)),
    "branch: nothing holds": (
        [("add_constant_procedure", 1, 1.0),
         ("add_branching_procedure_with_match_attr_pred", 2, [("brand", "Elm", 1)], None, False)],
        {"brand": "Fir"}, 1,
        S(2, "branch", None, reason="No branch matched", branches=1, ran=None)),
    "backtracking at two levels": (
        [("add_matrix_procedure", 1, MatrixProcedure()), ("add_constant_procedure", 2, 5.0),
         ("add_branching_procedure_with_quantity_pred", 3, [(None, None, 1), (100, None, 2)], None, True),
         ("add_formula_procedure", 4, "#1 * 2", [3]),
         ("add_branching_procedure_with_quantity_pred", 5, [(None, None, 4), (None, None, 2)], None, True)], {}, 1,
        S(5, "backtracking_branch", 5.0,
          S(4, "formula", None,
            S(3, "backtracking_branch", None,
              S(1, "matrix", None, reason="Not matched row in matrix, backtracking", rows=0, row=None),
              reason="No matching branch, backtracking", branches=2, ran=None, abandoned=[0]),
            reason="Backtracking", formula="#1 * 2", read={}),
          S(2, "constant", 5.0),
          branches=2, ran=1, abandoned=[0])),
    "outermost backtracking branch exhausted": (
        [("add_matrix_procedure", 1, MatrixProcedure()),
         ("add_branching_procedure_with_quantity_pred", 2, [(None, None, 1)], 1, True)], {}, 1,
        S(2, "backtracking_branch", None,
          S(1, "matrix", None, reason="Not matched row in matrix, backtracking", rows=0, row=None),
          S(1, "matrix", None, reason="Not matched row in matrix, backtracking", rows=0, row=None),
          reason="No matching branch", branches=2, ran=None, abandoned=[0, 1])),
    "matrix with defaults": (
        [("add_matrix_procedure", 1, matrix_of(
            ([("add_condition_attr_is", "brand", "Elm"), ("add_variable", "rebate", 0.2)], 9.0),
            ([("add_condition_quantity_in_range", 1, 10), ("add_default", "rebate", 0.1),
              ("add_variable", "base", 10.0)], "base * (1 - rebate)"),
        )), ("add_setfallback_procedure", 2, {"rebate": 0.5}, 1)], {"brand": "Fir"}, 2,
        S(2, "setfallback", 5.0,
          S(1, "matrix", 5.0, rows=2, row=1, variables={"base": 10.0}, defaults={"rebate": 0.1},
            formula="base * (1 - rebate)", read={"base": 10.0, "rebate": 0.5}),
          set={"rebate": 0.5})),
    "matrix literal": (
        [("add_matrix_procedure", 1, matrix_of(([("add_variable", "x", 1.0)], 7)))], {}, 1,
        S(1, "matrix", 7.0, rows=1, row=0, variables={"x": 1.0}, defaults={}, literal=7.0)),
    "matrix without a row at the top": (
        [("add_matrix_procedure", 1, matrix_of(([("add_condition_quantity_is", 3)], 1)))], {}, 1,
        S(1, "matrix", None, reason="Not matched row in matrix", rows=1, row=None)),
    "formula: a sub-step beyond the list": (
        [("add_formula_procedure", 1, "#2 + 1", [])], {}, 1,
        S(1, "formula", None, reason="IndexError 2", formula="#2 + 1", read={})),
}


@pytest.mark.parametrize("name", WHOLE)
def test_whole_explanations(name):
    build, attrs, quantity, expected = WHOLE[name]
    p = chain(Program(), build)
    d = demand(attrs, quantity=quantity)
    explained = p.explain(d)
    assert without_levels(explained["step"]) == expected
    assert same_price(explained["price"], p.execute(d, None))
    assert explained["reason"] == (None if explained["price"] is not None else expected["reason"])
    assert explained["omitted_steps"] == 0


def test_attribute_values_as_text():
    p = Program()
    p.add_getattr_procedure(1, "a")
    values = {"dt": (dt.datetime(2025, 1, 2, 3, 4, 5, 6), "2025-01-02T03:04:05.000006"),
              "td": (dt.timedelta(days=-1, seconds=5), "-1 day, 0:00:05"),
              "ref": (("catalog.item", 12), "(catalog.item, 12)"), "str": ("é x", "é x"),
              "nan": (math.nan, math.nan)}
    for given_value, shown in values.values():
        value = p.explain(demand({"a": given_value}))["step"]["value"]
        assert value == shown or (math.isnan(shown) and math.isnan(value))


def test_empty_program_and_argument_errors():
    assert Program().explain(UnitaryDemand.default()) == {
        "price": None, "reason": "An error occurred", "step": None, "omitted_steps": 0}
    with pytest.raises(TypeError, match="^argument 'demand': "):
        Program().explain(NullDemand())
    with pytest.raises(TypeError):
        Program().explain()
    assert Program().explain(demand=UnitaryDemand.default())["step"] is None


def walk(step):
    """Every step of a tree, in execution order, without recursion."""
    todo = [step]
    while todo:
        s = todo.pop()
        yield s
        todo.extend(reversed(s["steps"]))


def test_the_nesting_bound_stays_shallow():
    p = Program()
    p.add_constant_procedure(0, 1.0)
    for i in range(1, 10_001):
        p.add_identity_procedure(i, i - 1)
    for top, price in [(9_998, 1.0), (9_999, None)]:  # chains of top + 2 procedures
        q = p.copy()
        q.add_identity_procedure(20_000, top)
        explained = q.explain(UnitaryDemand.default())
        assert same_price(explained["price"], q.execute(UnitaryDemand.default(), None))
        assert explained["price"] == price
        json.dumps(explained)  # at the default recursion limit
        steps = list(walk(explained["step"]))
        assert [s["level"] for s in steps] == list(range(len(steps)))
        # Builds with large stack frames (sanitizers) end the walk before the bound.
        assert len(steps) == 10_000 or steps[-1]["reason"] == TOO_DEEP
        assert explained["omitted_steps"] == 0
        cut = steps[NESTED_LEVELS]
        assert len(cut["steps"]) == len(steps) - NESTED_LEVELS - 1
        assert all(s["steps"] == [] for s in steps[NESTED_LEVELS + 1:])
    assert explained["reason"] == steps[-1]["reason"] == TOO_DEEP


def test_long_backtracking_is_cut_with_a_marker():
    p = Program()
    p.add_matrix_procedure(1, MatrixProcedure())
    p.add_constant_procedure(2, 3.0)
    p.add_branching_procedure_with_quantity_pred(3, [(None, None, 1)] * 100_000, 2, True)
    explained = p.explain(UnitaryDemand.default())
    top = explained["step"]
    assert explained["price"] == 3.0 and top["result"] == 3.0 and top["ran"] == 100_000
    assert len(top["steps"]) == STEP_LIMIT - 1
    assert top["omitted"] == explained["omitted_steps"] == 100_001 - (STEP_LIMIT - 1)
    assert top["abandoned"] == list(range(100)) and top["truncated"] is True


def test_large_lists_and_texts_are_cut():
    p = Program()
    names = [f"v{i}" for i in range(150)]
    p.add_formula_procedure(1, " + ".join(names) + " + 'é'" * 400, [])
    p.add_setenv_procedure(2, {n: 1.0 for n in names}, 1)
    explained = p.explain(UnitaryDemand.default())
    setenv, formula = explained["step"], explained["step"]["steps"][0]
    assert len(setenv["set"]) == 100 and setenv["truncated"] is True
    assert len(formula["read"]) == 100 and formula["truncated"] is True
    assert len(formula["formula"].encode()) <= 1000 and formula["formula"].startswith("v0 + v1")
    assert explained["reason"] == "Varible é is missing"


def test_the_readme_shows_what_the_example_prints():
    root = pathlib.Path(__file__).resolve().parents[2]
    printed = subprocess.run([sys.executable, str(root / "examples" / "explain_price.py")], capture_output=True,
                             text=True, check=True, env=os.environ | {"PYTHONPATH": os.pathsep.join(sys.path)}).stdout
    readme = (root / "README.md").read_text()
    excerpt = readme.split("## Why this price?")[1].split("```\n")[1]
    assert excerpt in printed


# Random programs: every kind, built over earlier procedures.
NAMES = ["a", "b", "rate"]
NUMBERS = st.sampled_from([0.0, -1.5, 2.0, 3.25, 10.0, math.inf, math.nan])
TERMS = st.one_of(NUMBERS.filter(math.isfinite).map(lambda x: repr(abs(x))), st.sampled_from(NAMES),
                  st.integers(1, 4).map(lambda n: f"#{n}"))


@st.composite
def formulas(draw):
    terms = draw(st.lists(TERMS, min_size=1, max_size=4))
    code = terms[0]
    for term in terms[1:]:
        code += draw(st.sampled_from([" + ", " - ", " * ", " / "])) + term
    return code if draw(st.booleans()) else f"-({code})"


@st.composite
def matrices(draw):
    matrix = MatrixProcedure()
    for _ in range(draw(st.integers(0, 3))):
        row = MatrixRow()
        for _ in range(draw(st.integers(0, 2))):
            kind = draw(st.sampled_from(["quantity", "attr", "variable", "default"]))
            if kind == "quantity":
                row.add_condition_quantity_in_range(draw(NUMBERS), draw(NUMBERS))
            elif kind == "attr":
                row.add_condition_attr_is(draw(st.sampled_from(NAMES)), draw(NUMBERS))
            else:
                getattr(row, f"add_{kind}")(draw(st.sampled_from(NAMES)), draw(NUMBERS))
        code = draw(st.one_of(NUMBERS, formulas().filter(lambda c: "#" not in c)))
        matrix.add_row(row, code)
    return matrix


@st.composite
def programs(draw):
    p = Program()
    added = []
    for index in range(1, draw(st.integers(1, 10)) + 1):
        sub = (lambda: draw(st.sampled_from(added))) if added else None
        kinds = ["constant", "undefined", "attribute", "variable", "matrix", "formula"]
        if sub:
            kinds += ["ceil", "floor", "identity", "round", "setenv", "setfallback", "branch", "match"]
        kind = draw(st.sampled_from(kinds))
        if kind == "constant":
            p.add_constant_procedure(index, draw(NUMBERS))
        elif kind == "undefined":
            p.add_undefined_procedure(index, draw(st.sampled_from([None, "", "why"])))
        elif kind == "attribute":
            p.add_getattr_procedure(index, draw(st.sampled_from(NAMES)))
        elif kind == "variable":
            p.add_varname_procedure(index, draw(st.sampled_from(NAMES)), draw(NUMBERS))
        elif kind == "matrix":
            p.add_matrix_procedure(index, draw(matrices()))
        elif kind == "formula":
            p.add_formula_procedure(index, draw(formulas()), [sub() for _ in range(draw(st.integers(0, 3)))]
                                    if sub else [])
        elif kind in ("ceil", "floor", "identity"):
            getattr(p, f"add_{kind}_procedure")(index, sub())
        elif kind == "round":
            p.add_round_procedure(index, draw(st.integers(0, 3)), draw(st.sampled_from(["UP", "DOWN", "HALF-UP"])),
                                  sub())
        elif kind in ("setenv", "setfallback"):
            env = draw(st.dictionaries(st.sampled_from(NAMES), NUMBERS, max_size=2))
            getattr(p, f"add_{kind}_procedure")(index, env, sub())
        elif kind == "branch":
            bounds = st.one_of(st.none(), NUMBERS)
            branches = [(draw(bounds), draw(bounds), sub()) for _ in range(draw(st.integers(0, 3)))]
            p.add_branching_procedure_with_quantity_pred(index, branches, draw(st.one_of(st.none(), st.just(sub()))),
                                                         draw(st.booleans()))
        else:
            branches = [(draw(st.sampled_from(NAMES)), draw(NUMBERS), sub()) for _ in range(draw(st.integers(0, 3)))]
            p.add_branching_procedure_with_match_attr_pred(index, branches, None, draw(st.booleans()))
        added.append(index)
    return p


demands = st.builds(lambda attrs, quantity: demand(attrs, quantity=quantity),
                    st.dictionaries(st.sampled_from(NAMES), st.one_of(NUMBERS, st.just("text"))), NUMBERS)


@settings(max_examples=300)
@given(programs(), demands)
def test_the_explained_price_is_the_executed_price(p, d):
    explained = p.explain(d)
    assert same_price(explained["price"], p.execute(d, None))
    top = explained["step"]
    assert same_price(top["result"], explained["price"])
    assert top["reason"] == explained["reason"]
    for step in walk(top):
        assert (step["result"] is None) == bool(step["reason"])
    json.loads(json.dumps(explained))
