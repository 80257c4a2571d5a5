"""What counting a table's use of the price list costs next to pricing it.

    python3 bench/bench_coverage.py [--demands N] [--repeat R]

Prices the generated table of examples/price_table.py with execute_arrow and
counts it with coverage, each R times on the whole pool, and prints the best
time of each in nanoseconds per demand, their ratio (measured in the same
run) and the machine's load. Also checks that every demand was counted and
priced.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

import price_table as pt  # noqa: E402


def best_of(repeat: int, run) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--demands", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    program = pt.build_program()
    table = pt.generated_table(pt.product_catalogue(), args.demands)
    used = program.coverage(table)
    assert used["demands"] == used["priced"] == args.demands, used
    pricing = best_of(args.repeat, lambda: program.execute_arrow(table))
    counting = best_of(args.repeat, lambda: program.coverage(table))
    per = lambda seconds: seconds / args.demands * 1e9  # noqa: E731
    print(f"{args.demands:,} demands, best of {args.repeat}, load {' '.join(open('/proc/loadavg').read().split()[:3])}")
    print(f"execute_arrow {per(pricing):8.0f} ns per demand")
    print(f"coverage      {per(counting):8.0f} ns per demand   ({counting / pricing:.2f} times execute_arrow)")


if __name__ == "__main__":
    main()
