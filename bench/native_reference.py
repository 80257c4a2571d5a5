"""Runs the hand-written C++ price list (bench/native_price_list.cpp) on the
benchmark's demands: compiles it with the module's rounding, writes the
demands to a file, times it on one core and checks its prices against
`execute_many`."""

from __future__ import annotations

import json
import os
import subprocess
import tempfile
from pathlib import Path

import price_table as pt

ROOT = Path(__file__).resolve().parent.parent


def _micros(moment) -> int:
    delta = moment - pt.datetime(1970, 1, 1)
    return (delta.days * 86_400 + delta.seconds) * 1_000_000 + delta.microseconds


def _build(workdir: Path) -> Path:
    binary = workdir / "native_price_list"
    subprocess.run(
        [os.environ.get("CXX", "g++"), "-O2", "-std=c++20", "-I", str(ROOT / "src"),
         str(ROOT / "bench" / "native_price_list.cpp"), str(ROOT / "src" / "core" / "rounding.cpp"), "-o", str(binary)],
        check=True,
    )
    return binary


def run(plain_inputs, module_prices, repeat: int) -> tuple[float, int]:
    """(ns per demand on one core, number of prices that differ from the module's)."""
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        binary = _build(workdir)
        source = workdir / "demands.txt"
        bounds = " ".join(str(_micros(x)) for (_n, start, end, _f) in pt.SEASONS for x in (start, end))
        with open(source, "w") as f:
            f.write(bounds + "\n")
            for product, date, quantity in plain_inputs:
                f.write(f"{_micros(date)} {quantity!r} {product['weight']!r} {product['list_price']!r} "
                        f"{product['category']} {product['brand']}\n")
        prices_file = workdir / "prices.txt"
        done = subprocess.run([str(binary), str(source), str(prices_file), str(repeat)],
                              capture_output=True, text=True, check=True)
        native = [None if line == "none" else float(line) for line in prices_file.read_text().split()]
    differ = sum(1 for a, b in zip(native, module_prices) if a != b) + abs(len(native) - len(module_prices))
    return json.loads(done.stdout)["ns_per_demand"], differ
