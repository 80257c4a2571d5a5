"""The price list of examples/price_table.py written by hand in polars.

This is what a data engineer would write instead of using the native module:
the matrices become tables, the equality conditions become join keys, the
ranges become filters on the joined rows, and where several rows of a matrix
hold for a demand the first one in the matrix's order wins. The category's
promotion matrix is tried first and the season's general matrix only when no
promotion row holds, which is what the backtracking branch does. A null value
never matches (joins skip null keys), as a missing attribute does not. The
string keys are joined as the demands hold them: strings as strings, and
categorical (or enum) columns, which a dictionary-encoded Arrow column
becomes, on their codes, the matrices' keys cast to the same type.

The final half-up rounding to cents follows the module's decimal rounding
exactly; see `half_up_cents`.
"""

from __future__ import annotations

import math
from decimal import Decimal
from fractions import Fraction

import polars as pl
import pyarrow as pa

import price_table as pt

ROW = "_row"  # a matrix row's place in its matrix: the lowest holding row wins


def general_rows() -> pl.DataFrame:
    rows = []
    for s, (_name, _start, _end, season_factor) in enumerate(pt.SEASONS):
        row = 0
        for b, brand in enumerate(pt.BRANDS):
            for w, (wmin, wmax) in enumerate(pt.WEIGHT_CLASSES):
                for qmin, qmax, discount in pt.QUANTITY_TIERS:
                    discount += 0.005 * (b % 3)
                    # The row's formula, evaluated in the same order as the module does.
                    factor = (1 - discount) * pt.MARGIN * season_factor + 0.015 * w
                    rows.append((s, brand, wmin, wmax, qmin, qmax, factor, row))
                    row += 1
    names = ["season", "brand", "wmin", "wmax", "qmin", "qmax", "general_factor", ROW]
    return pl.DataFrame(rows, schema=names, orient="row")


def promotion_rows() -> pl.DataFrame:
    rows = []
    for s in range(len(pt.SEASONS)):
        for c, category in enumerate(pt.CATEGORIES):
            for row, (brand, minimum, rebate) in enumerate(pt.promotions(s, c)):
                rows.append((s, category, brand, minimum, (1 - rebate) * pt.MARGIN, row))
    names = ["season", "category", "brand", "minimum", "promotion_factor", ROW]
    return pl.DataFrame(rows, schema=names, orient="row")


def season_of(date: pl.Expr) -> pl.Expr:
    """The first season whose range holds the date, else null."""
    expr = pl.lit(None, dtype=pl.Int64)
    for s, (_name, start, end, _factor) in reversed(list(enumerate(pt.SEASONS))):
        expr = pl.when((date >= start) & (date < end)).then(s).otherwise(expr)
    return expr


def first_holding(candidates: pl.LazyFrame, value: str) -> pl.LazyFrame:
    """Per demand, the value of the holding row that comes first in its matrix."""
    return candidates.group_by("i").agg(pl.col(value).sort_by(ROW).first())


def key_type(dtype: pl.DataType) -> pl.DataType:
    """The type a string key is joined in: categorical and enum columns are
    joined on their codes as they are, any other is cast to String."""
    return dtype if isinstance(dtype, (pl.Categorical, pl.Enum)) else pl.String


class PolarsPriceList:
    def __init__(self) -> None:
        self.general = general_rows().lazy()
        self.promotions = promotion_rows().lazy()

    def price(self, data: pa.Table | pl.DataFrame) -> pl.Series:
        """Prices of every row of `data` (null where the price list has none)."""
        frame = pl.from_arrow(data) if isinstance(data, pa.Table) else data
        category, brand = (key_type(frame.schema[name]) for name in ("category", "brand"))
        demands = (
            frame.lazy()
            .select(
                pl.int_range(pl.len(), dtype=pl.UInt32).alias("i"),
                season_of(pl.col("date")).alias("season"),
                pl.col("quantity"),
                pl.col("category").cast(category),
                pl.col("brand").cast(brand),
                pl.col("weight"),
                pl.col("list_price"),
            )
        )
        # The matrices' keys in the demands' types: a value an Enum lacks becomes null, which matches nothing.
        promotions = self.promotions.with_columns(pl.col("category").cast(category, strict=False),
                                                  pl.col("brand").cast(brand, strict=False))
        general = self.general.with_columns(pl.col("brand").cast(brand, strict=False))
        promotion = first_holding(
            demands.join(promotions, on=["season", "category", "brand"]).filter(
                # polars orders NaN above every number; the module's comparisons never hold for it
                (pl.col("quantity") >= pl.col("minimum")) & pl.col("quantity").is_not_nan()
            ),
            "promotion_factor",
        )
        general = first_holding(
            demands.join(general, on=["season", "brand"]).filter(
                (pl.col("weight") >= pl.col("wmin"))
                & (pl.col("weight") < pl.col("wmax"))
                & (pl.col("quantity") >= pl.col("qmin"))
                & (pl.col("quantity") < pl.col("qmax"))
            ),
            "general_factor",
        )
        factor = pl.coalesce("promotion_factor", "general_factor")
        priced = (
            demands.select("i", "list_price")
            .join(promotion, on="i", how="left", maintain_order="left")
            .join(general, on="i", how="left", maintain_order="left")
            .select(price=(pl.col("list_price") * factor + pt.HANDLING_FEE) * pt.CURRENCY_RATE)
        )
        return half_up_cents(priced, "price").collect().to_series()


