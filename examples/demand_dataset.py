"""The data on both sides of a distributed pricing run, shared by
price_on_dask.py and price_on_spark.py.

`write_demands` writes the generated demands of price_table.py as a
partitioned Parquet data set, each row with a `demand` number; a run prices
them and writes `demand` and `price` back. `check_sample` then prices a
sample of the demands again in this process with `execute_arrow` and compares
the prices the run wrote, bit for bit and null for null.
"""

from __future__ import annotations

import os
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds
import pyarrow.parquet as pq

import _lowlevel as ll
from price_table import generated_table, product_catalogue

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
        pq.write_table(table.slice(part * size, size), os.path.join(directory, f"part-{part:05d}.parquet"))
    return table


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
    same_nulls = pc.equal(expected.is_null(), written.is_null())
    same_values = pc.fill_null(pc.equal(expected, written), True)
    equal = pc.sum(pc.and_(same_nulls, same_values).cast(pa.int64())).as_py() or 0
    return len(chosen), equal


def single_process_rate(program: ll.Program, demands: pa.Table) -> float:
    """Demands per second of `execute_arrow` over the whole table here, for
    comparison with the run's rate."""
    started = time.perf_counter()
    program.execute_arrow(demands)
    return demands.num_rows / (time.perf_counter() - started)


def report(engine: str, rows: int, partitions: int, workers: int, seconds: float, single_rate: float,
           sampled: int, equal: int) -> int:
    """Prints the run's summary and returns the exit status: 0 when every
    sampled price equals single-process pricing."""
    rate = rows / seconds
    print(f"{engine}: priced {rows:,} demands in {partitions} partitions on {workers} workers in {seconds:.2f} s: "
          f"{rate:,.0f} demands per second (read, price, write)")
    print(f"single process, execute_arrow on the table in memory: {single_rate:,.0f} demands per second")
    verdict = "equal" if equal == sampled else "DIFFERENT"
    print(f"check: {equal:,} of {sampled:,} sampled prices equal single-process pricing: {verdict}")
    return 0 if equal == sampled else 1
