"""The price list of examples/price_table.py written directly in plain Python.

This is how the price list would look without the native module: if/elif for
the branches, a loop over the matrix rows, `decimal` for the final half-up
rounding. It is the baseline the benchmark compares against, and it checks
that both give the same prices.
"""

from __future__ import annotations

from decimal import ROUND_HALF_UP, Decimal

import price_table as pt

CENT = Decimal("0.01")


def _general_rows(season_factor: float) -> list[tuple]:
    rows = []
    for b, brand in enumerate(pt.BRANDS):
        for w, (wmin, wmax) in enumerate(pt.WEIGHT_CLASSES):
            for qmin, qmax, discount in pt.QUANTITY_TIERS:
                rows.append((brand, wmin, wmax, qmin, qmax, discount + 0.005 * (b % 3), 0.015 * w, season_factor))
    return rows


class PlainPriceList:
    def __init__(self) -> None:
        self.general = [_general_rows(factor) for (_n, _s, _e, factor) in pt.SEASONS]
        self.promotions = [
            {category: pt.promotions(s, c) for c, category in enumerate(pt.CATEGORIES)} for s in range(len(pt.SEASONS))
        ]

    def price(self, product: dict, date, quantity: float) -> float | None:
        for s, (_name, start, end, _factor) in enumerate(pt.SEASONS):
            if start <= date < end:
                season = s
                break
        else:
            return None
        factor = self._promotion_factor(season, product, quantity)
        if factor is None:
            factor = self._general_factor(season, product, quantity)
            if factor is None:
                return None
        price = (product["list_price"] * factor + pt.HANDLING_FEE) * pt.CURRENCY_RATE
        return float(Decimal(repr(price)).quantize(CENT, rounding=ROUND_HALF_UP))

    def _promotion_factor(self, season: int, product: dict, quantity: float) -> float | None:
        for brand, minimum, rebate in self.promotions[season].get(product["category"], ()):
            if product["brand"] == brand and minimum <= quantity:
                return (1 - rebate) * pt.MARGIN
        return None

    def _general_factor(self, season: int, product: dict, quantity: float) -> float | None:
        brand, weight = product["brand"], product["weight"]
        for rbrand, wmin, wmax, qmin, qmax, discount, surcharge, season_factor in self.general[season]:
            if brand == rbrand and wmin <= weight < wmax and qmin <= quantity < qmax:
                return (1 - discount) * pt.MARGIN * season_factor + surcharge
        return None