# --- Rounding to cents, half up, as the module rounds.
#
# The module carries the price x into a decimal D of at most 52 bits of
# coefficient (x rounded half-up at the most places S that fit), then rounds D
# half-up to cents. With k = floor(100 |x|), D rounds up exactly when it
# reaches the midpoint k + 1/2 cents, that is when |x| is at least that
# midpoint less half a unit of the S-th place. Writing |x| = m * 2**-e (m an
# integer of 53 bits), this is a comparison of int64 numbers: the fraction
# r = 100 m mod 2**e, half = 2**(e - 1), rounds up iff
#     half - r <= half // 10**(S - 2).
# It holds for 2**-8 <= |x| < 2**42, where S is 3 to 18 and 100 m fits in 63
# bits; smaller magnitudes round to 0.0 and larger ones come out as NaN,
# never as a wrong price. NaN and infinities pass unchanged. The cents
# go back to a double through a Decimal with two places, which converts to
# the nearest double, as the module does. Dividing by a literal 100.0 would
# not: polars turns division by a scalar into a multiplication by 0.01.
#
# This uses the exact decimal of x. The module's conversion (README, "Limits
# and documented choices") may lose up to 2**-35 of a unit of the S-th place
# when x lies that close to a midpoint of that place; a double can fall in
# that window of a threshold above only by rare coincidence, no price of the
# main job does, and the benchmark compares every demand with the module.

LOW_BITS, HIGH_BITS = -8, 42
_POW2 = [2.0**b for b in range(LOW_BITS, HIGH_BITS + 1)]


def _smallest_double_above(q: Fraction) -> float:
    f = float(q)
    return f if Fraction(f) > q else math.nextafter(f, math.inf)


# x < _PLACES_LIMIT[j] exactly when x * 10**(18 - j) rounds half-up below
# 2**52 (none of the limits is itself a double, so < is exact), ascending.
_PLACES_LIMIT = [_smallest_double_above((Fraction(2**52) - Fraction(1, 2)) / 10**s) for s in range(18, 2, -1)]


def _table(values, dtype=None) -> pl.Expr:
    return pl.lit(pl.Series(values, dtype=dtype))


_TWO_TO = [2**b for b in range(63)]


def half_up_cents(frame: pl.LazyFrame, column: str) -> pl.LazyFrame:
    """`column` rounded half-up to two places, bit for bit as the module does."""
    x, a = pl.col(column), pl.col("_abs")
    e, y, unit, half, cents = pl.col("_e"), pl.col("_y"), pl.col("_unit"), pl.col("_half"), pl.col("_cents")
    places = pl.col("_places")
    rounded = (
        frame.with_columns(_abs=x.abs())
        .with_columns(
            # 2**(52 - _e) <= |x| < 2**(53 - _e) inside the range
            _e=(52 - LOW_BITS + 1 - _table(_POW2).search_sorted(a, side="right").cast(pl.Int64)).clip(10, 60),
            _places=(18 - _table(_PLACES_LIMIT).search_sorted(a, side="right")).cast(pl.Int64),
        )
        .with_columns(
            _y=(a * _table(_TWO_TO, pl.Float64).gather(e)).cast(pl.Int64, strict=False) * 100,
            _unit=_table(_TWO_TO, pl.Int64).gather(e),
        )
        .with_columns(_cents=y // unit, _half=unit // 2)
        .with_columns(
            _cents=cents + (half - (y - cents * unit) <= half // _table([10**s for s in range(19)]).gather(places - 2))
        )
        .with_columns(
            pl.when(~x.is_finite())
            .then(x)
            .when(a < 2.0**LOW_BITS)
            .then(0.0)
            .when(a >= 2.0**HIGH_BITS)
            .then(math.nan)
            .otherwise(
                (cents.cast(pl.Decimal(38, 0)) * Decimal("0.01")).cast(pl.Float64)
                * pl.when((x < 0) & (cents != 0)).then(-1.0).otherwise(1.0)
            )
            .alias(column)
        )
    )
    return rounded.drop("_abs", "_e", "_places", "_y", "_unit", "_cents", "_half")
