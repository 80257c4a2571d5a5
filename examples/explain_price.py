"""Why this price? Shows how the price list of examples/price_table.py prices a demand.

Program.explain returns the steps of one execution as plain data; this
prints them as an indented tree, one line per step: the kind of procedure
and its index, what it read or chose, and its result, or after "!" the reason
it has none. Run it with no argument: it explains a demand that gets a
promotion price, one that falls back to the season's general matrix, and
one that gets no price.
"""

from __future__ import annotations

import sys
from datetime import datetime
from typing import Any, Iterator

from price_table import YEAR, build_program, demand, product_catalogue


def numbers(values: dict[str, float | None]) -> str:
    return ", ".join(f"{name}={value:g}" if value is not None else f"{name} unset" for name, value in values.items())


def summary(step: dict[str, Any]) -> str:
    """What the step read or chose, in a few words."""
    kind = step["kind"]
    if kind == "attribute":
        value = step["value"]
        return f"{step['attribute']} = " + (f"{value:g}" if isinstance(value, float) else repr(value))
    if kind == "variable":
        return f"{step['variable']} from the {step['source']}"
    if kind == "round":
        return f"{step['digits']} places {step['method']}"
    if kind in ("setenv", "setfallback"):
        return numbers(step["set"])
    if kind == "formula":
        return f'"{step["formula"]}"' + (f" with {numbers(step['read'])}" if step["read"] else "")
    if kind in ("branch", "backtracking_branch"):
        ran = "none of" if step["ran"] is None else f"branch {step['ran']} of"
        abandoned = step.get("abandoned")
        return f"{ran} {step['branches']}" + (f", gave up {abandoned}" if abandoned else "")
    if kind == "matrix":
        if step["row"] is None:
            return f"no row of {step['rows']}"
        chosen = f"row {step['row']} of {step['rows']}: "
        if "literal" in step:
            return chosen + f"{step['literal']:g}"
        return chosen + f'"{step["formula"]}"' + (f" with {numbers(step['read'])}" if step["read"] else "")
    return ""


def lines(explanation: dict[str, Any]) -> Iterator[str]:
    """One line per step, in execution order, indented by nesting level."""
    todo = [explanation["step"]] if explanation["step"] else []
    while todo:
        step = todo.pop()
        outcome = f"{step['result']:g}" if step["result"] is not None else f"! {step['reason']}"
        yield f"{'  ' * step['level']}{step['kind']} #{step['index']} {summary(step)} -> {outcome}".replace("  ->", " ->")
        todo.extend(reversed(step["steps"]))
    if explanation["omitted_steps"]:
        yield f"... and {explanation['omitted_steps']} more steps"


def main() -> int:
    program = build_program()
    products = product_catalogue()
    cases = [
        ("60 x KITC-008 in May: the brand's promotion", demand(products[8], datetime(YEAR, 5, 15), 60)),
        ("3 x KITC-008 in May: too few for the promotion", demand(products[8], datetime(YEAR, 5, 15), 3)),
        ("3 x GARD-001 next January: no season", demand(products[1], datetime(YEAR + 1, 1, 15), 3)),
    ]
    for title, d in cases:
        explanation = program.explain(d)
        price = explanation["price"]
        print(f"{title}: " + (f"{price:.2f}" if price is not None else f"no price ({explanation['reason']})"))
        for line in lines(explanation):
            print("  " + line)
        print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
