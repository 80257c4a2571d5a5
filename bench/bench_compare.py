"""What comparing two versions of the price list costs next to pricing it.

    python3 bench/bench_compare.py [--demands N] [--repeat R]

Over the generated table of examples/price_table.py (a million demands by
default), prints the best of R runs, in nanoseconds per demand, of:
execute_arrow; compare of the price list with itself (nothing changes: two
pricings, no explanation); compare with a candidate that changes one matrix
row and one season boundary (a few demands explained); and with a candidate
that also rounds up in place of half up (about half the demands
explained). Each compare line gives its ratio to execute_arrow (measured
in the same run), how many demands it explained and the machine's load.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
from datetime import datetime

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

import price_table as pt  # noqa: E402
from bench_coverage import best_of  # noqa: E402


def candidate(rounding: str):
    seasons = [list(season) for season in pt.SEASONS]
    seasons[1][2] = seasons[2][1] = datetime(pt.YEAR, 8, 15)  # the high season ends half a month earlier
    return pt.build_program(seasons=[tuple(s) for s in seasons], discounts={0: {("Fir", 1, 2): 0.02}},
                            rounding=rounding)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--demands", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    program = pt.build_program()
    table = pt.generated_table(pt.product_catalogue(), args.demands)
    per = lambda seconds: seconds / args.demands * 1e9  # noqa: E731
    pricing = best_of(args.repeat, lambda: program.execute_arrow(table))
    print(f"{args.demands:,} demands, best of {args.repeat}, load {' '.join(open('/proc/loadavg').read().split()[:3])}")
    print(f"execute_arrow                   {per(pricing):8.0f} ns per demand")
    for name, other in [("itself", program), ("row and season", candidate("HALF-UP")),
                        ("row, season and rounding", candidate("UP"))]:
        compared = program.compare(other, table)
        assert compared["demands"] == args.demands, compared
        seconds = best_of(args.repeat, lambda: program.compare(other, table))
        explained = args.demands - compared["unchanged"]
        print(f"compare, {name:<24}{per(seconds):8.0f} ns per demand   ({seconds / pricing:.2f} times execute_arrow, "
              f"{explained:,} explained, {len(compared['causes'])} causes)")


if __name__ == "__main__":
    main()
