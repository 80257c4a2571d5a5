// Taking Arrow structures out of PyCapsules and pulling batches from a stream.
#include "ext/arrow_import.h"

#include "ext/convert.h"
#include "ext/errors.h"

#include "core/arrow/one_batch_stream.h"

#include <cerrno>
#include <cstring>

namespace varnel::ext {
namespace {

// The structure a capsule holds, still owned by the capsule.
template <class T>
T& capsule_struct(PyObject* capsule, const char* name) {
    if (!PyCapsule_CheckExact(capsule) || !PyCapsule_IsValid(capsule, name)) {
        raise_format(PyExc_TypeError, "expected a PyCapsule named '%s', got '%s'", name, Py_TYPE(capsule)->tp_name);
    }
    auto* s = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
    if (s == nullptr) throw PyErrorSet{};
    if (s->release == nullptr) raise_format(PyExc_ValueError, "the Arrow capsule '%s' was already consumed", name);
    return *s;
}

// data.<name>(), or null (no exception) when `data` has no such method.
Ref call_protocol(PyObject* data, const char* name) {
    Ref method = get_attribute(data, name);
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
        PyErr_Clear();
        return method;
    }
    return Ref::steal(PyObject_CallNoArgs(method.get()));
}

// The exception of a failed stream call, by the error code's meaning as the
// C stream interface uses errno values: the producer's text, or the code's
// own when it gives none.
[[noreturn]] void raise_stream_error(ArrowArrayStream& stream, int code) {
    if (PyErr_Occurred()) throw PyErrorSet{};
    const char* text = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
    if (text == nullptr) text = std::strerror(code);
    // The producer's text may hold anything; decode it leniently.
    Ref detail = Ref::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "backslashreplace"));
    Ref message = Ref::steal(PyUnicode_FromFormat("Reading the Arrow stream failed: %U", detail.get()));
    PyObject* type = code == EINVAL   ? PyExc_ValueError
                     : code == ENOMEM ? PyExc_MemoryError
                     : code == ENOSYS ? PyExc_NotImplementedError
                                      : nullptr;
    if (type != nullptr) {
        PyErr_SetObject(type, message.get());
        throw PyErrorSet{};
    }
    // OSError(errno, text) gives the error its errno (and, for some codes, its subclass).
    Ref error = Ref::steal(PyObject_CallFunction(PyExc_OSError, "iO", code, message.get()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    throw PyErrorSet{};
}

}  // namespace

ArrowSource ArrowSource::open(PyObject* data) {
    ArrowSource source;
    if (Ref capsule = call_protocol(data, "__arrow_c_stream__")) {
        source.stream_.take(capsule_struct<ArrowArrayStream>(capsule.get(), "arrow_array_stream"));
        if (source.stream_.get().get_schema == nullptr || source.stream_.get().get_next == nullptr) {
            raise(PyExc_ValueError, "malformed Arrow stream: no get_schema or get_next");
        }
        return source;
    }
    Ref pair = call_protocol(data, "__arrow_c_array__");
    if (!pair) {
        raise_format(PyExc_TypeError,
                     "expected an Arrow table, record batch or data frame (an object with __arrow_c_stream__ or "
                     "__arrow_c_array__), got '%s'",
                     Py_TYPE(data)->tp_name);
    }
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
        raise(PyExc_TypeError, "__arrow_c_array__ must return a tuple of two capsules: the schema and the array");
    }
    OwnedSchema schema;
    schema.take(capsule_struct<ArrowSchema>(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema"));
    OwnedArray array;
    array.take(capsule_struct<ArrowArray>(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array"));
    ArrowArrayStream stream{};
    one_batch_stream(schema.get(), array.get(), stream);
    source.stream_.take(stream);
    return source;
}

OwnedSchema ArrowSource::schema() {
    OwnedSchema schema;
    ArrowSchema out{};
    const int code = stream_.get().get_schema(&stream_.get(), &out);
    schema.take(out);  // owned even on failure, should the producer have filled it
    if (code != 0) raise_stream_error(stream_.get(), code);
    if (schema.empty()) raise(PyExc_ValueError, "malformed Arrow stream: get_schema gave a released schema");
    return schema;
}

OwnedArray ArrowSource::next() {
    OwnedArray batch;
    ArrowArray out{};
    const int code = stream_.get().get_next(&stream_.get(), &out);
    batch.take(out);
    if (code != 0) raise_stream_error(stream_.get(), code);
    return batch;
}

}  // namespace varnel::ext
