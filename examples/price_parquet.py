"""Prices a Parquet data set larger than memory would like, as a stream.

Writes a few million generated demands (the price list and the demand
generator of price_table.py) as a Parquet file, then prices it twice with
`Program.execute_arrow_stream`, each time reading the input a batch at a time
and writing the priced batches as they come:

  - with pyarrow: a dataset scanner feeds the stream and a `ParquetWriter`
    writes `demand` and `price`;
  - with DuckDB: `COPY (SELECT * FROM priced) TO 'priced.parquet'`, DuckDB
    reading the priced stream itself (skipped when DuckDB is not installed).

It then checks a sample of both outputs against `execute_arrow` on the same
demands, bit for bit, and prints rows per second and the process's peak
memory beside the size of the data: the peak stays about the same whatever
the number of rows, since no step holds more than a few batches.

    python3 examples/price_parquet.py                  # 4,000,000 demands
    python3 examples/price_parquet.py --rows 20000000  # more; memory stays flat
    python3 examples/price_parquet.py --rows 50000 --batch-rows 4096 --dir /tmp/p
"""

from __future__ import annotations

import argparse
import os
import resource
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demand_dataset import bits  # noqa: E402
from price_table import build_program, generated_table, product_catalogue  # noqa: E402

GENERATED_ROWS = 500_000  # demands generated and written at a time


