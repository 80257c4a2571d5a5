"""Prices a retailer's catalogue for a year with one pricing program.

The price list: three seasons chosen by the demand's date; in each season a
backtracking branch over the product category tries the category's promotion
matrix first and falls back to the season's general matrix (200 rows by brand,
weight class and quantity tier); the matrix gives a factor applied to the
product's list price; currency rate and margins come from environment layers;
the final price is rounded half-up to cents.

Run it with no argument: it prints a price grid for a few products and then
prices a million generated demands in parallel, with a progress line. The
million demands are rows of a pyarrow table priced with `execute_arrow`, or,
without pyarrow and numpy, `UnitaryDemand` objects priced with `execute_many`.
"""

from __future__ import annotations

import math
import sys
import time
from datetime import datetime

import _lowlevel as ll

YEAR = 2025
SEASONS = [  # name, start, end, season factor
    ("low", datetime(YEAR, 1, 1), datetime(YEAR, 4, 1), 0.95),
    ("high", datetime(YEAR, 4, 1), datetime(YEAR, 9, 1), 1.10),
    ("mid", datetime(YEAR, 9, 1), datetime(YEAR + 1, 1, 1), 1.00),
]
CATEGORIES = ["electronics", "garden", "apparel", "kitchen", "toys"]
BRANDS = ["Alder", "Birch", "Cedar", "Dogwood", "Elm", "Fir", "Ginkgo", "Hazel", "Ivy", "Juniper"]
WEIGHT_CLASSES = [(0.0, 1.0), (1.0, 3.0), (3.0, 6.0), (6.0, 1000.0)]
QUANTITY_TIERS = [(1.0, 5.0, 0.00), (5.0, 10.0, 0.03), (10.0, 50.0, 0.06), (50.0, 200.0, 0.10), (200.0, math.inf, 0.14)]
CURRENCY_RATE = 1.0837  # catalogue currency to selling currency
MARGIN = 1.32
HANDLING_FEE = 2.45
LCG_MULTIPLIER = 6364136223846793005  # the demand generator: x -> a*x + c (mod 2**64)
LCG_INCREMENT = 1442695040888963407

def product_catalogue(count: int = 50) -> list[dict]:
    """Deterministic products: name, category, brand, weight (kg), list price."""
    products = []
    for i in range(count):
        products.append(
            {
                "name": f"{CATEGORIES[i % 5][:4].upper()}-{i:03d}",
                "sku": ("product.product", 1000 + i),
                "category": CATEGORIES[i % 5],
                "brand": BRANDS[(i * 7) % 10],
                "weight": round(0.2 + (i * 37 % 100) / 10, 1),
                "list_price": 4.99 + (i * 53 % 200),
            }
        )
    return products


def promotions(season: int, category: int) -> list[tuple[str, float, float]]:
    """Featured brands of a category in a season: (brand, minimum quantity, rebate)."""
    first = BRANDS[(season * 3 + category) % 10]
    second = BRANDS[(season * 3 + category + 5) % 10]
    return [(first, 10.0, 0.12), (first, 50.0, 0.18), (second, 20.0, 0.08)]


class Indices:
    """Hands out procedure indices in the order procedures are added."""

    def __init__(self) -> None:
        self.next = 0

    def __call__(self) -> int:
        self.next += 1
        return self.next


def general_matrix(season_factor: float, discounts: dict | None = None) -> ll.MatrixProcedure:
    """`discounts` replaces the discount of rows given as (brand, weight class, quantity tier)."""
    matrix = ll.MatrixProcedure()
    for b, brand in enumerate(BRANDS):
        for w, (wmin, wmax) in enumerate(WEIGHT_CLASSES):
            for t, (qmin, qmax, discount) in enumerate(QUANTITY_TIERS):
                row = ll.MatrixRow()
                row.add_condition_attr_is("brand", brand)
                row.add_condition_attr_in_range("weight", wmin, wmax)
                row.add_condition_quantity_in_range(qmin, qmax)
                row.add_variable("discount", (discounts or {}).get((brand, w, t), discount + 0.005 * (b % 3)))
                row.add_variable("weight_surcharge", 0.015 * w)
                row.add_default("season", season_factor)
                matrix.add_row(row, "(1 - discount) * margin * season + weight_surcharge")
    return matrix


def promotion_matrix(season: int, category: int, featured=promotions) -> ll.MatrixProcedure:
    matrix = ll.MatrixProcedure()
    for brand, minimum, rebate in featured(season, category):
        row = ll.MatrixRow()
        row.add_condition_attr_is("brand", brand)
        row.add_condition_quantity_in_range(minimum, math.inf)
        row.add_variable("rebate", rebate)
        matrix.add_row(row, "(1 - rebate) * margin")
    return matrix


