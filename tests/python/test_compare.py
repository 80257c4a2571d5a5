"""Program.compare: two versions priced over the same demands, the demands
whose prices differ grouped by the first step at which their explanations
part."""

import json
import math
import pathlib
import struct
import sys

import pytest
from hypothesis import given, settings, strategies as st

from _lowlevel import Program
from conftest import demand
from test_explain import demands, programs, walk

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
OUTCOME_KEYS = {"result", "reason", "steps", "level", "omitted", "truncated"}
DEFINING_KEY = {"constant": "result", "undefined": "reason"}


def canon(value):
    """A form of plain data that is equal exactly when the data is, floats
    compared by their bits and dicts whatever their order."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, dict):
        return ("dict", tuple(sorted((k, canon(v)) for k, v in value.items())))
    if isinstance(value, list):
        return ("list", tuple(canon(v) for v in value))
    return (type(value).__name__, value)


def deltas_as_text(comparison):
    """The comparison with its deltas written out: a NaN delta's sign and
    payload are the arithmetic's, not part of what compare promises."""
    for group in comparison["causes"]:
        for key in ("delta_min", "delta_max", "delta_mean"):
            if group[key] is not None:
                group[key] = "nan" if math.isnan(group[key]) else group[key].hex()
    return comparison


def signature(step):
    keep = DEFINING_KEY.get(step["kind"])
    return {k: v for k, v in step.items() if k not in OUTCOME_KEYS or k == keep}


def signatures(program, d):
    top = program.explain(d)["step"]
    return [] if top is None else [signature(s) for s in walk(top)]


def cause(old, new, d):
    before, after = signatures(old, d), signatures(new, d)
    for i in range(max(len(before), len(after))):
        a = before[i] if i < len(before) else None
        b = after[i] if i < len(after) else None
        if canon(a) != canon(b):
            return a, b
    return None, None


def price(program, d):
    return program.explain(d)["price"]


def expected_comparison(old, new, demand_list):
    """What compare must give, from explain alone."""
    out = {"demands": len(demand_list), "unchanged": 0, "changed": 0, "gained": 0, "lost": 0}
    groups = {}
    for row, d in enumerate(demand_list):
        a, b = price(old, d), price(new, d)
        if a is None and b is None or a is not None and b is not None and canon(a) == canon(b):
            out["unchanged"] += 1
            continue
        kind = "changed" if a is not None and b is not None else "gained" if b is not None else "lost"
        out[kind] += 1
        c = cause(old, new, d)
        group = groups.setdefault(canon(list(c)), {"old": c[0], "new": c[1], "demands": 0, "changed": 0, "gained": 0,
                                             "lost": 0, "deltas": [], "first": row})
        group["demands"] += 1
        group[kind] += 1
        if kind == "changed":
            group["deltas"].append(b - a)
    causes = []
    for group in sorted(groups.values(), key=lambda g: (-g["demands"], g["first"])):
        deltas = group.pop("deltas")
        group["delta_min"] = group["delta_max"] = group["delta_mean"] = None
        if deltas:
            low = high = total = deltas[0]
            for d in deltas[1:]:
                low, high = (d if d < low else low), (d if d > high else high)
                total += d
            if any(math.isnan(d) for d in deltas):
                low = high = math.nan
            group.update(delta_min=low, delta_max=high, delta_mean=total / len(deltas))
        causes.append(group)
    out["causes"] = causes
    return out


@settings(max_examples=200, deadline=None)
@given(programs(), programs(), st.lists(demands, max_size=12))
def test_compare_is_what_explain_gives(old, new, demand_list):
    compared = old.compare(new, demand_list)
    json.loads(json.dumps(compared))
    assert canon(deltas_as_text(compared)) == canon(deltas_as_text(expected_comparison(old, new, demand_list)))


def constant(value):
    p = Program()
    if value is None:
        p.add_undefined_procedure(1, "not sold")
    else:
        p.add_constant_procedure(1, value)
    return p


NAN = float("nan")
NEGATIVE_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000000))[0]


@pytest.mark.parametrize("old, new, kind, delta", [
    (NAN, NAN, "unchanged", None),
    (None, None, "unchanged", None),
    (1.5, 1.5, "unchanged", None),
    (0.0, -0.0, "changed", -0.0),
    (NAN, NEGATIVE_NAN, "changed", NAN),
    (1.0, NAN, "changed", NAN),
    (1.0, 3.5, "changed", 2.5),
    (None, 2.0, "gained", None),
    (2.0, None, "lost", None),
])
def test_prices_compare_bit_for_bit(old, new, kind, delta):
    compared = constant(old).compare(constant(new), [demand(), demand()])
    assert compared["demands"] == 2 and compared[kind] == 2
    if kind == "unchanged":
        assert compared["causes"] == []
        return
    (group,) = compared["causes"]
    assert canon(group["old"]) == canon(signature(constant(old).explain(demand())["step"]))
    assert canon(group["new"]) == canon(signature(constant(new).explain(demand())["step"]))
    assert (group["demands"], group[kind], group["first"]) == (2, 2, 0)
    shown = {key: group[key] for key in ("delta_min", "delta_max", "delta_mean")}
    expected = None if delta is None else "nan" if math.isnan(delta) else delta.hex()
    assert deltas_as_text({"causes": [shown]})["causes"][0] == dict.fromkeys(shown, expected)