def peak_memory() -> int:
    """The process's peak resident memory so far, in bytes."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def mib(n: float) -> str:
    return f"{n / 2**20:,.0f} MiB"


def write_demands(path: str, rows: int, batch_rows: int) -> int:
    """`rows` generated demands, numbered in `demand`, written a part at a
    time in row groups of `batch_rows`; returns their size as Arrow columns."""
    products = product_catalogue()
    writer = None
    size = 0
    for start in range(0, rows, GENERATED_ROWS):
        count = min(GENERATED_ROWS, rows - start)
        part = generated_table(products, count, seed=7 + start // GENERATED_ROWS)
        part = part.add_column(0, "demand", pa.array(np.arange(start, start + count, dtype=np.int64)))
        if writer is None:
            writer = pq.ParquetWriter(path, part.schema)
        writer.write_table(part, row_group_size=batch_rows)
        size += part.nbytes
    if writer is not None:
        writer.close()
    return size


def batches(path: str, batch_rows: int, columns: list[str] | None = None):
    """A Parquet file's batches, one row group read at a time. (Pre-buffered
    reads, or a dataset scanner's read-ahead, take memory that grows with the
    file.)"""
    return pq.ParquetFile(path, pre_buffer=False).iter_batches(batch_size=batch_rows, columns=columns)


def demands_reader(path: str, batch_rows: int) -> pa.RecordBatchReader:
    return pa.RecordBatchReader.from_batches(pq.read_schema(path), batches(path, batch_rows))


def price_with_pyarrow(program, source: str, target: str, batch_rows: int) -> float:
    started = time.perf_counter()
    priced = program.execute_arrow_stream(demands_reader(source, batch_rows), keep=["demand"])
    reader = pa.RecordBatchReader.from_stream(priced)
    with pq.ParquetWriter(target, reader.schema) as writer:
        for batch in reader:
            writer.write_batch(batch)
    return time.perf_counter() - started


def price_with_duckdb(duckdb, program, source: str, target: str, batch_rows: int) -> float:
    started = time.perf_counter()
    connection = duckdb.connect()
    connection.execute("SET preserve_insertion_order = false")  # no need to buffer for order
    priced = program.execute_arrow_stream(demands_reader(source, batch_rows), keep=["demand"])  # noqa: F841
    connection.execute(f"COPY (SELECT * FROM priced) TO '{target}' (FORMAT parquet)")
    connection.close()
    return time.perf_counter() - started


def sample_rows(path: str, chosen: pa.Array, batch_rows: int) -> pa.Table:
    """The rows of `path` whose demand number is among `chosen`, by demand."""
    parts = [batch.filter(pc.is_in(batch["demand"], value_set=chosen)) for batch in batches(path, batch_rows)]
    return pa.Table.from_batches(parts, schema=pq.read_schema(path)).sort_by("demand")


def check_sample(program, source: str, target: str, batch_rows: int, sample: int = 5_000,
                 seed: int = 11) -> tuple[int, int]:
    """Prices `sample` random demands with execute_arrow and compares the
    prices `target` holds for them, bit for bit and null for null; returns
    (sampled, equal). Both files are read a batch at a time."""
    rows = pq.ParquetFile(source).metadata.num_rows
    rng = np.random.default_rng(seed)
    chosen = pa.array(np.sort(rng.choice(rows, size=min(sample, rows), replace=False)))
    demands = sample_rows(source, chosen, batch_rows)
    written = sample_rows(target, chosen, batch_rows)
    if not demands["demand"].equals(written["demand"]):
        raise SystemExit(f"{target} does not hold one price for each demand of the sample")
    expected = pa.array(program.execute_arrow(demands))
    got = written["price"].combine_chunks()
    same = (expected.is_null().to_numpy(zero_copy_only=False) == got.is_null().to_numpy(zero_copy_only=False)) & (
        bits(expected) == bits(got))
    return len(chosen), int(same.sum())


def count_rows(path: str, batch_rows: int) -> tuple[int, int]:
    """Rows and priced rows of an output file."""
    total = priced = 0
    for batch in batches(path, batch_rows, ["price"]):
        total += len(batch)
        priced += len(batch) - batch["price"].null_count
    return total, priced


def report(name: str, rows: int, seconds: float, path: str, batch_rows: int) -> None:
    total, priced = count_rows(path, batch_rows)
    if total != rows:
        raise SystemExit(f"{name}: {total:,} rows written for {rows:,} demands")
    print(f"  {name:<8} {rows / seconds:>12,.0f} rows/s  ({seconds:.2f} s, {priced:,} priced, "
          f"{os.path.getsize(path) / 2**20:,.1f} MiB written; peak memory so far {mib(peak_memory())})")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=4_000_000, help="demands to generate (default 4,000,000)")
    parser.add_argument("--batch-rows", type=int, default=65_536, help="rows per batch (default 65,536)")
    parser.add_argument("--dir", help="where to write the files (default: a temporary directory)")
    args = parser.parse_args(argv)
    program = build_program()
    with tempfile.TemporaryDirectory() as temporary:
        directory = args.dir or temporary
        os.makedirs(directory, exist_ok=True)
        source = os.path.join(directory, "demands.parquet")
        started = time.perf_counter()
        in_memory = write_demands(source, args.rows, args.batch_rows)
        print(f"Wrote {args.rows:,} demands in {time.perf_counter() - started:.1f} s: "
              f"{os.path.getsize(source) / 2**20:,.1f} MiB of Parquet, {mib(in_memory)} as Arrow columns; "
              f"peak memory so far {mib(peak_memory())}")
        print(f"Priced as a stream, {args.batch_rows:,} rows a batch:")
        by_pyarrow = os.path.join(directory, "priced_pyarrow.parquet")
        report("pyarrow", args.rows, price_with_pyarrow(program, source, by_pyarrow, args.batch_rows), by_pyarrow,
               args.batch_rows)
        outputs = [by_pyarrow]
        try:
            import duckdb
        except ImportError:
            print("  duckdb   not installed: skipped")
        else:
            by_duckdb = os.path.join(directory, "priced_duckdb.parquet")
            report("DuckDB", args.rows, price_with_duckdb(duckdb, program, source, by_duckdb, args.batch_rows),
                   by_duckdb, args.batch_rows)
            outputs.append(by_duckdb)
        for path in outputs:
            sampled, equal = check_sample(program, source, path, args.batch_rows)
            print(f"Checked {os.path.basename(path)}: {equal:,} of {sampled:,} sampled prices equal execute_arrow's")
            if equal != sampled:
                return 1
        print(f"Peak memory: {mib(peak_memory())} for {args.rows:,} demands")
    return 0


if __name__ == "__main__":
    sys.exit(main())
