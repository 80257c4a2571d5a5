"""A price list written with type annotations; `mypy --strict` accepts it.

The module ships type stubs (the stub-only package `_lowlevel-stubs`), so a
type checker knows every parameter of every builder. Run it after
`pip install .`:

    python3 examples/typed_usage.py
    mypy --strict examples/typed_usage.py
"""

from __future__ import annotations

import math
from datetime import datetime, timedelta
from typing import Final

import _lowlevel as ll

Undefined: Final = "no price"

AttrValue = float | str | timedelta | datetime | ll.ExternalObject


def build_price_list() -> ll.Program:
    """Unit price of a product: its list price times a quantity rebate from a
    matrix, plus a surcharge for heavy items, rounded half-up to cents."""
    program = ll.Program(capacity=8)
    program.add_getattr_procedure(1, "list_price")

    # Rows are tried in order and the first that holds gives the factor:
    # the largest quantities first.
    rebates = ll.MatrixProcedure()
    for lowest, rebate in [(100.0, 0.12), (10.0, 0.05), (1.0, 0.0)]:
        row = ll.MatrixRow()
        row.add_condition_quantity_in_range(lowest, math.inf)
        row.add_variable("rebate", rebate)
        rebates.add_row(row, "1 - rebate")
    program.add_matrix_procedure(2, rebates)

    program.add_constant_procedure(3, 0.0)
    program.add_constant_procedure(4, 4.5)
    # From 20 kg up (None: no upper bound) procedure 4, a 4.50 surcharge;
    # otherwise procedure 3, none.
    program.add_branching_procedure_with_attr_in_range_pred(5, [("weight", 20.0, None, 4)], 3, False)

    program.add_formula_procedure(index=6, code="#1 * #2 + #3", procedures=[1, 2, 5])
    program.add_round_procedure(7, 2, "HALF-UP", 6)
    return program


def demand(list_price: float, weight: float, quantity: float) -> ll.UnitaryDemand:
    when = datetime(2025, 3, 14)
    # A dict of mixed values built apart from the call needs its type named
    # (mypy would infer dict[str, object]); one written in the call does not.
    attrs: dict[str, AttrValue] = {"list_price": list_price, "weight": weight, "sku": ll.ExternalObject("product", 7)}
    return ll.UnitaryDemand(when, quantity, when, attrs)


def main() -> None:
    program = build_price_list()
    demands = [demand(19.99, 2.0, 1), demand(19.99, 2.0, 12), demand(19.99, 25.0, 150)]

    prices: list[float | str] = program.execute_many(demands, Undefined)
    one: float | None = program.execute(ll.UnitaryDemand.default(), None)
    print(prices, one)  # [19.99, 18.99, 22.09] None (the default demand has no list price)

    sku = demands[0].attr("sku")
    if isinstance(sku, ll.ExternalObject):
        print(sku == ll.ExternalObject.from_reference_string("(product, 7)"))  # True
    print(ll.float_round(2.675, 2, "HALF-UP"))  # 2.68

    why = program.explain(ll.UnitaryDemand.default())
    step = why["step"]
    if step is not None:
        print(why["reason"], step["kind"], step.get("digits"))  # Missing attribute list_price round 2


def _mistakes_mypy_reports() -> None:
    """Never run: each line is an error that mypy reports (--strict turns an
    ignore that is not needed into an error of its own)."""
    program = ll.Program()
    program.add_branching_procedure_with_quantity_pred(index=1, branches=[], otherwise_procedure=None, backtrack=False)  # type: ignore[call-arg]
    program.add_setenv_procedure(2, env={"rate": 1.1}, proc=1)  # type: ignore[call-overload]
    program.add_round_procedure(3, 2, "half-up", 1)  # type: ignore[arg-type]
    program.add_constant_procedure(1.0, 2.5)  # type: ignore[arg-type]
    ll.float_round(1.5)  # type: ignore[call-arg]
    ll.UnitaryDemand(datetime(2025, 1, 1), 1, datetime(2025, 1, 1), {"colour": None})  # type: ignore[dict-item]
    program.add_branching_procedure_with_match_attr_pred(4, [["colour", "red", 1]], None, False)  # type: ignore[list-item]
    ll.ExternalObject("product", 7) < ll.ExternalObject("product", 8)  # type: ignore[operator]
    program.explain(ll.UnitaryDemand.default())["step"]["kind"]  # type: ignore[index]


if __name__ == "__main__":
    main()
