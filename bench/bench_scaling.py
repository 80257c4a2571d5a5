"""How the cost of one matrix or one branch list grows with its size.

    python3 bench/bench_scaling.py [--demands N] [--repeat R] [--sizes 10,100,...] [--only WORD] [--cpu]

Each case is a program of one matrix, or of one branching procedure over
constants, with SIZE rows or branches that all test the same thing: an
attribute's equality (customer-specific prices) or a band of an attribute, of
the quantity or of the date (weight bands, quantity breaks, validity
windows). `execute_many` prices N demands spread over all the rows; a figure
is the median of R runs, in nanoseconds per demand. The last column is the
largest size's figure over the smallest size's, measured in the same run.
With --cpu the figures are the CPU time of the process (every worker's)
per demand instead of wall time: steadier on a machine that other jobs
share, as waiting for a core no longer counts. Every result is checked
against the row or branch the demand was made for.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from datetime import datetime, timedelta

import _lowlevel as ll

BASE = datetime(2025, 1, 1)


def band(i: int) -> tuple[float, float]:
    return float(i), float(i + 1)


def day(i: int) -> datetime:
    return BASE + timedelta(days=i)


# name, what a row of the matrix tests
MATRIX_ROWS = {
    "matrix, attribute equal": lambda row, i: row.add_condition_attr_is("customer", f"c{i}"),
    "matrix, attribute band": lambda row, i: row.add_condition_attr_in_range("weight", *band(i)),
    "matrix, quantity band": lambda row, i: row.add_condition_quantity_in_range(*band(i)),
    "matrix, date window": lambda row, i: row.add_condition_demand_date_in_range(day(i), day(i + 1)),
}

# name, builder method, the leading elements of a branch tuple
BRANCHES = {
    "branches, match_attr": ("add_branching_procedure_with_match_attr_pred", lambda i: ("customer", f"c{i}")),
    "branches, attr_in_range": ("add_branching_procedure_with_attr_in_range_pred", lambda i: ("weight", *band(i))),
    "branches, quantity": ("add_branching_procedure_with_quantity_pred", band),
    "branches, validity": ("add_branching_procedure_with_validity_pred", lambda i: (day(i), day(i + 1))),
}


def matrix_program(size: int, add_condition) -> ll.Program:
    matrix = ll.MatrixProcedure()
    for i in range(size):
        row = ll.MatrixRow()
        add_condition(row, i)
        matrix.add_row(row, float(i))
    program = ll.Program()
    program.add_matrix_procedure(1, matrix)
    return program


def branch_program(size: int, method: str, leading) -> ll.Program:
    program = ll.Program()
    for i in range(size):
        program.add_constant_procedure(i + 2, float(i))
    branches = [(*leading(i), i + 2) for i in range(size)]
    getattr(program, method)(1, branches, None, False)
    return program


def demands(size: int, count: int) -> tuple[list[ll.UnitaryDemand], list[float]]:
    """Demands that each fall on one row: the same row for every case."""
    out, expected = [], []
    state = 5
    for _ in range(count):
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        i = (state >> 33) % size
        attrs = {"customer": f"c{i}", "weight": i + 0.5, "region": "north", "channel": 3}
        out.append(ll.UnitaryDemand(day(i) + timedelta(hours=9), i + 0.5, BASE, attrs))
        expected.append(float(i))
    return out, expected


def median_seconds(fn, repeat: int, clock=time.perf_counter) -> float:
    times = []
    for _ in range(repeat):
        started = clock()
        fn()
        times.append(clock() - started)
    return statistics.median(times)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--demands", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--sizes", default="10,100,1000,10000,100000")
    parser.add_argument("--only", default="", help="run the cases whose name contains this")
    parser.add_argument("--cpu", action="store_true", help="CPU time of every worker instead of wall time")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    cases = {name: (lambda n, f=f: matrix_program(n, f)) for name, f in MATRIX_ROWS.items()}
    cases.update({name: (lambda n, m=m, lead=lead: branch_program(n, m, lead)) for name, (m, lead) in BRANCHES.items()})
    cases = {name: build for name, build in cases.items() if args.only in name}

    clock = time.process_time if args.cpu else time.perf_counter
    print("load average before: %.2f %.2f %.2f; %d demands per run, median of %d runs"
          % (*os.getloadavg(), args.demands, args.repeat))
    print(f"{'CPU ns per demand' if args.cpu else 'ns per demand':<26}" + "".join(f"{s:>10,}" for s in sizes) + f"{'ratio':>9}")
    wrong = 0
    for name, build in cases.items():
        figures = []
        for size in sizes:
            program = build(size)
            batch, expected = demands(size, args.demands)
            wrong += sum(1 for got, want in zip(program.execute_many(batch, None), expected) if got != want)
            seconds = median_seconds(lambda: program.execute_many(batch, None), args.repeat, clock)
            figures.append(seconds / len(batch) * 1e9)
        print(f"{name:<26}" + "".join(f"{f:>10.0f}" for f in figures) + f"{figures[-1] / figures[0]:>8.1f}x",
              flush=True)
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    if wrong:
        print(f"{wrong} results differ from the row or branch the demand was made for")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
