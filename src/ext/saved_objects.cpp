// _lowlevel._reconstruct and the __reduce__ methods of UnitaryDemand,
// NullDemand, ExternalObject, MatrixProcedure and MatrixRow (Program's are in
// program_bytes.cpp).
#include "ext/saved_objects.h"

#include "ext/convert.h"
#include "ext/demand.h"
#include "ext/external_object.h"
#include "ext/matrix_procedure.h"
#include "ext/matrix_row.h"
#include "ext/native.h"
#include "ext/program.h"

#include "core/serialize/saved.h"

namespace varnel::ext {
namespace {

// Set at module initialisation and kept for the life of the process, like
// the module it belongs to.
PyObject* g_reconstruct = nullptr;

// Dispatches on the kind of object the loader produced. `object` belongs to this function and is
// visited as an lvalue, so the handlers take references and move the contents into the new Python
// object.
Ref to_python(saved::Object object) {
    struct Visitor {
        Ref operator()(Program& p) const {
            ProgramState state;
            state.program = std::move(p);
            return new_native(program_type(), std::move(state));
        }
        Ref operator()(UnitaryDemand& d) const { return new_native(unitary_demand_type(), std::move(d)); }
        Ref operator()(saved::NullDemandValue) const {
            return Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(null_demand_type())));
        }
        Ref operator()(ExternalObject& o) const { return external_object_to_py(std::move(o)); }
        Ref operator()(std::vector<MatrixRowData>& rows) const {
            // The leading {} starts the state with a fresh first member; only the rows come from
            // the saved form.
            return new_native(matrix_procedure_type(), MatrixProcedureState{{}, std::move(rows)});
        }
        Ref operator()(MatrixRowParts& row) const {
            return new_native(matrix_row_type(), MatrixRowState{{}, std::move(row)});
        }
    };
    return std::visit(Visitor{}, object);
}

constexpr Signature<1> kReconstruct{"_reconstruct", {"data"}};

Ref reconstruct(PyObject*, const FastArgs& call) {
    auto [data] = kReconstruct.match(call);
    // The buffer is held until the function ends, so the view given to saved::load stays valid
    // throughout the load.
    const BytesArg bytes = convert_arg("data", [&] { return BytesArg(data); });
    saved::Loaded<saved::Object> loaded = saved::load(bytes.bytes());
    // raise_load_error does not return, so the value is dereferenced below only when the load
    // produced one.
    if (!loaded.value) raise_load_error(loaded.error);
    return to_python(std::move(*loaded.value));
}

// Has static storage because PyCMethod_New keeps a pointer to the definition rather than copying
// it: it must outlive each function object made from it.
PyMethodDef reconstruct_def = fastcall_method<reconstruct>(
    kReconstruct.name(),
    function_doc<kReconstruct,
                 "Make the object saved in `data`: a Program, UnitaryDemand, NullDemand,\n"
                 "ExternalObject, MatrixProcedure or MatrixRow.  This is how pickles of\n"
                 "those classes load.">);

constexpr Signature<0> kReduceUnitaryDemand{"UnitaryDemand.__reduce__", {}};
constexpr Signature<0> kReduceNullDemand{"NullDemand.__reduce__", {}};
constexpr Signature<0> kReduceExternalObject{"ExternalObject.__reduce__", {}};
constexpr Signature<0> kReduceMatrixProcedure{"MatrixProcedure.__reduce__", {}};
constexpr Signature<0> kReduceMatrixRow{"MatrixRow.__reduce__", {}};

Ref reduce_unitary_demand(PyObject* self, const FastArgs& call) {
    kReduceUnitaryDemand.match(call);
    return reduce_to(saved::save(unitary_demand_value(self)));
}

// `self` is unused: the saved form carries no data, and to_python turns it back into a call of the
// class without arguments.
Ref reduce_null_demand(PyObject*, const FastArgs& call) {
    kReduceNullDemand.match(call);
    return reduce_to(saved::save(saved::NullDemandValue{}));
}

Ref reduce_external_object(PyObject* self, const FastArgs& call) {
    kReduceExternalObject.match(call);
    return reduce_to(saved::save(external_object_value(self)));
}

Ref reduce_matrix_procedure(PyObject* self, const FastArgs& call) {
    kReduceMatrixProcedure.match(call);
    MatrixProcedureState& matrix = matrix_procedure_state(self);
    // Held to the end of the function, because the span below points straight at matrix.rows and
    // save reads them in place.
    SharedUse use(matrix.borrow);
    return reduce_to(saved::save(std::span<const MatrixRowData>(matrix.rows)));
}

Ref reduce_matrix_row(PyObject* self, const FastArgs& call) {
    kReduceMatrixRow.match(call);
    MatrixRowState& row = matrix_row_state(self);
    SharedUse use(row.borrow);
    return reduce_to(saved::save(row.parts));
}

// The __reduce__ entry of a class's method table.
template <const auto& Sig, MethodBody Body>
PyMethodDef reduce_method() noexcept {
    // Sig gives the entry its name and doc while Body does its own matching, so the two arguments
    // must belong to the same class.
    return fastcall_method<Body>(Sig.name(), method_doc<Sig, "Pickle support: the object's saved form.">);
}

}  // namespace

Ref make_reconstruct(PyObject* module) {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    // The name becomes the function's __module__, which pickle uses together with the function's
    // own name to find it again. Both calls throw on failure before g_reconstruct is touched.
    Ref function = Ref::steal(PyCMethod_New(&reconstruct_def, module, name.get(), nullptr));
    Py_XDECREF(g_reconstruct);
    // The copy adds a reference for the global to keep, and the caller gets the other one.
    g_reconstruct = Ref(function).release();
    return function;
}

Ref reduce_to(const std::string& saved) {
    if (g_reconstruct == nullptr) raise(PyExc_SystemError, "_lowlevel._reconstruct is not initialised");
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(saved.data(), static_cast<Py_ssize_t>(saved.size())));
    // "O(O)" builds the pair (function, (bytes,)). O takes its own references, so `bytes` still
    // releases its own on return.
    return Ref::steal(Py_BuildValue("O(O)", g_reconstruct, bytes.get()));
}

BytesArg::BytesArg(PyObject* o) {
    // A throw here leaves the constructor, so the destructor does not run and an unfilled view is
    // not released. PyBUF_SIMPLE asks for one contiguous run of bytes, which bytes() relies on.
    if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) < 0) throw PyErrorSet{};
}

void raise_load_error(const std::string& message) {
    // "replace" keeps malformed UTF-8 in a message from raising UnicodeDecodeError in place of the
    // ValueError.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    PyErr_SetObject(PyExc_ValueError, text.get());
    throw PyErrorSet{};
}

PyMethodDef unitary_demand_reduce_method() { return reduce_method<kReduceUnitaryDemand, reduce_unitary_demand>(); }
PyMethodDef null_demand_reduce_method() { return reduce_method<kReduceNullDemand, reduce_null_demand>(); }
PyMethodDef external_object_reduce_method() { return reduce_method<kReduceExternalObject, reduce_external_object>(); }
PyMethodDef matrix_procedure_reduce_method() { return reduce_method<kReduceMatrixProcedure, reduce_matrix_procedure>(); }
PyMethodDef matrix_row_reduce_method() { return reduce_method<kReduceMatrixRow, reduce_matrix_row>(); }

}  // namespace varnel::ext
