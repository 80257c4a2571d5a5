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

import pickle
import sys
import time

import pandas as pd
import pyarrow as pa

import _lowlevel as ll
from demand_dataset import PRICE_SCHEMA, Run, main

WORKERS = 2


def price_partition(partition: pd.DataFrame, program: ll.Program) -> pd.DataFrame:
    """One partition's prices. `program` is the workers' own copy, loaded once
    per worker from the scattered one; the partition's Arrow columns are read
    in place, without a Python object per row."""
    table = pa.Table.from_pandas(partition, preserve_index=False)
    prices = pa.table({"demand": table["demand"], "price": pa.array(program.execute_arrow(table))},
                      schema=PRICE_SCHEMA)
    return prices.to_pandas(types_mapper=pd.ArrowDtype)


def price(run: Run) -> int:
    from dask import config
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    # One thread a worker: execute_arrow already prices a partition on every
    # core of its process, and a second task at once would only compete.
    with config.set({"dataframe.convert-string": False}), \
            LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        # Sent once to every worker, which keeps it: tasks refer to it by key.
        shared = client.scatter(run.program, broadcast=True, hash=False)
        holders = len(client.who_has([shared])[shared.key])
        print(f"price list sent once to each of {holders} workers ({len(pickle.dumps(run.program)):,} bytes pickled)")

        meta = PRICE_SCHEMA.empty_table().to_pandas(types_mapper=pd.ArrowDtype)

        def priced(paths: str | list[str]):
            return dd.read_parquet(paths, dtype_backend="pyarrow").map_partitions(price_partition, shared, meta=meta)

        started = time.perf_counter()
        priced(run.warm_up_parts(WORKERS)).compute()
        warm_up = time.perf_counter() - started
        started = time.perf_counter()
        priced(run.demands_dir).to_parquet(run.prices_dir, write_index=False)
        seconds = time.perf_counter() - started
    return run.conclude(WORKERS, warm_up, seconds)


if __name__ == "__main__":
    sys.exit(main("Dask", __doc__.splitlines()[0], price, None))
