"""Program.execute_arrow_stream: a table priced batch by batch as its
consumer pulls, each output batch the kept input columns (without a copy),
the prices and the reasons of one input batch, exactly as execute_arrow
gives them; refusals at the call or, for a batch, through the stream."""

import ctypes
import datetime as dt
import errno
import gc
import math
import os
import threading
import weakref

import polars as pl
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _lowlevel import Program
from c_stream import ArrowArray, ArrowArrayStream, CStream
from conftest import run_python
from test_arrow import ERRORS, MARK, arrow_table, base_table, bits, pricing_program, priced_by_colour, tables


D = dt.datetime(2024, 1, 1)


def comparable(values):
    """NaN made equal to itself."""
    return [("NaN",) if isinstance(v, float) and math.isnan(v) else v for v in values]


def read(stream):
    return pa.RecordBatchReader.from_stream(stream)


def colour_table(rows=6):
    colours = ["red", None, "blue", "a colour with a long name", "red", ""]
    return pa.table({"date": [D] * rows, "quantity": [float(i) for i in range(rows)], "start_date": [D] * rows,
                     "colour": [colours[i % len(colours)] for i in range(rows)],
                     "n": pa.array([i if i % 3 else None for i in range(rows)], pa.int32())})


@settings(max_examples=100)
@given(tables(), st.data())
def test_each_batch_is_priced_as_execute_arrow_prices_it(table, data):
    kinds, columns, bounds = table
    program = pricing_program(kinds, columns, lambda n: data.draw(st.integers(0, n - 1)) == 0)
    arrow = arrow_table(kinds, columns, bounds)
    keep = data.draw(st.permutations(list(columns)))[:data.draw(st.integers(0, len(columns)))]
    prices, reasons = program.execute_arrow(arrow, reasons=True)
    out = read(program.execute_arrow_stream(arrow, keep=keep, reasons=True)).read_all()
    assert out.column_names == [*keep, "price", "reason"]
    assert [len(b) for b in out.to_batches()] == [len(b) for b in arrow.to_batches()]
    assert bits([MARK if v is None else v for v in out.column("price").to_pylist()]) == bits(prices.to_list(MARK))
    assert out.column("reason").to_pylist() == reasons.to_list()
    for name in keep:
        assert comparable(out.column(name).to_pylist()) == comparable(arrow.column(name).to_pylist()), name
        assert out.schema.field(name) == arrow.schema.field(name)
    plain = read(program.execute_arrow_stream(arrow)).read_all()
    assert plain.column_names == ["price"]
    # By bits: a NaN price equals itself.
    assert bits([MARK if v is None else v for v in plain.column("price").to_pylist()]) == bits(prices.to_list(MARK))


def test_kept_columns_are_the_producers_buffers():
    table = colour_table()
    batch = table.to_batches()[0].slice(2, 3)
    out = read(priced_by_colour().execute_arrow_stream(batch, keep=["n", "colour", "date"])).read_next_batch()
    for name in ("n", "colour", "date"):
        assert [b.address for b in out.column(name).buffers() if b] == \
               [b.address for b in batch.column(name).buffers() if b]
        assert out.column(name).offset == 2 and out.column(name).to_pylist() == batch.column(name).to_pylist()
    assert out.column("price").to_pylist() == [None, 20.0, 10.0]


def test_an_output_batch_keeps_its_input_batch_alive():
    pool = pa.default_memory_pool()
    before = pool.bytes_allocated()
    table = pa.table({"date": pa.array([D] * 100_000), "quantity": pa.array(range(100_000), pa.float64()),
                      "start_date": pa.array([D] * 100_000), "payload": pa.array(["x" * 50] * 100_000)})
    held = pool.bytes_allocated() - before
    batch = read(priced_by_colour().execute_arrow_stream(table, keep=["payload"])).read_next_batch()
    del table
    gc.collect()
    assert pool.bytes_allocated() - before >= held  # the input lives on in the kept column
    assert batch.column("payload")[99_999].as_py() == "x" * 50
    del batch
    gc.collect()
    assert pool.bytes_allocated() - before < held / 10


