"""A producer's failure, read through the Arrow C stream interface, raises by
the errno convention of that interface, with the producer's text; releasing
the producer's structures, whatever Python code they run, loses nothing."""

import datetime as dt
import errno

import pyarrow as pa
import pytest

from _lowlevel import Program
from c_stream import CStream

D = dt.datetime(2024, 1, 1)
TABLE = pa.table({"date": [D, D], "quantity": [1.0, 2.0], "start_date": [D, D]})


def constant_program():
    p = Program()
    p.add_constant_procedure(1, 2.5)
    return p


@pytest.mark.parametrize("code, error", [
    (errno.EINVAL, ValueError), (errno.ENOMEM, MemoryError), (errno.ENOSYS, NotImplementedError),
    (errno.EIO, OSError), (errno.ENOENT, FileNotFoundError), (1000, OSError)])
@pytest.mark.parametrize("fail_at", [0, 2], ids=["get_schema", "get_next"])
def test_a_producers_error_code_picks_the_exception(code, error, fail_at):
    producer = CStream(TABLE.schema, TABLE.to_batches(), fail_at=fail_at, code=code, text="the disk is gone")
    with pytest.raises(error) as raised:
        constant_program().execute_arrow(producer)
    assert type(raised.value) is error
    assert "Reading the Arrow stream failed: the disk is gone" in str(raised.value)
    if issubclass(error, OSError) and error is not MemoryError:
        assert raised.value.errno == code
    assert producer.released == 1


def test_a_producer_without_text_is_reported_by_its_code():
    producer = CStream(TABLE.schema, TABLE.to_batches(), fail_at=1, code=errno.EIO)
    with pytest.raises(OSError, match=r"Reading the Arrow stream failed: Input/output error") as raised:
        constant_program().execute_arrow(producer)
    assert raised.value.errno == errno.EIO and producer.released == 1


def test_a_refusal_survives_the_release_of_a_producer_written_in_python():
    # The release runs Python code while the refusal is being raised.
    bad = TABLE.append_column("x", pa.array([b"a", b"b"]))
    producer = CStream(bad.schema, bad.to_batches())
    with pytest.raises(TypeError, match=r"^Column 'x': unsupported Arrow type 'z'$"):
        constant_program().execute_arrow(producer)
    null_date = pa.table({"date": pa.array([None], pa.timestamp("us")), "quantity": [1.0], "start_date": [D]})
    producer = CStream(null_date.schema, null_date.to_batches())
    with pytest.raises(ValueError, match=r"^Column 'date', row 0: a demand needs a date, not null$"):
        constant_program().execute_arrow(producer)
    assert producer.released == 1
    producer = CStream(TABLE.schema, TABLE.to_batches())
    assert constant_program().execute_arrow(producer).to_list(None) == [2.5, 2.5]
    assert producer.released == 1