def test_a_changed_row_groups_its_demands_apart_from_a_new_row():
    def matrix_program(rows):
        from _lowlevel import MatrixProcedure, MatrixRow
        matrix = MatrixProcedure()
        for low, high, result in rows:
            row = MatrixRow()
            row.add_condition_quantity_in_range(low, high)
            matrix.add_row(row, result)
        p = Program()
        p.add_matrix_procedure(1, matrix)
        return p

    old = matrix_program([(0.0, 10.0, 5.0), (10.0, 20.0, 4.0)])
    new = matrix_program([(0.0, 10.0, 5.5), (10.0, 20.0, 4.0), (20.0, 30.0, 3.0)])
    data = [demand(quantity=q) for q in (1.0, 12.0, 25.0, 2.0, 3.0, 40.0)]
    compared = old.compare(new, data)
    assert (compared["unchanged"], compared["changed"], compared["gained"], compared["lost"]) == (2, 3, 1, 0)
    raised, new_row = compared["causes"]
    assert (raised["old"]["literal"], raised["new"]["literal"], raised["old"]["row"]) == (5.0, 5.5, 0)
    assert (raised["demands"], raised["first"], raised["delta_mean"]) == (3, 0, 0.5)
    assert (new_row["old"]["row"], new_row["new"]["row"], new_row["gained"], new_row["first"]) == (None, 2, 1, 2)
    assert new_row["delta_min"] is None
    assert canon(deltas_as_text(compared)) == canon(deltas_as_text(expected_comparison(old, new, data)))


def test_a_program_compared_with_itself_changes_nothing():
    p = constant(2.0)
    assert p.compare(p, [demand()] * 3) == {"demands": 3, "unchanged": 3, "changed": 0, "gained": 0, "lost": 0,
                                            "causes": []}
    assert Program().compare(Program(), []) == {"demands": 0, "unchanged": 0, "changed": 0, "gained": 0, "lost": 0,
                                                "causes": []}


def test_arrow_and_demand_objects_give_the_same_comparison():
    pytest.importorskip("pyarrow")
    sys.path.insert(0, str(EXAMPLES))
    import compare_price_lists as example
    import price_table as pt

    products = pt.product_catalogue()
    old, new = pt.build_program(), example.candidate_program()
    from_table = old.compare(new, pt.generated_table(products, 2000))
    from_objects = old.compare(new, pt.generated_demands(products, 2000))
    assert from_table == from_objects
    assert from_table["demands"] == 2000 and from_table["unchanged"] < 2000 and from_table["causes"]
    sample = pt.generated_demands(products, 300)
    assert canon(deltas_as_text(old.compare(new, sample))) == canon(deltas_as_text(expected_comparison(old, new, sample)))


@pytest.mark.parametrize("args, message", [
    ((42, []), "argument 'other': 'int' object cannot be converted to 'Program'"),
    ((None, []), "argument 'other'"),
    (("program", [1, 2]), "argument 'other'"),
    ((Program(), "text"), "argument 'data'"),
    ((Program(), 42), "argument 'data'"),
    ((Program(), [1, 2]), "argument 'data'"),
    ((Program(),), "data"),
])
def test_bad_arguments_are_refused(args, message):
    with pytest.raises(TypeError, match=message):
        constant(1.0).compare(*args)


def test_the_example_names_each_change_of_the_candidate_as_the_readme_shows(capsys):
    sys.path.insert(0, str(EXAMPLES))
    import compare_price_lists as example

    assert example.main([]) == 0
    printed = capsys.readouterr().out
    lines = printed.splitlines()
    assert lines[0].startswith("200,000 demands: ") and lines[1].split()[:2] == ["cause", "demands"]
    causes = [line.split(":")[0] for line in lines[2:]]
    assert sorted(causes) == ["backtracking_branch 24", "branch 26", "matrix 10"]  # promotion, season, raised row
    assert "ran 1 -> 0" in lines[2]  # the season boundary moves the most demands
    readme = (EXAMPLES.parent / "README.md").read_text()
    assert readme.split("## What would change?")[1].split("```\n")[1] == printed
