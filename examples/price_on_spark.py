"""Prices a Parquet data set of demands with PySpark.

Writes the generated demands of price_table.py (a million by default) as a
partitioned Parquet data set, starts Spark in local mode on two cores
(`local[2]`), sends the price list to the Python workers once as a broadcast
variable, prices the Arrow record batches of every partition with
`Program.execute_arrow` through `DataFrame.mapInArrow`, writes `demand` and
`price` back to Parquet, and prints the throughput and a check of a sample
against pricing in this process.

    python3 examples/price_on_spark.py [--rows N] [--partitions P] [--workdir DIR]

Needs `pip install pyspark pyarrow` and a Java runtime (17 or later); the
module `_lowlevel` must be importable by Spark's Python workers (installed,
or on PYTHONPATH).
"""

from __future__ import annotations

import os
import pickle
import sys
import time
import warnings
from collections.abc import Callable, Iterator

import pyarrow as pa

from demand_dataset import PRICE_SCHEMA, Run, main

CORES = 2


def pricer(shared) -> Callable[[Iterator[pa.RecordBatch]], Iterator[pa.RecordBatch]]:
    """The function mapInArrow runs on each partition's record batches.
    `shared.value` is loaded once per Python worker and kept while the
    worker is reused; the batches are read in place."""

    def price_batches(batches: Iterator[pa.RecordBatch]) -> Iterator[pa.RecordBatch]:
        program = shared.value
        for batch in batches:
            prices = pa.array(program.execute_arrow(batch))
            yield pa.RecordBatch.from_arrays([batch.column("demand"), prices], schema=PRICE_SCHEMA)

    return price_batches


def start_spark():
    from pyspark.sql import SparkSession

    # The workers must find the same modules as this process (a _lowlevel
    # on PYTHONPATH included) and run the same interpreter.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    # local mode: everything stays on this machine's loopback interface.
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    # PySpark warns of every pandas it has not been tested with; the
    # pricing does not use pandas.
    warnings.filterwarnings("ignore", "PySpark does not yet fully support", FutureWarning)
    os.environ.setdefault("PYTHONWARNINGS", "ignore:PySpark does not yet fully support:FutureWarning")
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [*sys.path, os.environ.get("PYTHONPATH")]))
    return (SparkSession.builder.master(f"local[{CORES}]").appName("varnel pricing")
            .config("spark.ui.enabled", "false")
            .config("spark.ui.showConsoleProgress", "false")
            .config("spark.sql.shuffle.partitions", str(CORES))
            # Parquet timestamps without a time zone stay so: the price list
            # reads them as naive datetimes.
            .config("spark.sql.parquet.inferTimestampNTZ.enabled", "true")
            .getOrCreate())


def price(run: Run) -> int:
    from pyspark.sql.types import DoubleType, LongType, StructField, StructType

    spark = start_spark()
    spark.sparkContext.setLogLevel("ERROR")
    try:
        shared = spark.sparkContext.broadcast(run.program)
        print(f"price list broadcast to the workers ({len(pickle.dumps(run.program)):,} bytes pickled)")
        schema = StructType([StructField("demand", LongType(), False), StructField("price", DoubleType(), True)])

        def priced(frame):
            return frame.mapInArrow(pricer(shared), schema)

        started = time.perf_counter()
        # Spark packs small files into one task: spread them over the cores.
        warm_up_data = spark.read.parquet(*run.warm_up_parts(CORES)).repartition(CORES)
        priced(warm_up_data).write.format("noop").mode("overwrite").save()
        warm_up = time.perf_counter() - started
        started = time.perf_counter()
        priced(spark.read.parquet(run.demands_dir)).write.parquet(run.prices_dir)
        seconds = time.perf_counter() - started
    finally:
        spark.stop()
    return run.conclude(CORES, warm_up, seconds)


if __name__ == "__main__":
    sys.exit(main("Spark", __doc__.splitlines()[0], price, None))
