"""examples/price_parquet.py run small: the data set written, priced as a
stream by pyarrow and by DuckDB, and its sample checks passed."""

import pathlib
import re

import pytest

from conftest import run_python

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "price_parquet.py"


def test_the_example_prices_a_parquet_data_set_as_a_stream(tmp_path):
    pytest.importorskip("duckdb")
    out = run_python(f"import runpy, sys; sys.argv = ['price_parquet.py', '--rows', '30000', '--batch-rows', '4096', "
                     f"'--dir', {str(tmp_path)!r}]; runpy.run_path({str(EXAMPLE)!r}, run_name='__main__')")
    assert "Wrote 30,000 demands" in out
    for runner in ("pyarrow", "DuckDB"):
        assert re.search(rf"^  {runner} +[\d,]+ rows/s .*30,000 priced", out, re.M), out
    for name in ("priced_pyarrow.parquet", "priced_duckdb.parquet"):
        assert f"Checked {name}: 5,000 of 5,000 sampled prices equal execute_arrow's" in out
        assert (tmp_path / name).exists()
