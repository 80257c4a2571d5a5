"""Program.execute_arrow(..., reasons=True): beside the prices, why each row
has none, as a dictionary-encoded Arrow column worded as Program.explain
words it, so that one group-by counts the reasons of a table."""

import datetime as dt
import gc

import polars as pl
import pyarrow as pa
import pyarrow.compute as pc
import pytest

from _lowlevel import MatrixProcedure, MatrixRow, Program, UnitaryDemand

D = dt.datetime(2024, 1, 1)


def reasons_program():
    p = Program()
    p.add_constant_procedure(1, 9.5)
    p.add_getattr_procedure(2, "list_price")
    row = MatrixRow()
    row.add_condition_quantity_is(3)
    matrix = MatrixProcedure()
    matrix.add_row(row, 1)
    p.add_matrix_procedure(3, matrix)
    p.add_undefined_procedure(4)
    p.add_undefined_procedure(5, "closed on Sundays")
    p.add_branching_procedure_with_match_attr_pred(
        6, [("kind", "priced", 1), ("kind", "listed", 2), ("kind", "matrix", 3), ("kind", "untitled", 4),
            ("kind", "closed", 5)], None, False)
    return p


PROGRAM = reasons_program()
# kind, list_price, the reason expected
ROWS = [
    ("priced", None, None),
    ("listed", None, "Missing attribute list_price"),
    ("listed", 4.0, None),
    ("matrix", None, "Not matched row in matrix"),
    ("untitled", None, "undefined, no reason given"),
    ("closed", None, "closed on Sundays"),
    ("other", None, "No branch matched"),
    ("listed", None, "Missing attribute list_price"),
]
EXPECTED = [reason for _, _, reason in ROWS]


def table_of(rows):
    n = len(rows)
    return pa.table({"date": pa.array([D] * n, pa.timestamp("us")), "quantity": pa.array([1.0] * n, pa.float64()),
                     "start_date": pa.array([D] * n, pa.timestamp("us")),
                     "kind": pa.array([k for k, _, _ in rows], pa.string()),
                     "list_price": pa.array([v for _, v, _ in rows], pa.float64())})


TABLE = table_of(ROWS)


def test_reasons_are_the_titles_explain_gives():
    prices, reasons = PROGRAM.execute_arrow(TABLE, reasons=True)
    assert reasons.to_list() == EXPECTED
    assert (len(reasons), reasons.null_count) == (len(ROWS), EXPECTED.count(None))
    assert prices.to_list(None) == PROGRAM.execute_arrow(TABLE).to_list(None)
    for (kind, price, _), reason in zip(ROWS, EXPECTED):
        demand = UnitaryDemand(date=D, quantity=1, start_date=D,
                               attrs={"kind": kind, **({} if price is None else {"list_price": price})})
        assert PROGRAM.explain(demand)["reason"] == reason

    exported = pa.array(reasons)
    assert exported.type == pa.dictionary(pa.int32(), pa.string())
    exported.validate(full=True)
    assert sorted(exported.dictionary.to_pylist()) == sorted(set(EXPECTED) - {None})
    assert pl.Series(reasons).to_list() == EXPECTED
    # The export owns its share of the column.
    del prices, reasons
    gc.collect()
    assert exported.to_pylist() == EXPECTED


def test_several_batches_and_windows_share_one_dictionary():
    repeats = 70_000 // len(ROWS) + 1  # more rows than one pricing window
    big = pa.concat_tables([TABLE] * repeats)
    chunked = pa.Table.from_batches(TABLE.to_batches(max_chunksize=3) * 3)
    for table, expected in [(big, EXPECTED * repeats), (chunked, EXPECTED * 3),
                            (pa.RecordBatchReader.from_batches(TABLE.schema, TABLE.to_batches(max_chunksize=2)),
                             EXPECTED)]:
        _, reasons = PROGRAM.execute_arrow(table, reasons=True)
        exported = pa.array(reasons)
        assert exported.to_pylist() == expected
        assert len(exported.dictionary) == len(set(EXPECTED) - {None})


def test_one_group_by_counts_the_reasons():
    prices, reasons = PROGRAM.execute_arrow(pa.concat_tables([TABLE] * 5), reasons=True)
    counted = (pa.table({"reason": pa.array(reasons)})
               .group_by("reason").aggregate([("reason", "count", pc.CountOptions(mode="all"))]))
    counts = dict(zip(counted["reason"].to_pylist(), counted["reason_count"].to_pylist()))
    assert counts == {r: 5 * EXPECTED.count(r) for r in EXPECTED}
    assert counts[None] == len(prices) - prices.null_count


@pytest.mark.parametrize("rows", [[], [r for r in ROWS if r[2] is None], [r for r in ROWS if r[2] is not None]],
                         ids=["empty", "all priced", "none priced"])
def test_tables_without_reasons_or_prices(rows):
    prices, reasons = PROGRAM.execute_arrow(table_of(rows), reasons=True)
    expected = [r for _, _, r in rows]
    assert reasons.to_list() == expected
    exported = pa.array(reasons)
    exported.validate(full=True)
    assert exported.to_pylist() == expected
    assert pl.Series(reasons).to_list() == expected


def test_the_reasons_argument():
    assert type(PROGRAM.execute_arrow(TABLE, reasons=False)).__name__ == "PriceColumn"
    with pytest.raises(TypeError, match="reasons"):
        PROGRAM.execute_arrow(TABLE, reasons=1)
    _, reasons = PROGRAM.execute_arrow(TABLE, reasons=True)
    with pytest.raises(TypeError):
        type(reasons)()