def test_a_batch_is_pulled_only_when_the_consumer_pulls():
    pulled = []

    def batches():
        for k, batch in enumerate(colour_table(6).to_batches(max_chunksize=2)):
            pulled.append(k)
            yield batch
    source = pa.RecordBatchReader.from_batches(colour_table().schema, batches())
    stream = priced_by_colour().execute_arrow_stream(source)
    assert pulled == []
    reader = read(stream)
    for k in range(3):
        assert len(reader.read_next_batch()) == 2
        assert pulled == list(range(k + 1))
    with pytest.raises(StopIteration):
        reader.read_next_batch()


@pytest.mark.parametrize("data, names, error, message", ERRORS)
def test_refusals_are_those_of_execute_arrow_at_the_call_or_through_the_stream(data, names, error, message):
    try:
        stream = priced_by_colour().execute_arrow_stream(data, **names)
    except Exception as raised:
        assert type(raised) is error and str(raised) == message
        return
    # What only a batch shows reaches the consumer through the stream.
    with pytest.raises(ValueError) as raised:
        read(stream).read_all()
    assert str(raised.value) == message
    assert error is not TypeError


def test_keep_and_the_other_arguments():
    p = priced_by_colour()
    table = colour_table()
    assert Program.execute_arrow_stream.__text_signature__ == (
        "($self, data, /, *, date='date', quantity='quantity', start_date='start_date', reasons=False, keep=())")
    assert read(p.execute_arrow_stream(table, keep=("colour",))).schema.names == ["colour", "price"]
    refused = [
        ({"keep": "colour"}, TypeError, "argument 'keep': 'str' object cannot be converted to 'Sequence'"),
        ({"keep": ["colour", 1]}, TypeError, "argument 'keep': 'int' object cannot be converted to 'str'"),
        ({"keep": 5}, TypeError, "argument 'keep': 'int' object cannot be converted to 'Sequence'"),
        ({"keep": ["size"]}, ValueError, "The table has no column 'size' to keep"),
        ({"keep": ["n", "colour", "n"]}, ValueError, "Column 'n' is named more than once in keep"),
        ({"reasons": 1}, TypeError, "argument 'reasons': 'int' object cannot be converted to 'bool'"),
        ({"date": None}, TypeError, "argument 'date': 'NoneType' object cannot be converted to 'str'"),
    ]
    for kwargs, error, message in refused:
        with pytest.raises(error) as raised:
            p.execute_arrow_stream(table, **kwargs)
        assert str(raised.value) == message
    clash = table.append_column("price", pa.array([1.0] * 6)).append_column("reason", pa.array(["r"] * 6))
    with pytest.raises(ValueError, match="^Column 'price' cannot be kept: the priced stream adds a column of that name$"):
        p.execute_arrow_stream(clash, keep=["price"])
    with pytest.raises(ValueError, match="^Column 'reason' cannot be kept: "):
        p.execute_arrow_stream(clash, keep=["reason"], reasons=True)
    assert read(p.execute_arrow_stream(clash, keep=["reason"])).schema.names == ["reason", "price"]
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        p.execute_arrow_stream(table, ["colour"])


def test_the_stream_is_read_once_and_describes_its_batches():
    stream = priced_by_colour().execute_arrow_stream(colour_table(), keep=["colour"], reasons=True)
    expected = pa.schema([("colour", pa.string()), ("price", pa.float64()),
                          ("reason", pa.dictionary(pa.int32(), pa.string()))])
    assert pa.schema(stream) == expected
    assert read(stream).read_all().schema == expected
    with pytest.raises(ValueError, match="^the priced stream was consumed already: it can be read once$"):
        stream.__arrow_c_stream__()
    assert pa.schema(stream) == expected
    assert type(stream).__name__ == "PriceStream" and type(stream).__module__ == "varnel"
    with pytest.raises(TypeError):
        type(stream)()