def build_program(seasons=SEASONS, discounts: dict | None = None, featured=promotions,
                  rounding: str = "HALF-UP") -> ll.Program:
    """The whole price list as one program; the last procedure added is its entry point.

    The arguments make other versions of it: other seasons, discounts of the
    general matrix replaced by season ({season: {(brand, weight class,
    quantity tier): discount}}), other promotions, another rounding method."""
    program = ll.Program(capacity=64)
    new = Indices()
    list_price = new()
    program.add_getattr_procedure(list_price, "list_price")
    season_prices = []
    for s, (_name, start, end, factor) in enumerate(seasons):
        general = new()
        program.add_matrix_procedure(general, general_matrix(factor, (discounts or {}).get(s)))
        branches = []
        for c, category in enumerate(CATEGORIES):
            promo = new()
            program.add_matrix_procedure(promo, promotion_matrix(s, c, featured))
            branches.append(("category", category, promo))
        by_category = new()
        program.add_branching_procedure_with_match_attr_pred(by_category, branches, general, True)
        priced = new()
        program.add_formula_procedure(priced, "#1 * #2 + fee", [list_price, by_category])
        season_prices.append((start, end, priced))
    by_season = new()
    program.add_branching_procedure_with_validity_pred(by_season, season_prices, None, False)
    with_margins = new()
    program.add_setfallback_procedure(with_margins, {"margin": MARGIN, "fee": HANDLING_FEE}, by_season)
    converted = new()
    program.add_formula_procedure(converted, "#1 * rate", [with_margins])
    with_rate = new()
    program.add_setenv_procedure(with_rate, {"rate": CURRENCY_RATE}, converted)
    rounded = new()
    program.add_round_procedure(rounded, 2, rounding, with_rate)
    return program


def demand(product: dict, date: datetime, quantity: float) -> ll.UnitaryDemand:
    attrs = {k: product[k] for k in ("sku", "category", "brand", "weight", "list_price")}
    return ll.UnitaryDemand(date, quantity, date, attrs)


def table_demands(products: list[dict], quantities=(1, 5, 12, 60, 250)) -> list[ll.UnitaryDemand]:
    """One demand per product, month (the 15th) and quantity."""
    return [
        demand(p, datetime(YEAR, month, 15), q) for p in products for month in range(1, 13) for q in quantities
    ]


def generated_demands(products: list[dict], count: int, seed: int = 7) -> list[ll.UnitaryDemand]:
    """Pseudo-random demands over the year: products, dates and quantities."""
    demands = []
    state = seed
    n = len(products)
    for _ in range(count):
        state = (state * LCG_MULTIPLIER + LCG_INCREMENT) % 2**64
        product = products[(state >> 33) % n]
        day_of_year = (state >> 20) % 365
        month, day = _month_day(day_of_year)
        quantity = float(1 + (state >> 8) % 300)
        demands.append(demand(product, datetime(YEAR, month, day, 9), quantity))
    return demands


def generator_states(seed: int, count: int):
    """The states of generated_demands' generator after 1, 2, ..., count steps,
    as a numpy uint64 array. Each round doubles the known prefix: the states L
    steps further are the known ones sent through the L-step map
    x -> a*x + c (mod 2**64), so about log2(count) array operations."""
    import numpy as np

    mask = 2**64 - 1
    states = np.empty(count, dtype=np.uint64)
    if count == 0:
        return states
    states[0] = (seed * LCG_MULTIPLIER + LCG_INCREMENT) & mask
    known, a, c = 1, LCG_MULTIPLIER, LCG_INCREMENT
    while known < count:
        take = min(known, count - known)
        # uint64 arrays wrap on overflow: the arithmetic mod 2**64 wanted.
        states[known : known + take] = states[:take] * np.uint64(a) + np.uint64(c)
        a, c = (a * a) & mask, (a * c + c) & mask
        known += take
    return states


def generated_table(products: list[dict], count: int, seed: int = 7):
    """The demands of generated_demands as a pyarrow table, without a Python
    object per row: the generator's states come from generator_states, the
    product, day and quantity are array arithmetic on them, and the product's
    attributes are gathered from per-product arrays by index. Dates are
    timestamps in microseconds (also the start date), numbers float64, the
    category a dictionary-encoded string, the brand a plain string; the sku,
    which the price list does not read, is left out."""
    import numpy as np
    import pyarrow as pa

    states = generator_states(seed, count)
    product = ((states >> np.uint64(33)) % np.uint64(len(products))).astype(np.int32)
    day_of_year = ((states >> np.uint64(20)) % np.uint64(365)).astype(np.int64)
    quantity = (np.uint64(1) + (states >> np.uint64(8)) % np.uint64(300)).astype(np.float64)
    morning = np.datetime64(f"{YEAR}-01-01T09:00:00", "us") + day_of_year * np.timedelta64(86_400_000_000, "us")
    dates = pa.array(morning, type=pa.timestamp("us"))

    category_names = sorted({p["category"] for p in products})
    category_of = np.array([category_names.index(p["category"]) for p in products], dtype=np.int8)
    index = pa.array(product)
    return pa.table(
        {
            "date": dates,
            "quantity": pa.array(quantity),
            "start_date": dates,
            "category": pa.DictionaryArray.from_arrays(category_of[product], category_names),
            "brand": pa.array([p["brand"] for p in products]).take(index),
            "weight": pa.array([p["weight"] for p in products], type=pa.float64()).take(index),
            "list_price": pa.array([p["list_price"] for p in products], type=pa.float64()).take(index),
        }
    )


