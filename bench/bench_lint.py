"""How long Program.lint takes: on the main job's price list, and on one
matrix or branch list of growing size (bench_scaling.py's cases: keyed rows,
bands of an attribute, the quantity, the date), and on a staircase of rows
that all overlap and none covers another, where the comparisons are bounded.

    python3 bench/bench_lint.py [--repeat R] [--sizes 1000,10000,100000]

Every figure is the median of R runs, in milliseconds.
"""

from __future__ import annotations

import argparse
import math
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "examples"), str(HERE)]

import _lowlevel as ll  # noqa: E402
import bench_scaling as scaling  # noqa: E402
import price_table  # noqa: E402


def median_ms(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        fn()
        times.append(time.perf_counter() - started)
    return statistics.median(times) * 1e3


def staircase(size: int) -> ll.Program:
    """Row k: quantity below k + 1 and date from day k: every row holds for
    quantity 0 on the last day, and no row covers a later one."""
    matrix = ll.MatrixProcedure()
    for k in range(size):
        row = ll.MatrixRow()
        row.add_condition_quantity_in_range(0, k + 1)
        row.add_condition_demand_date_in_range(scaling.day(k), scaling.day(size + 1))
        matrix.add_row(row, float(k))
    program = ll.Program()
    program.add_matrix_procedure(1, matrix)
    return program


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--sizes", default="1000,10000,100000")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    program = price_table.build_program()
    findings = len(program.lint())
    print(f"price list (2,740 rows): {median_ms(program.lint, args.repeat):.2f} ms, {findings} findings "
          f"(target: well under 100 ms)")

    cases = {name: (lambda n, add=add: scaling.matrix_program(n, add)) for name, add in scaling.MATRIX_ROWS.items()}
    cases.update({name: (lambda n, m=m, lead=lead: scaling.branch_program(n, m, lead))
                  for name, (m, lead) in scaling.BRANCHES.items()})
    cases["matrix, staircase (bounded)"] = staircase
    print(f"{'case':<32}" + "".join(f"{n:>12,}" for n in sizes) + "   ms")
    for name, build in cases.items():
        figures = []
        for n in sizes:
            p = build(n)
            figures.append(median_ms(p.lint, max(1, args.repeat if n <= 10_000 else 1)))
        print(f"{name:<32}" + "".join(f"{f:>12.1f}" for f in figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
