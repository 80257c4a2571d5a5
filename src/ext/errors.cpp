// Raising Python exceptions and mapping native failures to them.
#include "ext/errors.h"

#include <cstdarg>
#include <exception>
#include <stdexcept>

namespace varnel::ext {

void raise(PyObject* type, std::string_view message) {
    // Should the message itself not fit in memory, the MemoryError of that
    // failure is the exception raised.
    if (PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()))) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw PyErrorSet{};
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw PyErrorSet{};
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PyErrorSet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native error without an exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown native failure");
    }
}

}  // namespace varnel::ext