_MONTH_LENGTHS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]


def _month_day(day_of_year: int) -> tuple[int, int]:
    for month, length in enumerate(_MONTH_LENGTHS, start=1):
        if day_of_year < length:
            return month, day_of_year + 1
        day_of_year -= length
    raise ValueError(day_of_year)


def print_grid(program: ll.Program, products: list[dict], quantity: float) -> None:
    months = [datetime(YEAR, m, 15).strftime("%b") for m in range(1, 13)]
    print(f"Unit prices at quantity {quantity:g} (selling currency)")
    print(f"{'product':<10}{'brand':<9}{'list':>8} " + "".join(f"{m:>8}" for m in months))
    for p in products:
        demands = [demand(p, datetime(YEAR, m, 15), quantity) for m in range(1, 13)]
        prices = program.execute_many(demands, None)
        cells = "".join(f"{x:>8.2f}" if x is not None else f"{'-':>8}" for x in prices)
        print(f"{p['name']:<10}{p['brand']:<9}{p['list_price']:>8.2f} {cells}")
    print()


def progress(done: int, total: int) -> None:
    print(f"\r  priced {done:>9,} of {total:,} ({100 * done // total}%)", end="", flush=True)


def price_in_chunks(program: ll.Program, demands: list, chunk: int = 100_000) -> list:
    results: list = []
    for start in range(0, len(demands), chunk):
        results.extend(program.execute_many(demands[start : start + chunk], None))
        progress(len(results), len(demands))
    print()
    return results


def price_table_in_chunks(program: ll.Program, table, chunk: int = 100_000) -> list:
    """Price columns of zero-copy slices of `table`, one per chunk."""
    results = []
    for start in range(0, table.num_rows, chunk):
        results.append(program.execute_arrow(table.slice(start, chunk)))
        progress(min(start + chunk, table.num_rows), table.num_rows)
    print()
    return results


def table_pricing_missing() -> str | None:
    """Why the large run cannot price a table here (pyarrow and numpy are
    not requirements of the module), or None when it can."""
    try:
        import numpy  # noqa: F401
        import pyarrow  # noqa: F401
    except ImportError as e:
        return f"{e.name} is not installed"
    return None


def large_run(program: ll.Program, products: list[dict], count: int, from_table: bool) -> None:
    print(f"Generating {count:,} demands{' as a pyarrow table' if from_table else ''} ...", flush=True)
    started = time.perf_counter()
    data = generated_table(products, count) if from_table else generated_demands(products, count)
    generated = time.perf_counter() - started
    started = time.perf_counter()
    if from_table:
        import numpy as np

        columns = price_table_in_chunks(program, data)
        seconds = time.perf_counter() - started
        undefined = sum(c.null_count for c in columns)
        # The buffers hold NaN where there is no price.
        total = sum(float(np.nansum(np.asarray(c))) for c in columns)
    else:
        prices = price_in_chunks(program, data)
        seconds = time.perf_counter() - started
        undefined = sum(1 for x in prices if x is None)
        total = sum(x for x in prices if x is not None)
    print(f"Priced {count:,} demands in {seconds:.2f} s: {count / seconds:,.0f} prices per second "
          f"({undefined:,} without a price, turnover {total:,.2f}); generating them took {generated:.2f} s")


def main() -> int:
    products = product_catalogue()
    program = build_program()
    print_grid(program, products[:6], quantity=1)
    print_grid(program, products[:6], quantity=60)

    table = table_demands(products)
    started = time.perf_counter()
    table_prices = program.execute_many(table, None)
    table_seconds = time.perf_counter() - started
    priced = sum(1 for x in table_prices if x is not None)
    print(f"Price table: {len(table):,} demands (50 products x 12 months x 5 quantities), "
          f"{priced:,} priced in {table_seconds * 1e3:.1f} ms")

    missing = table_pricing_missing()
    if missing is not None:
        print(f"Pricing UnitaryDemand objects, not a table: {missing}.")
    large_run(program, products, 1_000_000, from_table=missing is None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
