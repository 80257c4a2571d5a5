"""Benchmarks of the main job: pricing a price list for many demands.

    python3 bench/bench_pricing.py [--demands N] [--repeat R]

Every figure is the median of R repetitions. The one-worker figures
(execute_many, and execute_arrow on both tables) run in a child process
started with VARNEL_NUM_THREADS=1, because the pool's size is fixed when the
pool starts; everything else runs in this process.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
sys.path.insert(0, str(HERE))

import _lowlevel as ll  # noqa: E402
import price_table as pt  # noqa: E402
from plain_pricing import PlainPriceList  # noqa: E402
import native_reference  # noqa: E402
import table_workload  # noqa: E402
from polars_pricing import PolarsPriceList  # noqa: E402


def median_seconds(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        fn()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def workload(count: int):
    products = pt.product_catalogue()
    plain_inputs = []
    demands = []
    state = 11
    for _ in range(count):
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        product = products[(state >> 33) % len(products)]
        month, day = pt._month_day((state >> 20) % 365)
        date = pt.datetime(pt.YEAR, month, day, 9)
        quantity = float(1 + (state >> 8) % 300)
        plain_inputs.append((product, date, quantity))
        demands.append(pt.demand(product, date, quantity))
    return plain_inputs, demands


def one_worker(count: int, repeat: int) -> dict:
    """Seconds for execute_many and for execute_arrow on both tables, run
    where the pool has one worker."""
    program = pt.build_program()
    _, demands = workload(count)
    table = table_workload.table(count)
    strings, dictionary = table_workload.plain_strings(table), table_workload.dictionary_encoded(table)
    return {
        "execute_many": median_seconds(lambda: program.execute_many(demands, None), repeat),
        "execute_arrow, strings": median_seconds(lambda: program.execute_arrow(strings), repeat),
        "execute_arrow, dictionary": median_seconds(lambda: program.execute_arrow(dictionary), repeat),
    }


def same_prices(got, want) -> np.ndarray:
    """Per demand, whether two price lists agree bit for bit, None (undefined) included."""
    def bits(prices):
        undefined = np.array([x is None for x in prices], dtype=bool)
        values = np.array([0.0 if x is None else x for x in prices], dtype=np.float64)
        return values.view(np.int64), undefined

    (got_bits, got_undefined), (want_bits, want_undefined) = bits(got), bits(want)
    return (got_undefined == want_undefined) & (got_bits == want_bits)


def columnar_rows(program, table, repeat: int, native: list) -> tuple[list, int]:
    """Pricing the same demands from an in-memory pyarrow table, in two
    variants: every string attribute a plain string column, and every one
    dictionary-encoded (which polars reads as Categorical). The price list in
    vectorised polars and execute_arrow end to end (table in, price column
    out) price both; every price is checked against execute_many's, so the
    two variants also agree with each other."""
    n = table.num_rows
    variants = [("strings", table_workload.plain_strings(table)),
                ("dictionary", table_workload.dictionary_encoded(table))]
    rows, mismatches = [], 0

    polars_list = PolarsPriceList()
    for label, data in variants:
        mismatches += int(np.sum(~same_prices(polars_list.price(data).to_list(), native)))
        rows.append((f"polars price list, {label}", median_seconds(lambda: polars_list.price(data), repeat), n))
    for label, data in variants:
        mismatches += int(np.sum(~same_prices(program.execute_arrow(data).to_list(None), native)))
        rows.append((f"execute_arrow, {label}", median_seconds(lambda: program.execute_arrow(data), repeat), n))
    strings = variants[0][1]
    with_reasons, _ = program.execute_arrow(strings, reasons=True)
    mismatches += int(np.sum(~same_prices(with_reasons.to_list(None), native)))
    rows.append(("execute_arrow, strings, reasons",
                 median_seconds(lambda: program.execute_arrow(strings, reasons=True), repeat), n))
    return rows, mismatches


def columnar_ratios(per: dict) -> str:
    arrow, arrow_dict = per["execute_arrow, strings"], per["execute_arrow, dictionary"]
    return (
        "ratios: execute_arrow vs plain Python {:.0f}x (strings), {:.0f}x (dictionary); execute_arrow vs polars price "
        "list {:.1f}x (strings), {:.1f}x (dictionary, Categorical in polars); time with dictionary columns over "
        "time with strings: execute_arrow {:.2f}x, polars {:.2f}x".format(
            per["plain Python price list"] / arrow, per["plain Python price list"] / arrow_dict,
            per["polars price list, strings"] / arrow, per["polars price list, dictionary"] / arrow_dict,
            arrow_dict / arrow, per["polars price list, dictionary"] / per["polars price list, strings"],
        )
    )


def saved_form(program, demand, repeat: int) -> str:
    """Size of the saved price list and the time to load it, alone and with
    the first execution (which compiles the plan of the loaded program)."""
    data = program.to_bytes()
    load = median_seconds(lambda: ll.Program.from_bytes(data), repeat)
    first = median_seconds(lambda: ll.Program.from_bytes(data).execute(demand, None), repeat)
    return (
        f"saved price list: {len(data):,} bytes ({len(pickle.dumps(program)):,} pickled); from_bytes {load * 1e3:.2f} ms, "
        f"with the first execute {first * 1e3:.2f} ms (targets: under 1 MB, under 10 ms)"
    )


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--demands", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--child-one-worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child_one_worker:
        print(json.dumps(one_worker(args.demands, args.repeat)))
        return 0

    n, repeat = args.demands, args.repeat
    program = pt.build_program()
    plain_inputs, demands = workload(n)
    plain = PlainPriceList()

    native = program.execute_many(demands, None)
    reference = [plain.price(*x) for x in plain_inputs]
    mismatches = sum(1 for a, b in zip(native, reference) if a != b)

    rows = []
    t_many = median_seconds(lambda: program.execute_many(demands, None), repeat)
    rows.append(("execute_many, pool of %d" % os.cpu_count(), t_many, n))

    env = dict(os.environ, VARNEL_NUM_THREADS="1")
    child = subprocess.run(
        [sys.executable, __file__, "--child-one-worker", "--demands", str(n), "--repeat", str(repeat)],
        env=env, capture_output=True, text=True, check=True,
    )
    one = json.loads(child.stdout)
    rows.append(("execute_many, 1 worker", one["execute_many"], n))

    loop_n = min(n, 50_000)
    loop_demands = demands[:loop_n]
    t_loop = median_seconds(lambda: [program.execute(d, None) for d in loop_demands], repeat)
    rows.append(("loop of execute", t_loop, loop_n))

    plain_n = min(n, 20_000)
    plain_slice = plain_inputs[:plain_n]
    t_plain = median_seconds(lambda: [plain.price(*x) for x in plain_slice], max(1, repeat // 2))
    rows.append(("plain Python price list", t_plain, plain_n))

    constant = ll.Program()
    constant.add_constant_procedure(1, 1.5)
    t_const = median_seconds(lambda: constant.execute_many(demands, None), repeat)
    rows.append(("execute_many, one constant", t_const, n))
    xs = list(range(n))
    t_floats = median_seconds(lambda: list(map(float, xs)), repeat)
    rows.append(("list(map(float, xs))", t_floats, n))

    t_build = median_seconds(pt.build_program, repeat)
    rows.append(("building the program", t_build, 1))
    rows.append(("Program.lint of the price list", median_seconds(program.lint, repeat), 1))

    table = table_workload.table(n)  # the same demands
    table_rows, table_mismatches = columnar_rows(program, table, repeat, native)
    rows.extend(table_rows)
    rows.append(("execute_arrow, strings, 1 worker", one["execute_arrow, strings"], n))
    rows.append(("execute_arrow, dictionary, 1 worker", one["execute_arrow, dictionary"], n))

    # The physical reference: the same price list written by hand in C++, one
    # core, its brands and categories resolved to integer codes before timing.
    native_ns, native_mismatches = native_reference.run(table, native, repeat)
    rows.append(("hand-written C++, 1 core", native_ns * n / 1e9, n))
    table_mismatches += native_mismatches

    print(f"{'measure':<34}{'items':>10}{'total ms':>12}{'ns/item':>12}")
    for name, seconds, items in rows:
        print(f"{name:<34}{items:>10,}{seconds * 1e3:>12.2f}{seconds / items * 1e9:>12.0f}")
    per = {name: seconds / items for name, seconds, items in rows}
    print(
        "ratios: execute_many vs plain Python {:.0f}x; pool vs 1 worker {:.2f}x; execute_many vs execute loop {:.1f}x; "
        "constant program {:.0f} ns/demand ({:.2f}x list(map(float)))".format(
            per["plain Python price list"] / per[rows[0][0]],
            per["execute_many, 1 worker"] / per[rows[0][0]],
            per["loop of execute"] / per[rows[0][0]],
            per["execute_many, one constant"] * 1e9,
            per["execute_many, one constant"] / per["list(map(float, xs))"],
        )
    )
    print(columnar_ratios(per))
    native_per = per["hand-written C++, 1 core"]
    print("per demand, against the hand-written C++ price list: execute_many on 1 worker {:.1f}x; execute_arrow "
          "on 1 worker {:.1f}x (strings), {:.1f}x (dictionary); execute_arrow (pool) {:.1f}x (strings), {:.1f}x "
          "(dictionary); execute_arrow, pool vs 1 worker {:.2f}x (strings), {:.2f}x (dictionary)".format(
              per["execute_many, 1 worker"] / native_per,
              per["execute_arrow, strings, 1 worker"] / native_per,
              per["execute_arrow, dictionary, 1 worker"] / native_per,
              per["execute_arrow, strings"] / native_per,
              per["execute_arrow, dictionary"] / native_per,
              per["execute_arrow, strings, 1 worker"] / per["execute_arrow, strings"],
              per["execute_arrow, dictionary, 1 worker"] / per["execute_arrow, dictionary"]))
    print(saved_form(program, demands[0], repeat))
    print(f"prices checked against the plain Python price list: {n - mismatches:,} equal, {mismatches:,} differ")
    checked = (len(table_rows) + 1) * n
    print(f"checked against execute_many on every demand ({'; '.join(name for name, _, _ in table_rows)}; the "
          f"hand-written C++): {checked - table_mismatches:,} equal, {table_mismatches:,} differ")
    return 1 if mismatches or table_mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
