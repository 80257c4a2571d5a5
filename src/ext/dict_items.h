// Iterating a dict whose values may run Python code when converted: each
// key and value is held by a strong reference while the callback runs, and a
// change of the dict's size during the walk raises RuntimeError as the
// interpreter's own iteration does.
#pragma once

#include "ext/errors.h"
#include "ext/ref.h"

namespace varnel::ext {

template <class F>
void for_each_dict_item(PyObject* dict, F&& f) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t pos = 0;
    PyObject *raw_key, *raw_value;
    while (PyDict_Next(dict, &pos, &raw_key, &raw_value)) {
        Ref key = Ref::borrow(raw_key), value = Ref::borrow(raw_value);
        f(key.get(), value.get());
        if (PyDict_GET_SIZE(dict) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
}

}  // namespace varnel::ext
