"""Runs the hand-written C++ price list (bench/native_price_list.cpp) on a
table of demands: compiles it with the module's rounding and the module's
optimisation flags, writes the table's columns to a file (brand and category
as dictionary indices and their dictionaries, whether the table's columns
are plain strings or dictionary-encoded), times it on one core and compares
its prices with the module's bit for bit."""

from __future__ import annotations

import json
import os
import struct
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import price_table as pt

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "bench" / "native_price_list.cpp"


def _micros(moment) -> int:
    delta = moment - pt.datetime(1970, 1, 1)
    return (delta.days * 86_400 + delta.seconds) * 1_000_000 + delta.microseconds


def build(workdir: Path) -> Path:
    binary = Path(workdir) / "native_price_list"
    subprocess.run(
        [os.environ.get("CXX", "g++"), "-O3", "-DNDEBUG", "-std=c++20", "-I", str(ROOT / "src"), str(SOURCE),
         str(ROOT / "src" / "core" / "values" / "rounding.cpp"), "-o", str(binary)],
        check=True,
    )
    return binary


def _dictionary(column) -> tuple[list[str], np.ndarray]:
    """A string column (plain or dictionary-encoded) as its dictionary and
    int32 indices, -1 where null."""
    encoded = column.cast(pa.string()).combine_chunks().dictionary_encode()
    indices = encoded.indices.cast(pa.int32()).fill_null(-1).to_numpy(zero_copy_only=False)
    return encoded.dictionary.to_pylist(), indices


def _numbers(column, null: float) -> np.ndarray:
    return column.cast(pa.float64()).fill_null(null).to_numpy().astype("<f8")


def write_input(path: Path, table: pa.Table) -> None:
    """The input file of native_price_list.cpp (its header describes it)."""
    if table["date"].null_count or table["quantity"].null_count:
        raise ValueError("the reference takes no null date or quantity")
    dates = table["date"].cast(pa.timestamp("us")).cast(pa.int64()).to_numpy().astype("<i8")
    parts = [struct.pack("<q", table.num_rows)]
    parts.append(struct.pack("<6q", *(_micros(x) for (_n, start, end, _f) in pt.SEASONS for x in (start, end))))
    columns = []
    for name in ("category", "brand"):
        words, indices = _dictionary(table[name])
        parts.append(struct.pack("<q", len(words)))
        for word in words:
            data = word.encode()
            parts.append(struct.pack("<q", len(data)) + data)
        columns.append(indices.astype("<i4"))
    list_price = table["list_price"]
    parts += [
        dates.tobytes(),
        _numbers(table["quantity"], 0.0).tobytes(),
        _numbers(table["weight"], np.nan).tobytes(),  # a missing weight is in no band, as NaN is not
        _numbers(list_price, 0.0).tobytes(),
        pc.is_valid(list_price).to_numpy(zero_copy_only=False).astype(np.uint8).tobytes(),
        columns[0].tobytes(),
        columns[1].tobytes(),
    ]
    Path(path).write_bytes(b"".join(parts))


def price(binary: Path, table: pa.Table, repeat: int = 1) -> tuple[list, float]:
    """(the prices, None where there is none; the median ns per demand of `repeat` runs)."""
    with tempfile.TemporaryDirectory() as tmp:
        source, prices_file = Path(tmp) / "demands.bin", Path(tmp) / "prices.bin"
        write_input(source, table)
        done = subprocess.run([str(binary), str(source), str(prices_file), str(repeat)],
                              capture_output=True, text=True, check=True)
        data = prices_file.read_bytes()
    n = table.num_rows
    prices = np.frombuffer(data, dtype="<f8", count=n).tolist()
    priced = np.frombuffer(data, dtype=np.uint8, offset=8 * n, count=n).tolist()
    return [p if ok else None for p, ok in zip(prices, priced)], json.loads(done.stdout)["ns_per_demand"]


def run(table: pa.Table, module_prices, repeat: int) -> tuple[float, int]:
    """(ns per demand on one core, number of prices that differ from the module's bit for bit)."""
    with tempfile.TemporaryDirectory() as tmp:
        binary = build(Path(tmp))
        prices, ns = price(binary, table, repeat)
    if len(prices) != len(module_prices):
        return ns, max(len(prices), len(module_prices))
    return ns, sum(1 for a, b in zip(prices, module_prices) if not same(a, b))


def same(a, b) -> bool:
    """Two prices agree: both None, or the same double bit for bit."""
    if a is None or b is None:
        return a is b
    return struct.pack("<d", a) == struct.pack("<d", b)
