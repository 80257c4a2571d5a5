// Python objects that own one native value, the heap types that hold them,
// and the adapters that turn binding functions into the interpreter's entry
// points (each through `guarded`, so no C++ exception escapes).
//
// Every class of the module is a final heap type made with PyType_FromSpec:
// not subclassable (no Py_TPFLAGS_BASETYPE), no instance dict, no weak
// references, immutable type attributes. Each is created by `lazy_type` on
// its first use, which module initialisation makes for every class (those
// without a module-level name too), and kept for the life of the process.
#pragma once

#include "ext/args.h"
#include "ext/errors.h"
#include "ext/ref.h"

#include <new>
#include <type_traits>
#include <utility>

namespace varnel::ext {

template <class T>
struct Native {
    PyObject ob_base;
    T value;
};

template <class T>
[[nodiscard]] T& native(PyObject* o) noexcept {
    return reinterpret_cast<Native<T>*>(o)->value;
}

// A new instance of `type` holding `value`.
template <class T>
[[nodiscard]] Ref new_native(PyTypeObject* type, T value) {
    static_assert(std::is_nothrow_move_constructible_v<T>);
    Ref object = Ref::steal(type->tp_alloc(type, 0));
    new (&native<T>(object.get())) T(std::move(value));
    return object;
}

template <class T>
void native_dealloc(PyObject* o) noexcept {
    PyTypeObject* type = Py_TYPE(o);
    native<T>(o).~T();
    type->tp_free(o);
    Py_DECREF(type);  // heap type instances own a reference to their type
}

// Flags of every class: final, immutable, no GC (instances hold no Python objects).
inline constexpr unsigned int kClassFlags = Py_TPFLAGS_DEFAULT
#ifdef Py_TPFLAGS_IMMUTABLETYPE
                                            | Py_TPFLAGS_IMMUTABLETYPE
#endif
    ;

// PyType_FromSpec; the result is kept for the life of the process.
[[nodiscard]] PyTypeObject* create_type(PyType_Spec& type_spec);

// The type `Def` describes, created on its first use (a failed creation is
// tried again on the next use).
template <PyType_Spec& Def>
[[nodiscard]] PyTypeObject* lazy_type() {
    static PyTypeObject* const type = create_type(Def);
    return type;
}

// Binding functions in the shapes the interpreter calls.
using MethodBody = Ref (*)(PyObject* self, const FastArgs& call);
using NewBody = Ref (*)(PyTypeObject* type, const FastArgs& call);
using GetterBody = Ref (*)(PyObject* self);

template <MethodBody Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] { return Body(self, FastArgs{args, nargs, kwnames}).release(); });
}

template <NewBody Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        TupleDictArgs call(args, kwargs);
        return Body(type, call.view()).release();
    });
}

template <GetterBody Body>
PyObject* getter_entry(PyObject* self, void*) noexcept {
    return guarded([&] { return Body(self).release(); });
}

// A PyMethodDef entry for a METH_FASTCALL | METH_KEYWORDS method.
template <MethodBody Body>
[[nodiscard]] PyMethodDef fastcall_method(const char* name, const char* doc, int extra_flags = 0) noexcept {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<Body>)),
                       METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
}

template <class F>
[[nodiscard]] void* slot_function(F* f) noexcept {
    return reinterpret_cast<void*>(f);
}

}  // namespace varnel::ext