def test_consumers():
    duckdb = pytest.importorskip("duckdb")
    p = priced_by_colour()
    table = colour_table()
    expected = p.execute_arrow(table).to_list(None)
    frame = pl.DataFrame(p.execute_arrow_stream(table, keep=["colour"]))
    assert frame.columns == ["colour", "price"] and frame["price"].to_list() == expected
    priced = p.execute_arrow_stream(pl.from_arrow(table), keep=["quantity"], reasons=True)
    rows = duckdb.sql("SELECT quantity, price, reason FROM priced ORDER BY quantity").fetchall()
    assert [r[1] for r in rows] == expected and rows[1][2] == "No branch matched"
    # A batch's refusal reaches each consumer as its own error, with the text.
    failing = pa.Table.from_batches(base_table(date=pa.array([D, D, None])).to_batches(max_chunksize=2))
    message = "Column 'date', row 2: a demand needs a date, not null"
    with pytest.raises(pl.exceptions.ComputeError, match=message):
        pl.DataFrame(p.execute_arrow_stream(failing))
    refusing = p.execute_arrow_stream(failing)  # noqa: F841
    with pytest.raises(duckdb.Error, match=message):
        duckdb.sql("SELECT * FROM refusing").fetchall()
    # A priced stream is a table like any other, for execute_arrow too.
    assert p.execute_arrow(p.execute_arrow_stream(table, keep=["date", "quantity", "start_date", "colour"])) \
        .to_list(None) == expected


@pytest.mark.parametrize("code, consumer_error", [(errno.EIO, OSError), (errno.EINVAL, pa.ArrowInvalid),
                                                  (errno.ENOSYS, NotImplementedError), (errno.ENOMEM, MemoryError)])
def test_a_producers_error_in_the_middle_reaches_the_consumer(code, consumer_error):
    table = colour_table()
    producer = CStream(table.schema, table.to_batches(max_chunksize=2), fail_at=2, code=code, text="the disk is gone")
    reader = read(priced_by_colour().execute_arrow_stream(producer))
    assert reader.read_next_batch().column("price").to_pylist() == [10.0, None]
    for _ in range(2):  # the stream stays failed
        with pytest.raises(consumer_error, match="^Reading the Arrow stream failed: the disk is gone$"):
            reader.read_next_batch()
    del reader
    gc.collect()
    assert producer.released == 1


def test_a_failure_at_the_schema_raises_at_the_call():
    producer = CStream(colour_table().schema, [], fail_at=0, code=errno.ENOENT, text="no such table")
    with pytest.raises(FileNotFoundError, match="^.*Reading the Arrow stream failed: no such table$"):
        priced_by_colour().execute_arrow_stream(producer)
    assert producer.released == 1


def test_the_stream_prices_with_the_program_as_it_was():
    p = priced_by_colour()
    stream = p.execute_arrow_stream(colour_table())
    p.add_constant_procedure(5, 99.0)  # a new entry point; the program is not borrowed by the stream
    assert read(stream).read_all().column("price").to_pylist() == [10.0, None, None, 20.0, 10.0, None]
    assert read(p.execute_arrow_stream(colour_table())).read_all().column("price").to_pylist() == [99.0] * 6

    def batches():
        yield colour_table().to_batches()[0]
        p.add_constant_procedure(6, 7.0)  # while the stream is being read: allowed
        yield colour_table().to_batches()[0]
    stream = p.execute_arrow_stream(pa.RecordBatchReader.from_batches(colour_table().schema, batches()))
    assert read(stream).read_all().column("price").to_pylist() == [99.0] * 12

    class Changing:
        def __arrow_c_stream__(self, requested_schema=None):
            p.add_constant_procedure(7, 1.0)  # during the call: the program is in use
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.execute_arrow_stream(Changing())


def pull_with_ctypes(stream, holding_the_lock):
    """Pulls every batch through the C callbacks, as a native consumer
    would: with the interpreter lock held (PYFUNCTYPE) or released
    (CFUNCTYPE). Returns the batches' lengths."""
    capsule = stream.__arrow_c_stream__()
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    c_stream = ArrowArrayStream.from_address(get_pointer(capsule, b"arrow_array_stream"))
    prototype = ctypes.PYFUNCTYPE if holding_the_lock else ctypes.CFUNCTYPE
    get_next = prototype(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))(
        ctypes.cast(c_stream.get_next, ctypes.c_void_p).value)
    release = prototype(None, ctypes.POINTER(ArrowArray))
    lengths = []
    while True:
        batch = ArrowArray()
        assert get_next(ctypes.byref(c_stream), ctypes.byref(batch)) == 0
        if not batch.release:
            break
        lengths.append(batch.length)
        release(ctypes.cast(batch.release, ctypes.c_void_p).value)(ctypes.byref(batch))
    return lengths


