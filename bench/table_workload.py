"""The benchmark's demands as a pyarrow table, built with array operations.

`table(count, seed)` holds the same demands as `bench_pricing.workload` (seed
11) and `price_table.generated_demands` (seed 7), built as the main job's
large run builds its table (`price_table.generated_table`): the generator's
states come from jumps of the recurrence over whole arrays, so a million rows
take a fraction of a second instead of seconds of Python per row. The columns
have the types a table of orders would have: timestamps in microseconds,
float64 numbers, the category as a dictionary-encoded string (a categorical)
and the brand as a plain string. Only the attributes the price list reads are
columns. `plain_strings(table)` and `dictionary_encoded(table)` give the same
demands with every string attribute plain, or every one dictionary-encoded.

`demands(table, rows)` turns rows back into `UnitaryDemand`s, one Python
object each: meant for checking samples, not for pricing.
"""

from __future__ import annotations

import pyarrow as pa

import _lowlevel as ll
import price_table as pt

FIELDS = ("date", "quantity", "start_date")
ATTRIBUTES = ("category", "brand", "weight", "list_price")


def table(count: int, seed: int = 11) -> pa.Table:
    return pt.generated_table(pt.product_catalogue(), count, seed)


def _is_text(column) -> bool:
    kind = column.type.value_type if pa.types.is_dictionary(column.type) else column.type
    return pa.types.is_string(kind) or pa.types.is_large_string(kind)


def _with_text(data: pa.Table, convert) -> pa.Table:
    columns = zip(data.column_names, data.columns)
    return pa.table({n: convert(c.cast(pa.string())) if _is_text(c) else c for n, c in columns})


def plain_strings(data: pa.Table) -> pa.Table:
    """`data` with every string column, dictionary-encoded or not, as plain utf8."""
    return _with_text(data, lambda c: c)


def dictionary_encoded(data: pa.Table) -> pa.Table:
    """`data` with every string column dictionary-encoded (int32 indices), as a
    categorical column of a data frame is exported."""
    return _with_text(data, lambda c: c.dictionary_encode())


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
