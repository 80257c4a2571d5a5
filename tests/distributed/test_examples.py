"""The distributed examples, run small on their real engines: a two-worker
Dask LocalCluster and Spark in local[2] mode. Each writes a Parquet data set
of demands, prices it on the workers and checks a sample against pricing in
one process; the test reads what the run wrote as well."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pyarrow.dataset as ds
import pytest

import _lowlevel

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
ROWS = 12_345  # not a multiple of the partition count: the last file is shorter
PARTITIONS = 5


def run_example(name, workdir):
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(_lowlevel.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    proc = subprocess.run(
        [sys.executable, str(EXAMPLES / name), "--rows", str(ROWS), "--partitions", str(PARTITIONS),
         "--workdir", str(workdir)],
        env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def prices_written(workdir):
    table = ds.dataset(workdir / "prices", format="parquet").to_table().sort_by("demand")
    return table["demand"].to_numpy(), table["price"]


@pytest.mark.parametrize("example, engine, sent", [
    ("price_on_dask.py", "Dask", "price list sent once to each of 2 workers"),
    ("price_on_spark.py", "Spark", "price list broadcast to the workers"),
])
def test_prices_every_demand_as_one_process_does(example, engine, sent, tmp_path):
    out = run_example(example, tmp_path)

    assert sent in out
    assert f"{engine}: priced {ROWS:,} demands from {PARTITIONS} Parquet files on 2 workers" in out
    assert "check: 10,000 of 10,000 sampled prices equal single-process pricing: equal" in out
    assert len(list((tmp_path / "demands").glob("*.parquet"))) == PARTITIONS
    demands, prices = prices_written(tmp_path)
    np.testing.assert_array_equal(demands, np.arange(ROWS))
    # The price list covers every brand, weight and quantity of the data.
    assert prices.null_count == 0


@pytest.mark.parametrize("corrupt", [
    lambda price: price + 0.01,
    lambda price: None,         # a price lost
    lambda price: -0.0 if price == 0 else float("nan"),
])
def test_a_wrong_price_is_counted(corrupt, tmp_path):
    sys.path.insert(0, str(EXAMPLES))
    try:
        import demand_dataset
        from price_table import build_program
    finally:
        sys.path.remove(str(EXAMPLES))
    import pyarrow as pa
    import pyarrow.parquet as pq

    demands = demand_dataset.write_demands(str(tmp_path / "demands"), 1_000, 2)
    program = build_program()
    prices = program.execute_arrow(demands).to_list(None)
    prices[500] = corrupt(prices[500])
    (tmp_path / "prices").mkdir()
    pq.write_table(pa.table({"demand": demands["demand"], "price": pa.array(prices, pa.float64())}),
                   tmp_path / "prices" / "p.parquet")

    sampled, equal = demand_dataset.check_sample(program, demands, str(tmp_path / "prices"), sample=1_000)
    assert (sampled, equal) == (1_000, 999)
