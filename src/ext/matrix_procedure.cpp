// varnel.MatrixProcedure and its add_row: copies a MatrixRow's lists, turns
// `code` into a formula or a literal result, and appends one engine row.
#include "ext/matrix_procedure.h"

#include "ext/convert.h"
#include "ext/formula_error.h"
#include "ext/matrix_row.h"
#include "ext/native.h"
#include "ext/saved_objects.h"

#include <string_view>

namespace varnel::ext {
namespace {

// A str (or subclass) is a formula, which may not refer to substeps: a
// matrix row has no sub-procedures to select from. Anything else is a
// literal price.
RowResult to_row_result(PyObject* code) {
    // The double converts straight into the RowResult, so a number never reaches the formula
    // parser.
    if (!PyUnicode_Check(code)) return convert_arg("code", [&] { return to_f64(code); });
    const std::string_view text = convert_arg("code", [&] { return to_string_view(code); });
    Formula::Parsed parsed = Formula::from_code(text);
    // raise_formula_error does not return, so from here on `parsed.formula` comes from a parse
    // that succeeded.
    if (!parsed.ok) raise_formula_error(parsed);
    // Zero means that the formula names no substep. With n = 2 the call fails and the message ends
    // in "found 2".
    if (const std::uint64_t n = parsed.formula.max_substep_index(); n > 0) {
        raise_format(PyExc_ValueError, "Unexpected sub-procedures in Matrix result specification, found %llu",
                     static_cast<unsigned long long>(n));
    }
    // `parsed.formula` is a member, not a whole local variable, so without std::move the return
    // would copy it.
    return std::move(parsed.formula);
}

Ref matrix_procedure_new(PyTypeObject* type, const FastArgs& call) {
    static const Signature<0> sig{"MatrixProcedure", {}};
    sig.match(call);
    return new_native(type, MatrixProcedureState{});
}

// Every step that can reject the arguments comes before the push_back, so a call that fails in one
// of them leaves the matrix as it was.
Ref add_row(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"MatrixProcedure.add_row", {"row", "code"}};
    auto [row, code] = sig.match(call);
    MatrixProcedureState& matrix = matrix_procedure_state(self);
    // Taken before `code` is converted and held until the return, so the rows stay reserved while
    // Python code may run.
    ExclusiveUse use(matrix.borrow);
    // This check has to come before matrix_row_state, which casts the pointer without looking at
    // its type.
    if (!is_matrix_row(row)) convert_arg("row", [&] { raise_wrong_type(row, "MatrixRow"); });
    MatrixRowState& source = matrix_row_state(row);
    // Held for the whole call, so code run while `code` is converted cannot
    // change the row under it.
    SharedUse row_use(source.borrow);
    RowResult result = to_row_result(code);
    // `source.parts` is not moved, so the MatrixRow keeps its lists and can be added again, for
    // instance with another `code`. `result` is not needed afterwards and is moved.
    matrix.rows.push_back(MatrixRowData::from_parts(source.parts, std::move(result)));
    return none();
}

constexpr const char* kClassDoc =
    "MatrixProcedure()\n--\n\n"
    "A procedure which computes prices based on a matrix.\n\n"
    "Each row has many conditions, variables, defaults and a result.  All the\n"
    "conditions must match in order to get the result.  The first row for which\n"
    "the demand matches all conditions returns.\n\n"
    "If no row matches, signal a backtrack or return Undefined.\n";

PyMethodDef methods[] = {
    fastcall_method<add_row>("add_row",
                             "add_row(self, row, code)\n--\n\n"
                             "Add a row to the matrix.\n\n"
                             ":param row: The conditions, variables and defaults in a row\n"
                             ":type row: `MatrixRow`:class:\n\n"
                             ":param code: The result or formula code.  If `code` is a string, it\n"
                             "             will be regarded as a formula.  If it is a number, then\n"
                             "             it's a direct result.\n"
                             ":type code: int | float | str"),
    matrix_procedure_reduce_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, slot_function(&new_entry<matrix_procedure_new>)},
    {Py_tp_dealloc, slot_function(&native_dealloc<MatrixProcedureState>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The size must be that of Native with the same state type as in new_native and native_dealloc:
// tp_alloc reserves this many bytes, and the state is constructed inside them.
PyType_Spec type_spec{"varnel.MatrixProcedure", sizeof(Native<MatrixProcedureState>), 0, kClassFlags, slots};

}  // namespace

PyTypeObject* matrix_procedure_type() { return lazy_type<type_spec>(); }

// The class cannot be subclassed, so this accepts exact instances only.
bool is_matrix_procedure(PyObject* o) { return PyObject_TypeCheck(o, matrix_procedure_type()); }

MatrixProcedureState& matrix_procedure_state(PyObject* o) noexcept { return native<MatrixProcedureState>(o); }

Matrix matrix_procedure(const MatrixProcedureState& matrix) { return Matrix{MatrixTable(matrix.rows)}; }

}  // namespace varnel::ext
