"""Program.coverage: explain's steps counted over a whole table."""

import json
import sys

import pytest
from hypothesis import given, settings, strategies as st

from _lowlevel import Program
from conftest import demand
from test_explain import demands, programs, walk


def explained_counts(program, demand_list):
    """What coverage must give: explain's steps aggregated by hand."""
    out = {"demands": len(demand_list), "priced": 0, "procedures": {}}
    for d in demand_list:
        explained = program.explain(d)
        out["priced"] += explained["price"] is not None
        for step in walk(explained["step"]):
            entry = out["procedures"].setdefault(step["index"], {"runs": 0, "undefined": 0})
            entry["kind"] = step["kind"]
            entry["runs"] += 1
            entry["undefined"] += step["result"] is None
            if "ran" in step:
                ran = entry.setdefault("ran", [0] * step["branches"])
                entry["branches"] = step["branches"]
                if step["ran"] is None:
                    entry["none"] = entry.get("none", 0) + 1
                else:
                    ran[step["ran"]] += 1
                for position in step.get("abandoned", []):
                    entry.setdefault("abandoned", [0] * step["branches"])[position] += 1
            if step["kind"] == "matrix":
                rows = entry.setdefault("row", [0] * step["rows"])
                entry["rows"] = step["rows"]
                if step["row"] is None:
                    entry["none"] = entry.get("none", 0) + 1
                else:
                    rows[step["row"]] += 1
    return out


def used(coverage):
    """The procedures that ran, each without the counts a hand aggregation
    only has once something ran (zero lists and zero none)."""
    out = {}
    for index, entry in coverage["procedures"].items():
        if entry["runs"] == 0:
            continue
        entry = dict(entry)
        for key in ("none",):
            if entry.get(key) == 0:
                del entry[key]
        if "abandoned" in entry and not any(entry["abandoned"]):
            del entry["abandoned"]
        out[index] = entry
    return out


@settings(max_examples=150, deadline=None)
@given(programs(), st.lists(demands, max_size=12))
def test_counts_are_explains_steps_summed(p, demand_list):
    counted = p.coverage(demand_list)
    expected = explained_counts(p, demand_list)
    assert counted["demands"] == expected["demands"]
    assert counted["priced"] == expected["priced"]
    assert used(counted) == used(expected)
    json.loads(json.dumps(counted))


def test_every_procedure_is_listed_and_arrow_gives_the_same_counts():
    pa = pytest.importorskip("pyarrow")
    sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[2] / "examples"))
    import price_table as pt

    program = pt.build_program()
    products = pt.product_catalogue()
    from_objects = program.coverage(pt.generated_demands(products, 3000))
    from_table = program.coverage(pt.generated_table(products, 3000))
    assert from_table == from_objects
    assert from_objects["demands"] == from_objects["priced"] == 3000
    assert list(from_objects["procedures"]) == list(range(1, 31))  # every procedure, in registration order
    seasons = list(from_objects["procedures"].values())[-5]  # the validity branch over the three seasons
    assert seasons["kind"] == "branch" and seasons["branches"] == 3 and sum(seasons["ran"]) == 3000
    promotions = [e for e in from_objects["procedures"].values() if e["kind"] == "matrix" and e["rows"] == 3]
    assert len(promotions) == 15 and all(sum(e["row"]) + e["none"] == e["runs"] for e in promotions)
    assert pa is not None


def test_a_procedure_that_never_ran_has_zero_counts():
    p = Program()
    p.add_constant_procedure(1, 2.0)
    p.add_constant_procedure(2, 3.0)
    p.add_branching_procedure_with_quantity_pred(3, [(None, 5.0, 1)], 2, True)
    counted = p.coverage([demand(quantity=q) for q in (1.0, 7.0, 9.0)])
    assert counted == {
        "demands": 3, "priced": 3,
        "procedures": {
            1: {"kind": "constant", "runs": 1, "undefined": 0},
            2: {"kind": "constant", "runs": 2, "undefined": 0},
            3: {"kind": "backtracking_branch", "runs": 3, "undefined": 0, "branches": 2, "ran": [1, 2], "none": 0,
                "abandoned": [0, 0]},
        },
    }
    assert Program().coverage([]) == {"demands": 0, "priced": 0, "procedures": {}}


@pytest.mark.parametrize("data, error", [
    ("text", TypeError), (42, TypeError), ([1, 2], TypeError), ({"date": [1]}, TypeError),
])
def test_bad_data_is_refused(data, error):
    p = Program()
    p.add_constant_procedure(1, 2.0)
    with pytest.raises(error):
        p.coverage(data)
