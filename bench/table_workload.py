"""The benchmark's demands as a pyarrow table, built with array operations.

`table(count, seed)` holds the same demands as `bench_pricing.workload` (seed
11) and `price_table.generated_demands` (seed 7): the same generator draws
the product, the day of the year and the quantity, but its states come from
jumps of the recurrence over whole arrays, so a million rows take a fraction
of a second instead of seconds of Python per row. The columns have the types
a table of orders would have: timestamps in microseconds, float64 numbers, the
category as a dictionary-encoded string (a categorical) and the brand as a
plain string. Only the attributes the price list reads are columns.

`demands(table, rows)` turns rows back into `UnitaryDemand`s, one Python
object each: meant for checking samples, not for pricing.
"""

from __future__ import annotations

import numpy as np
import pyarrow as pa

import _lowlevel as ll
import price_table as pt

MULTIPLIER = 6364136223846793005
INCREMENT = 1442695040888963407
MASK = 2**64 - 1

FIELDS = ("date", "quantity", "start_date")
ATTRIBUTES = ("category", "brand", "weight", "list_price")


def generator_states(seed: int, count: int) -> np.ndarray:
    """The generator's states after 1, 2, ..., count steps from `seed`.

    Each round doubles the known prefix: the states L steps further are the
    known ones sent through the L-step map x -> a*x + c (mod 2**64), so the
    rounds are about log2(count) array operations.
    """
    states = np.empty(count, dtype=np.uint64)
    if count == 0:
        return states
    states[0] = (seed * MULTIPLIER + INCREMENT) & MASK
    known, a, c = 1, MULTIPLIER, INCREMENT
    while known < count:
        take = min(known, count - known)
        # uint64 arrays wrap on overflow, which is the arithmetic mod 2**64 wanted.
        states[known : known + take] = states[:take] * np.uint64(a) + np.uint64(c)
        a, c = (a * a) & MASK, (a * c + c) & MASK
        known += take
    return states


def table(count: int, seed: int = 11, products: list[dict] | None = None) -> pa.Table:
    products = pt.product_catalogue() if products is None else products
    states = generator_states(seed, count)
    product = (states >> np.uint64(33)) % np.uint64(len(products))
    day_of_year = ((states >> np.uint64(20)) % np.uint64(365)).astype(np.int64)
    quantity = (np.uint64(1) + (states >> np.uint64(8)) % np.uint64(300)).astype(np.float64)

    first_morning = np.datetime64(f"{pt.YEAR}-01-01T09:00:00", "us")
    date = first_morning + day_of_year * np.timedelta64(86_400_000_000, "us")

    index = pa.array(product.astype(np.int32))
    category_names = sorted({p["category"] for p in products})
    category_of_product = np.array([category_names.index(p["category"]) for p in products], dtype=np.int8)
    categories = pa.DictionaryArray.from_arrays(category_of_product[product], category_names)
    brands = pa.array([p["brand"] for p in products])
    weights = pa.array([p["weight"] for p in products], type=pa.float64())
    list_prices = pa.array([p["list_price"] for p in products], type=pa.float64())
    dates = pa.array(date, type=pa.timestamp("us"))
    return pa.table(
        {
            "date": dates,
            "quantity": pa.array(quantity, type=pa.float64()),
            "start_date": dates,
            "category": categories,
            "brand": brands.take(index),
            "weight": weights.take(index),
            "list_price": list_prices.take(index),
        }
    )


def demands(data: pa.Table, rows=None) -> list[ll.UnitaryDemand]:
    """The demands of `rows` (all rows by default); a null attribute is left out."""
    if rows is not None:
        data = data.take(pa.array(rows, type=pa.int64()))
    columns = data.to_pydict()
    names = [n for n in data.column_names if n not in FIELDS]
    result = []
    for i in range(data.num_rows):
        attrs = {n: columns[n][i] for n in names if columns[n][i] is not None}
        result.append(ll.UnitaryDemand(columns["date"][i], columns["quantity"][i], columns["start_date"][i], attrs))
    return result
