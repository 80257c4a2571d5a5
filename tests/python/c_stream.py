"""An Arrow C stream producer written in Python with ctypes, whose callbacks
(release included) run Python code, and which fails where a test asks with
the error code and text it is given."""

import ctypes

import pyarrow as pa


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


class ArrowArrayStream(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))), ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))), ("private_data", ctypes.c_void_p),
]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64), ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))), ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))), ("private_data", ctypes.c_void_p),
]
GET_SCHEMA = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema))
GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))
GET_LAST_ERROR = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.POINTER(ArrowArrayStream))
RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))
ArrowArrayStream._fields_ = [
    ("get_schema", GET_SCHEMA), ("get_next", GET_NEXT), ("get_last_error", GET_LAST_ERROR),
    ("release", RELEASE), ("private_data", ctypes.c_void_p),
]

STREAM_CAPSULE_NAME = b"arrow_array_stream"
_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


EXPORTED = []


class CStream:
    """Hands out `batches` of `schema`; the call numbered `fail_at` (0 for
    get_schema, k for the k-th get_next) fails with `code` and `text`."""

    def __init__(self, schema, batches, fail_at=None, code=0, text=None):
        self.schema, self.batches = schema, list(batches)
        self.fail_at, self.code = fail_at, code
        self.text = None if text is None else ctypes.create_string_buffer(text.encode())
        self.calls = 0
        self.released = 0
        self.pulled = 0
        self.stream = ArrowArrayStream(GET_SCHEMA(self._get_schema), GET_NEXT(self._get_next),
                                       GET_LAST_ERROR(self._get_last_error), RELEASE(self._release), None)

    def _fails(self):
        failing = self.calls == self.fail_at
        self.calls += 1
        return failing

    def _get_schema(self, stream, out):
        if self._fails():
            return self.code
        self.schema._export_to_c(ctypes.addressof(out.contents))
        return 0

    def _get_next(self, stream, out):
        if self._fails():
            return self.code
        if self.pulled < len(self.batches):
            self.batches[self.pulled]._export_to_c(ctypes.addressof(out.contents))
            self.pulled += 1
        else:
            out.contents.release = ctypes.cast(None, type(out.contents.release))
        return 0

    def _get_last_error(self, stream):
        return None if self.text is None else ctypes.addressof(self.text)

    def _release(self, stream):
        # Python code: a call of it that started with an exception set
        # would fail, and ctypes would report and clear that failure.
        self.released += 1
        stream.contents.release = ctypes.cast(None, RELEASE)

    def __arrow_c_stream__(self, requested_schema=None):
        # The consumer holds the structure, not this object, whose callbacks
        # must outlive every call it makes: exported producers are kept.
        EXPORTED.append(self)
        return _capsule_new(ctypes.addressof(self.stream), STREAM_CAPSULE_NAME, None)


def batches_of(table, rows):
    return pa.Table.from_batches(table.to_batches(max_chunksize=rows)).to_batches()