@pytest.mark.parametrize("holding_the_lock", [True, False])
def test_a_consumer_pulls_with_or_without_the_lock_from_a_producer_that_takes_it(holding_the_lock):
    # The producer's callbacks run Python code, so they take the lock
    # themselves; the stream's own callbacks never need it.
    table = colour_table(10)
    producer = CStream(table.schema, table.to_batches(max_chunksize=3))
    assert pull_with_ctypes(priced_by_colour().execute_arrow_stream(producer), holding_the_lock) == [3, 3, 3, 1]
    generated = pa.RecordBatchReader.from_batches(table.schema, iter(table.to_batches(max_chunksize=4)))
    assert pull_with_ctypes(priced_by_colour().execute_arrow_stream(generated), holding_the_lock) == [4, 4, 2]


def test_consumers_in_other_threads():
    p = priced_by_colour()
    table = pa.concat_tables([colour_table(600)] * 50)
    expected = p.execute_arrow(table).to_list(None)
    streams = [p.execute_arrow_stream(pa.Table.from_batches(table.to_batches(max_chunksize=1000)))
               for _ in range(4)]
    results = [None] * len(streams)

    def consume(k):
        results[k] = read(streams[k]).read_all().column("price").to_pylist()
    threads = [threading.Thread(target=consume, args=(k,)) for k in range(len(streams))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * len(streams)


def test_every_input_is_released_on_every_path():
    collected = []

    class Sentinel:
        pass

    def source():
        sentinel = Sentinel()
        weakref.finalize(sentinel, collected.append, 1)

        def batches(sentinel=sentinel):
            yield from colour_table().to_batches(max_chunksize=2)
        return pa.RecordBatchReader.from_batches(colour_table().schema, batches())

    p = priced_by_colour()
    p.execute_arrow_stream(source())  # dropped unconsumed
    stream = p.execute_arrow_stream(source())
    stream.__arrow_c_stream__()  # handed out, never pulled
    del stream
    reader = read(p.execute_arrow_stream(source(), keep=["colour"]))
    kept = reader.read_next_batch()  # stopped early, an output batch kept
    del reader
    read(p.execute_arrow_stream(source())).read_all()
    with pytest.raises(ValueError):
        p.execute_arrow_stream(source(), keep=["nothing"])
    gc.collect()
    assert collected == [1] * 5
    # The output batch holds its input batch, not the source.
    assert kept.column("colour").to_pylist() == ["red", None]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator keeps freed blocks")
def test_memory_stays_flat_as_the_stream_grows():
    # Peak memory of reading a priced stream batch by batch, beyond the
    # input batches: a batch's prices at a time, whatever the stream's length.
    code = """
import datetime as dt, resource, pyarrow as pa, _lowlevel as ll
date = pa.array([dt.datetime(2024, 1, 1)] * 50_000, pa.timestamp("us"))
batch = pa.record_batch({"date": date, "quantity": pa.array(range(50_000), pa.float64()), "start_date": date,
                         "colour": pa.array(["red", "blue"] * 25_000)})
def batches(n):
    for _ in range(n):
        yield batch
p = ll.Program()
p.add_constant_procedure(1, 2.5)
def peak(n):
    for b in pa.RecordBatchReader.from_stream(p.execute_arrow_stream(
            pa.RecordBatchReader.from_batches(batch.schema, batches(n)), keep=["colour"], reasons=True)):
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
peak(10)
small = peak(10)
print((peak(400) - small) * 1024)
"""
    grown = float(run_python(code))
    assert grown < 8 << 20, grown  # 20 million rows, 160 MB of prices had they been kept
