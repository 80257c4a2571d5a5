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
            return new_native(matrix_procedure_type(), MatrixProcedureState{{}, std::move(rows)});
        }
        Ref operator()(MatrixRowParts& row) const {
            return new_native(matrix_row_type(), MatrixRowState{{}, std::move(row)});
        }
    };
    return std::visit(Visitor{}, object);
}

Ref reconstruct(PyObject*, const FastArgs& call) {
    static const Signature<1> sig{"_reconstruct", {"data"}};
    auto [data] = sig.match(call);
    const BytesArg bytes = convert_arg("data", [&] { return BytesArg(data); });
    saved::Loaded<saved::Object> loaded = saved::load(bytes.bytes());
    if (!loaded.value) raise_load_error(loaded.error);
    return to_python(std::move(*loaded.value));
}

PyMethodDef reconstruct_def = fastcall_method<reconstruct>(
    "_reconstruct",
    "_reconstruct(data)\n--\n\n"
    "Make the object saved in `data`: a Program, UnitaryDemand, NullDemand,\n"
    "ExternalObject, MatrixProcedure or MatrixRow.  This is how pickles of\n"
    "those classes load.");

Ref reduce_unitary_demand(PyObject* self, const FastArgs& call) {
    static const Signature<0> sig{"UnitaryDemand.__reduce__", {}};
    sig.match(call);
    return reduce_to(saved::save(unitary_demand_value(self)));
}

Ref reduce_null_demand(PyObject*, const FastArgs& call) {
    static const Signature<0> sig{"NullDemand.__reduce__", {}};
    sig.match(call);
    return reduce_to(saved::save(saved::NullDemandValue{}));
}

Ref reduce_external_object(PyObject* self, const FastArgs& call) {
    static const Signature<0> sig{"ExternalObject.__reduce__", {}};
    sig.match(call);
    return reduce_to(saved::save(external_object_value(self)));
}

Ref reduce_matrix_procedure(PyObject* self, const FastArgs& call) {
    static const Signature<0> sig{"MatrixProcedure.__reduce__", {}};
    sig.match(call);
    MatrixProcedureState& matrix = matrix_procedure_state(self);
    SharedUse use(matrix.borrow);
    return reduce_to(saved::save(std::span<const MatrixRowData>(matrix.rows)));
}

Ref reduce_matrix_row(PyObject* self, const FastArgs& call) {
    static const Signature<0> sig{"MatrixRow.__reduce__", {}};
    sig.match(call);
    MatrixRowState& row = matrix_row_state(self);
    SharedUse use(row.borrow);
    return reduce_to(saved::save(row.parts));
}

constexpr const char* kReduceDoc = "__reduce__($self)\n--\n\nPickle support: the object's saved form.";

}  // namespace

Ref make_reconstruct(PyObject* module) {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    Ref function = Ref::steal(PyCMethod_New(&reconstruct_def, module, name.get(), nullptr));
    Py_XDECREF(g_reconstruct);
    g_reconstruct = Ref(function).release();
    return function;
}

Ref reduce_to(const std::string& saved) {
    if (g_reconstruct == nullptr) raise(PyExc_SystemError, "_lowlevel._reconstruct is not initialised");
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(saved.data(), static_cast<Py_ssize_t>(saved.size())));
    return Ref::steal(Py_BuildValue("O(O)", g_reconstruct, bytes.get()));
}

BytesArg::BytesArg(PyObject* o) {
    if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) < 0) throw PyErrorSet{};
}

void raise_load_error(const std::string& message) {
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    PyErr_SetObject(PyExc_ValueError, text.get());
    throw PyErrorSet{};
}

PyMethodDef unitary_demand_reduce_method() { return fastcall_method<reduce_unitary_demand>("__reduce__", kReduceDoc); }
PyMethodDef null_demand_reduce_method() { return fastcall_method<reduce_null_demand>("__reduce__", kReduceDoc); }
PyMethodDef external_object_reduce_method() { return fastcall_method<reduce_external_object>("__reduce__", kReduceDoc); }
PyMethodDef matrix_procedure_reduce_method() { return fastcall_method<reduce_matrix_procedure>("__reduce__", kReduceDoc); }
PyMethodDef matrix_row_reduce_method() { return fastcall_method<reduce_matrix_row>("__reduce__", kReduceDoc); }

}  // namespace varnel::ext
