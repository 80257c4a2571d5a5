// Initialisation of the module _lowlevel: creates the module and registers
// its classes and functions in a fixed order, building __all__ as it goes.
//
// Single-phase initialisation with m_size 0: the interpreter then calls
// PyInit__lowlevel again when the module is imported anew (after removal
// from sys.modules), instead of reusing a saved copy, so that a second
// initialisation in the process can be refused.
#include "ext/borrow.h"
#include "ext/convert.h"
#include "ext/demand.h"
#include "ext/errors.h"
#include "ext/external_object.h"
#include "ext/float_round.h"
#include "ext/matrix_procedure.h"
#include "ext/matrix_row.h"
#include "ext/price_column_type.h"
#include "ext/program.h"
#include "ext/reason_column_type.h"
#include "ext/price_stream_type.h"
#include "ext/ref.h"
#include "ext/saved_objects.h"

#include <pthread.h>

#include <new>

namespace varnel::ext {
namespace {

constexpr const char* kModuleDoc =
    "Native runtime for computing price tables fast.\n\n"
    "It offers a simple interface to compute several demands in a row, which\n"
    "speeds up the computation of price tables: computing many prices is the\n"
    "hot spot of that use.  Creating the demands stays with the Python side,\n"
    "because doing it in Python is still fast enough.\n";

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_lowlevel", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

Ref as_object(PyTypeObject* type) { return Ref::borrow(reinterpret_cast<PyObject*>(type)); }

struct Registration {
    const char* name;
    Ref (*make)(PyObject* module);  // the class or function to register
};

// ORDER: the module's public interface, as __all__ lists it.
const Registration kRegistrations[] = {
    {"Program", [](PyObject*) { return as_object(program_type()); }},
    {"NullDemand", [](PyObject*) { return as_object(null_demand_type()); }},
    {"ExternalObject", [](PyObject*) { return as_object(external_object_type()); }},
    {"UnitaryDemand", [](PyObject*) { return as_object(unitary_demand_type()); }},
    {"MatrixProcedure", [](PyObject*) { return as_object(matrix_procedure_type()); }},
    {"MatrixRow", [](PyObject*) { return as_object(matrix_row_type()); }},
    {"float_round", make_float_round},
};

void register_member(PyObject* module, const Registration& registration) {
    Ref member = registration.make(module);
    Ref all = get_attribute(module, "__all__");
    if (!all) {
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) throw PyErrorSet{};
    }
    Ref name = Ref::steal(PyUnicode_FromString(registration.name));
    if (PyList_Append(all.get(), name.get()) < 0) throw PyErrorSet{};
    if (PyModule_AddObjectRef(module, registration.name, member.get()) < 0) throw PyErrorSet{};
}

bool initialised = false;

Ref initialise() {
    if (initialised) raise(PyExc_ImportError, "the module _lowlevel can be initialised only once per process");
    Ref module = Ref::steal(PyModule_Create(&module_def));
    for (const Registration& registration : kRegistrations) register_member(module.get(), registration);
    // The classes without a module-level name are made here too, so that no
    // type is first made while other threads run the module's code.
    (void)price_column_type();
    (void)reason_column_type();
    (void)price_stream_type();
    // Outside __all__: the loader that pickles of the classes refer to.
    Ref reconstruct = make_reconstruct(module.get());
    if (PyModule_AddObjectRef(module.get(), "_reconstruct", reconstruct.get()) < 0) throw PyErrorSet{};
    if (pthread_atfork(nullptr, nullptr, retake_uses_after_fork) != 0) throw std::bad_alloc();
    initialised = true;
    return module;
}

}  // namespace
}  // namespace varnel::ext

PyMODINIT_FUNC PyInit__lowlevel(void) {
    return varnel::ext::guarded([] { return varnel::ext::initialise().release(); });
}
