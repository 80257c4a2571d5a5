"""Prices a Parquet data set of demands on a Dask cluster.

Writes the generated demands of price_table.py (a million by default) as a
partitioned Parquet data set, starts a `distributed.LocalCluster` of two
worker processes, sends the price list to each worker once, prices every
partition with `Program.execute_arrow` through `map_partitions`, writes
`demand` and `price` back to Parquet, and prints the throughput and a check
of a sample against pricing in this process.

    python3 examples/price_on_dask.py [--rows N] [--partitions P] [--workdir DIR]

Needs `pip install "dask[distributed,dataframe]" pyarrow`; the module
`_lowlevel` must be importable by the workers (installed, or on PYTHONPATH).
"""

from __future__ import annotations

import argparse
import os
import pickle
import sys
import tempfile
import time

import pandas as pd
import pyarrow as pa

import _lowlevel as ll
from demand_dataset import PRICE_SCHEMA, check_sample, report, single_process_rate, write_demands
from price_table import build_program

WORKERS = 2


def price_partition(partition: pd.DataFrame, program: ll.Program) -> pd.DataFrame:
    """One partition's prices. `program` is the workers' own copy, loaded once
    per worker from the scattered one; the partition's Arrow columns are read
    in place, without a Python object per row."""
    table = pa.Table.from_pandas(partition, preserve_index=False)
    prices = pa.table({"demand": table["demand"], "price": pa.array(program.execute_arrow(table))},
                      schema=PRICE_SCHEMA)
    return prices.to_pandas(types_mapper=pd.ArrowDtype)


def arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="demands to generate (default: a million)")
    parser.add_argument("--partitions", type=int, default=8, help="Parquet files and Dask partitions (default: 8)")
    parser.add_argument("--workdir", help="where the data sets go (default: a temporary directory, removed after)")
    options = parser.parse_args(argv)
    if options.rows < 1 or options.partitions < 1:
        parser.error("--rows and --partitions must be at least 1")
    return options


def run(options: argparse.Namespace, workdir: str) -> int:
    from dask import config
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    demands_dir = os.path.join(workdir, "demands")
    prices_dir = os.path.join(workdir, "prices")
    program = build_program()
    demands = write_demands(demands_dir, options.rows, options.partitions)
    print(f"wrote {options.rows:,} demands as {options.partitions} Parquet files in {demands_dir}")

    # One thread a worker: execute_arrow already prices a partition on every
    # core of its process, and a second task at once would only compete.
    with config.set({"dataframe.convert-string": False}), \
            LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        # Sent once to every worker, which keeps it: tasks refer to it by key.
        shared = client.scatter(program, broadcast=True, hash=False)
        holders = len(client.who_has([shared])[shared.key])
        print(f"price list sent once to each of {holders} workers ({len(pickle.dumps(program)):,} bytes pickled)")

        started = time.perf_counter()
        frame = dd.read_parquet(demands_dir, dtype_backend="pyarrow")
        meta = pa.table({"demand": pa.array([], pa.int64()), "price": pa.array([], pa.float64())}).to_pandas(
            types_mapper=pd.ArrowDtype)
        priced = frame.map_partitions(price_partition, shared, meta=meta)
        priced.to_parquet(prices_dir, write_index=False)
        seconds = time.perf_counter() - started

    sampled, equal = check_sample(program, demands, prices_dir)
    return report("Dask", options.rows, options.partitions, WORKERS, seconds, single_process_rate(program, demands),
                  sampled, equal)


def main(argv: list[str] | None = None) -> int:
    options = arguments(argv)
    if options.workdir:
        return run(options, options.workdir)
    with tempfile.TemporaryDirectory(prefix="varnel-dask-") as workdir:
        return run(options, workdir)


if __name__ == "__main__":
    sys.exit(main())
