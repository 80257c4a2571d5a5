"""What would change? Compares the price list of examples/price_table.py with a candidate version.

The candidate raises one row of the high season's general matrix (Alder,
the lightest weight class, 1 to 5 pieces: a 3% surcharge in place of no
discount), starts the high season a month later (May 1 in place of April 1)
and gives garden Cedar products a 4% mid-season rebate from 5 pieces. Both
versions price the same generated demands with Program.compare, which
explains only the demands whose prices differ and groups them by the first
step at which the two explanations part. The script prints the counts and
one line per cause. Run it with the number of demands (default 200,000).
"""

from __future__ import annotations

import sys
from datetime import datetime
from typing import Any

import price_table as pt


def candidate_program():
    seasons = [list(season) for season in pt.SEASONS]
    seasons[0][2] = seasons[1][1] = datetime(pt.YEAR, 5, 1)

    def featured(season: int, category: int) -> list[tuple[str, float, float]]:
        extra = [("Cedar", 5.0, 0.04)] if (season, category) == (2, 1) else []
        return pt.promotions(season, category) + extra

    return pt.build_program(seasons=[tuple(s) for s in seasons], discounts={1: {("Alder", 0, 0): -0.03}},
                            featured=featured)


def shown(value: Any) -> str:
    if value is None:
        return "none"
    if isinstance(value, float):
        return f"{value:g}"
    return str(value)


def in_words(old: dict | None, new: dict | None) -> str:
    """The cause as "kind index: what differs", e.g. "matrix 5: row 0 -> 3"."""
    if old is None and new is None:
        return "explanations agree as far as they go"
    if old is None or new is None:
        step = old or new
        return f"{step['kind']} {step['index']} {'added' if old is None else 'no longer runs'}"
    head = f"{old['kind']} {old['index']}" + ("" if (old["kind"], old["index"]) == (new["kind"], new["index"])
                                              else f" -> {new['kind']} {new['index']}")
    changes = []
    for key in [k for k in old if k not in ("index", "kind")] + [k for k in new if k not in old]:
        a, b = old.get(key), new.get(key)
        if a == b:
            continue
        if isinstance(a, dict) and isinstance(b, dict):
            changes += [f"{name} {shown(a.get(name))} -> {shown(b.get(name))}" for name in {**a, **b}
                        if a.get(name) != b.get(name)]
        else:
            changes.append(f"{key} {shown(a)} -> {shown(b)}")
    return f"{head}: {', '.join(dict.fromkeys(changes))}"  # a variable's change also shows where it is read


def delta(value: float | None) -> str:
    return "" if value is None else f"{value:+.2f}"


def print_comparison(compared: dict) -> None:
    print(f"{compared['demands']:,} demands: {compared['unchanged']:,} unchanged, {compared['changed']:,} changed, "
          f"{compared['gained']:,} gained, {compared['lost']:,} lost")
    header = ("cause", "demands", "changed", "gained", "lost", "mean", "min", "max")
    rows = [(in_words(c["old"], c["new"]), f"{c['demands']:,}", f"{c['changed']:,}", f"{c['gained']:,}",
             f"{c['lost']:,}", delta(c["delta_mean"]), delta(c["delta_min"]), delta(c["delta_max"]))
            for c in compared["causes"]]
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]
    for r in [header, *rows]:
        print("  ".join(r[0].ljust(widths[0]) if i == 0 else r[i].rjust(widths[i]) for i in range(len(r))).rstrip())


def main(argv: list[str]) -> int:
    count = int(argv[0]) if argv else 200_000
    products = pt.product_catalogue()
    data = pt.generated_table(products, count) if pt.table_pricing_missing() is None else \
        pt.generated_demands(products, count)
    print_comparison(pt.build_program().compare(candidate_program(), data))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
