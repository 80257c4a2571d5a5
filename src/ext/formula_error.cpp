// The ValueError of a formula that does not parse, with its note.
#include "ext/formula_error.h"

#include "ext/ref.h"

#include <string>

namespace varnel::ext {
namespace {

Ref text(const std::string& s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// BaseException.add_note from 3.11; before it, the attribute that
// add_note fills, which tools written for older versions read.
void add_note(PyObject* error, Ref note) {
#if PY_VERSION_HEX >= 0x030B0000
    Ref method = Ref::steal(PyUnicode_InternFromString("add_note"));
    Ref done = Ref::steal(PyObject_CallMethodOneArg(error, method.get(), note.get()));
#else
    Ref notes = Ref::steal(PyList_New(0));
    if (PyList_Append(notes.get(), note.get()) < 0) throw PyErrorSet{};
    if (PyObject_SetAttrString(error, "__notes__", notes.get()) < 0) throw PyErrorSet{};
#endif
}

}  // namespace

void raise_formula_error(const Formula::Parsed& parsed) {
    Ref error = Ref::steal(PyObject_CallOneArg(PyExc_ValueError, text(parsed.error).get()));
    add_note(error.get(), text(parsed.note));
    PyErr_SetObject(PyExc_ValueError, error.get());
    throw PyErrorSet{};
}

}  // namespace varnel::ext
