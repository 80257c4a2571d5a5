"""The benchmark's other implementations of the main job's price list agree
with the module on every demand: the table workload holds the same demands as
the list workload, in its string and its dictionary-encoded variants; the
vectorised polars price list (its rounding included) and the hand-written
C++ price list give the same doubles, undefined as null, whether the string
attributes come as strings or dictionary-encoded."""

import math
import os
import shutil
import sys
from datetime import datetime
from fractions import Fraction
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")

import _lowlevel  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "examples")]

import bench_pricing  # noqa: E402
import native_reference  # noqa: E402
import polars_pricing  # noqa: E402
import price_table  # noqa: E402
import table_workload  # noqa: E402


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.int64)


def test_table_holds_the_list_workload():
    count = 3000
    inputs, _ = bench_pricing.workload(count)
    rows = table_workload.table(count).to_pylist()
    for (product, date, quantity), row in zip(inputs, rows, strict=True):
        assert row == {
            "date": date, "quantity": quantity, "start_date": date,
            **{k: product[k] for k in table_workload.ATTRIBUTES},
        }
    assert table_workload.table(0).num_rows == 0

    # The variants hold the same rows, every string attribute plain or dictionary-encoded.
    table = table_workload.table(count)
    for variant, string_type in ((table_workload.plain_strings, pa.string()),
                                 (table_workload.dictionary_encoded, pa.dictionary(pa.int32(), pa.string()))):
        converted = variant(table)
        assert converted.to_pylist() == rows
        assert [converted.schema.field(k).type for k in ("category", "brand")] == [string_type] * 2
        assert converted.schema.field("weight").type == pa.float64()

    # The main job's large run: its table and its demands are the same too.
    products = price_table.product_catalogue()
    table = price_table.generated_table(products, count)
    for d, row in zip(price_table.generated_demands(products, count), table.to_pylist(), strict=True):
        assert d.date == row["date"]
        assert all(d.attr(k) == row[k] for k in table_workload.ATTRIBUTES)


def rounding_cases():
    rng = np.random.default_rng(5)
    xs = list(np.exp(rng.uniform(math.log(0.003), math.log(4.3e12), 20_000)))
    # Both sides of the thresholds where a value's decimal reaches a cent's
    # midpoint (the midpoint less half a unit of its last place), and the midpoints.
    for k in rng.integers(0, 10**7, 300).tolist() + rng.integers(0, 10**14, 100).tolist():
        for places in range(3, 19):
            for edge in ((2 * k + 1) / 200, float(Fraction(2 * k + 1, 200) - Fraction(5, 10 ** (places + 1)))):
                xs += [edge, math.nextafter(edge, 0), math.nextafter(edge, math.inf)]
    for limit in polars_pricing._PLACES_LIMIT + polars_pricing._POW2:
        xs += [limit, math.nextafter(limit, 0), math.nextafter(limit, math.inf)]
    xs += [k + f for k in range(300) for f in (0.125, 0.375, 0.625, 0.005, 0.015, 0.025, 0.045)]
    xs += [2.675, 1.005, 0.1 + 0.2, 0.0049, 0.005, 0.001, 2.0**-8, 2.0**42 - 1]
    xs = [x for x in xs if x < 2.0**42]
    xs += [-x for x in xs[:3000]] + [0.0, -0.0, -0.004, -0.005, math.inf, -math.inf, math.nan]
    return xs


def test_rounding_matches_the_module_bit_for_bit():
    xs = rounding_cases()
    got = polars_pricing.half_up_cents(pl.LazyFrame({"x": xs}), "x").collect()["x"].to_numpy()
    want = [_lowlevel.float_round(x, 2, "HALF-UP") for x in xs]
    differ = np.flatnonzero(bits(got) != bits(want))
    assert [(xs[i], got[i], want[i]) for i in differ[:5]] == []
    beyond = polars_pricing.half_up_cents(pl.LazyFrame({"x": [2.0**42, -1e300]}), "x").collect()["x"]
    assert beyond.is_nan().all()


