"""What price_on_dask.py and price_on_spark.py share: the command line, the
data on both sides of a run, and the check.

`write_demands` writes the generated demands of price_table.py as a
partitioned Parquet data set, each row with a `demand` number; a run prices
them and writes `demand` and `price` back. `check_sample` then prices a
sample of the demands again in this process with `execute_arrow` and compares
the prices the run wrote, bit for bit and null for null.
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds
import pyarrow.parquet as pq

import _lowlevel as ll
from price_table import build_program, generated_table, product_catalogue

PRICE_SCHEMA = pa.schema([("demand", pa.int64()), ("price", pa.float64())])


def write_demands(directory: str, rows: int, partitions: int, seed: int = 7) -> pa.Table:
    """The demands as `partitions` Parquet files of about equal size in
    `directory`; returns them as one table. Timestamps stay without a time
    zone, which engines read back as such."""
    table = generated_table(product_catalogue(), rows, seed)
    table = table.add_column(0, "demand", pa.array(np.arange(rows, dtype=np.int64)))
    os.makedirs(directory, exist_ok=True)
    size = -(-rows // partitions) if rows else 0
    for part in range(partitions):
        pq.write_table(table.slice(part * size, size), os.path.join(directory, part_name(part)))
    return table


def part_name(part: int) -> str:
    return f"part-{part:05d}.parquet"


def read_prices(directory: str) -> pa.Table:
    """Every price a run wrote, ordered by demand number."""
    prices = ds.dataset(directory, format="parquet").to_table(columns=["demand", "price"])
    return prices.sort_by("demand")


def check_sample(program: ll.Program, demands: pa.Table, prices_directory: str, sample: int = 10_000,
                 seed: int = 11) -> tuple[int, int]:
    """Prices `sample` random demands in this process and compares the prices
    the run wrote for them; returns (sampled, equal). Every demand must have
    exactly one price row."""
    prices = read_prices(prices_directory)
    numbers = prices["demand"].to_numpy()
    if not np.array_equal(numbers, np.arange(demands.num_rows, dtype=np.int64)):
        raise SystemExit(f"the run wrote {prices.num_rows:,} price rows for {demands.num_rows:,} demands, "
                         "not one for each")
    rng = np.random.default_rng(seed)
    chosen = pa.array(np.sort(rng.choice(demands.num_rows, size=min(sample, demands.num_rows), replace=False)))
    expected = pa.array(program.execute_arrow(demands.take(chosen)))
    written = prices["price"].take(chosen).combine_chunks()
    same = (expected.is_null().to_numpy(zero_copy_only=False) == written.is_null().to_numpy(zero_copy_only=False)) & (
        bits(expected) == bits(written))
    return len(chosen), int(same.sum())


def bits(prices: pa.Array) -> np.ndarray:
    """The prices' bit patterns (0 where null), so that a NaN price equals
    itself and -0.0 differs from 0.0."""
    return pc.fill_null(prices, 0.0).to_numpy().view(np.int64)


def single_process_rate(program: ll.Program, demands_dir: str) -> float:
    """Demands per second of `execute_arrow` here, on every core of this one
    process, reading the same Parquet files as a stream of batches: the rate
    to compare a cluster's with."""
    started = time.perf_counter()
    prices = program.execute_arrow(ds.dataset(demands_dir, format="parquet").scanner().to_reader())
    return len(prices) / (time.perf_counter() - started)


@dataclass
class Run:
    """A run's input, ready for an engine: the price list, the demands as a
    table and as the Parquet files in `demands_dir`, and where the prices go."""

    engine: str
    program: ll.Program
    demands: pa.Table
    partitions: int
    demands_dir: str
    prices_dir: str

    def warm_up_parts(self, workers: int) -> list[str]:
        """The first Parquet files, one a worker: a warm-up job prices them
        before the timed one, so that the timed job finds every worker
        started, its imports done and the price list loaded, as in a
        long-lived cluster."""
        return [os.path.join(self.demands_dir, part_name(part)) for part in range(min(workers, self.partitions))]

    def conclude(self, workers: int, warm_up: float, seconds: float) -> int:
        """Checks a sample, prints the run's summary and returns the exit
        status: 0 when every sampled price equals single-process pricing."""
        sampled, equal = check_sample(self.program, self.demands, self.prices_dir)
        rows = self.demands.num_rows
        print(f"warm-up: {workers} partitions in {warm_up:.2f} s (the workers' first tasks: start-up, imports, "
              "loading the price list)")
        print(f"{self.engine}: priced {rows:,} demands from {self.partitions} Parquet files on {workers} workers in "
              f"{seconds:.2f} s: {rows / seconds:,.0f} demands per second (read, price, write)")
        print(f"one process, execute_arrow over the same Parquet files read as a stream: "
              f"{single_process_rate(self.program, self.demands_dir):,.0f} demands per second")
        verdict = "equal" if equal == sampled else "DIFFERENT"
        print(f"check: {equal:,} of {sampled:,} sampled prices equal single-process pricing: {verdict}")
        return 0 if equal == sampled else 1


def main(engine: str, description: str, price: Callable[[Run], int], argv: list[str] | None) -> int:
    """An example's command line: writes the demands into a working
    directory (a temporary one unless --workdir says), then `price(run)`."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--rows", type=int, default=1_000_000, help="demands to generate (default: a million)")
    parser.add_argument("--partitions", type=int, default=8, help="Parquet files (default: 8)")
    parser.add_argument("--workdir", help="where the data sets go (default: a temporary directory, removed after)")
    options = parser.parse_args(argv)
    if options.rows < 1 or options.partitions < 1:
        parser.error("--rows and --partitions must be at least 1")

    def in_directory(workdir: str) -> int:
        demands_dir = os.path.join(workdir, "demands")
        demands = write_demands(demands_dir, options.rows, options.partitions)
        print(f"wrote {options.rows:,} demands as {options.partitions} Parquet files in {demands_dir}")
        return price(Run(engine, build_program(), demands, options.partitions, demands_dir,
                         os.path.join(workdir, "prices")))

    if options.workdir:
        return in_directory(options.workdir)
    with tempfile.TemporaryDirectory(prefix=f"varnel-{engine.lower()}-") as workdir:
        return in_directory(workdir)
