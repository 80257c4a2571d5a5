// Arrow data handed over through the PyCapsule interface (__arrow_c_stream__
// or __arrow_c_array__). The C structures are moved out of their capsules,
// which then release nothing, into the owners below, which release each
// exactly once, on every path. Releases run with the interpreter lock held:
// a producer's release may drop Python objects.
#pragma once

#include "ext/ref.h"

#include "core/arrow/arrow_abi.h"

namespace varnel::ext {

// The exception being raised, set aside while a producer's callback runs
// and put back after it: a callback written in Python must not start with an
// exception set (the call would fail, and its failure be reported and
// cleared, taking ours with it), and whatever it leaves set is dropped.
class SetAsideException {
public:
#if PY_VERSION_HEX >= 0x030C0000
    SetAsideException() noexcept : error_(PyErr_GetRaisedException()) {}
    ~SetAsideException() { PyErr_SetRaisedException(error_); }
#else
    SetAsideException() noexcept { PyErr_Fetch(&type_, &error_, &traceback_); }
    ~SetAsideException() { PyErr_Restore(type_, error_, traceback_); }
#endif
    SetAsideException(const SetAsideException&) = delete;
    SetAsideException& operator=(const SetAsideException&) = delete;

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
    PyObject* error_ = nullptr;
};

template <class T>
class ArrowOwned {
public:
    ArrowOwned() noexcept = default;
    ArrowOwned(const ArrowOwned&) = delete;
    ArrowOwned& operator=(const ArrowOwned&) = delete;
    ArrowOwned(ArrowOwned&& other) noexcept : s_(other.s_) { other.s_.release = nullptr; }
    ArrowOwned& operator=(ArrowOwned&& other) noexcept {
        if (this != &other) {
            reset();
            s_ = other.s_;
            other.s_.release = nullptr;
        }
        return *this;
    }
    ~ArrowOwned() { reset(); }

    // Moves the structure out of `source`, marking it released there.
    void take(T& source) noexcept {
        reset();
        s_ = source;
        source.release = nullptr;
    }
    void reset() noexcept {
        if (s_.release != nullptr) {
            SetAsideException pending;
            s_.release(&s_);
        }
        s_.release = nullptr;
    }
    [[nodiscard]] bool empty() const noexcept { return s_.release == nullptr; }
    [[nodiscard]] T& get() noexcept { return s_; }
    [[nodiscard]] const T& get() const noexcept { return s_; }

private:
    T s_{};
};

using OwnedSchema = ArrowOwned<ArrowSchema>;
using OwnedArray = ArrowOwned<ArrowArray>;
using OwnedStream = ArrowOwned<ArrowArrayStream>;

// A table as a sequence of record batches: an object's stream, or a stream
// of its one record batch.
class ArrowSource {
public:
    // Asks `data` for its stream (preferred) or its array. TypeError for an
    // object that offers neither, or capsules that are not Arrow's.
    [[nodiscard]] static ArrowSource open(PyObject* data);

    // The schema of every batch. Raises the producer's error.
    [[nodiscard]] OwnedSchema schema();
    // The next batch, or an empty owner at the end. Raises the producer's error.
    [[nodiscard]] OwnedArray next();
    // The stream itself, for a consumer that reads it in its own way.
    [[nodiscard]] OwnedStream& stream() noexcept { return stream_; }

private:
    OwnedStream stream_;
};

}  // namespace varnel::ext