def mixed(column, replacements, rng, share=0.1, null_share=0.03):
    """`column` with a share of its values replaced by draws from
    `replacements` and another share by nulls."""
    n = len(column)
    drawn = pa.array(rng.choice(np.array(replacements, dtype=object), n).tolist(), type=column.type)
    column = pa.compute.if_else(pa.array(rng.random(n) < share), drawn, column)
    return pa.compute.if_else(pa.array(rng.random(n) < null_share), pa.scalar(None, column.type), column)


@pytest.fixture(scope="module")
def edge():
    """A table of demands the price list does not take beside ones it does,
    and the module's prices of them (None where it gives none)."""
    table = table_workload.table(20_000, seed=7)
    rng = np.random.default_rng(3)
    # Demands the price list does not take: dates outside the seasons, unknown
    # brands and categories, weights and quantities beyond the rows, NaN,
    # missing attributes; and the edges of the seasons and rows.
    dates = mixed(table["date"], [datetime(2024, 12, 31, 23), datetime(2026, 1, 1), datetime(2025, 4, 1),
                                  datetime(2025, 9, 1)], rng, null_share=0)
    category = mixed(table["category"].cast(pa.string()), ["books", "toys", "garden"], rng).dictionary_encode()
    data = pa.table({
        "date": dates,
        "quantity": mixed(table["quantity"], [0.5, 1.0, 5.0, 10.0, 50.0, 200.0, math.nan], rng, 0.3, 0),
        "start_date": dates,
        "category": category,
        "brand": mixed(table["brand"], ["Oak", "Elm"], rng),
        "weight": mixed(table["weight"], [-1.0, 0.0, 1.0, 6.0, 1000.0, math.nan], rng),
        "list_price": mixed(table["list_price"], list(rng.uniform(0, 5000, 100)), rng),
    })
    want = price_table.build_program().execute_many(table_workload.demands(data), None)
    assert 0 < sum(1 for w in want if w is None) < len(want)
    return data, want


VARIANTS = {
    "as built": lambda t: t,  # the category dictionary-encoded, the brand plain
    "strings": table_workload.plain_strings,
    "dictionary": table_workload.dictionary_encoded,
}


def assert_same_prices(data, got, want):
    differ = [i for i, (g, w) in enumerate(zip(got, want, strict=True))
              if (g is None) != (w is None) or (g is not None and bits(g) != bits(w))]
    assert [(data.slice(i, 1).to_pylist(), got[i], want[i]) for i in differ[:3]] == []


@pytest.mark.parametrize("variant", VARIANTS)
def test_polars_price_list_matches_execute_many(edge, variant):
    data, want = edge
    data = VARIANTS[variant](data)
    prices = polars_pricing.PolarsPriceList().price(data)
    assert_same_prices(data, prices.to_list(), want)


def test_polars_price_list_takes_enums(edge):
    # An enum that lacks some of the price list's brands: those are as unknown as a brand it never names.
    data, want = edge
    known = price_table.BRANDS[:6]
    frame = pl.from_arrow(table_workload.plain_strings(data)).with_columns(
        pl.col("brand").cast(pl.Enum(known), strict=False), pl.col("category").cast(pl.Enum(price_table.CATEGORIES),
                                                                                   strict=False))
    got = polars_pricing.PolarsPriceList().price(frame).to_list()
    unknown = ~pa.compute.is_in(data["brand"], pa.array(known)).to_numpy(zero_copy_only=False)
    assert_same_prices(data, got, [None if u else w for u, w in zip(unknown, want)])


@pytest.fixture(scope="module")
def native_binary(tmp_path_factory):
    if shutil.which(os.environ.get("CXX", "g++")) is None:
        pytest.skip("no C++ compiler")
    return native_reference.build(tmp_path_factory.mktemp("native"))


@pytest.mark.parametrize("variant", VARIANTS)
def test_hand_written_price_list_matches_execute_many(edge, native_binary, variant):
    data, want = edge
    data = VARIANTS[variant](data)
    got, _ = native_reference.price(native_binary, data)
    assert_same_prices(data, got, want)
