// Internal interface of the varnel.Program class, shared by the files that
// implement its methods (program.cpp: the class, constructor, copy and
// procedure_index; program_simple.cpp: the simple builders;
// program_execute.cpp: execute and execute_many; arrow_execute.cpp:
// execute_arrow; arrow_stream.cpp: execute_arrow_stream; program_explain.cpp:
// explain; program_coverage.cpp: coverage; program_lint.cpp: lint;
// program_bytes.cpp: the saved form and pickling; further builder families
// in files of their own).
//
// A builder ("add_" method) is written as
//
//     Ref add_x_procedure(PyObject* self, const FastArgs& call) {
//         static const Signature<2> sig{"Program.add_x_procedure", {"index", "proc"}};
//         auto [index, proc] = sig.match(call);           // 1. match the arguments
//         ProgramState& program = program_state(self);
//         ExclusiveUse use(program.borrow);                // 2. exclusive use
//         const ProcedureIndex i = index_arg("index", index);
//         ...                                              // 3. conversions, in parameter order
//         return register_procedure(program, i, X{...});   // 4.-6. register, new entry point
//     }
//
// and exported as a PyMethodDef by a function declared below, which
// program.cpp's method table lists at its fixed place.
#pragma once

#include "ext/args.h"
#include "ext/borrow.h"
#include "ext/ref.h"

#include "core/model/procedures.h"
#include "core/program.h"

namespace varnel::ext {

struct ProgramState {
    BorrowFlag borrow;
    Program program;
};

[[nodiscard]] PyTypeObject* program_type();
// `self` must be a Program instance (it is, in a Program method).
[[nodiscard]] ProgramState& program_state(PyObject* self) noexcept;

// Raises the Python exception of a registry error: ValueError "Duplicated
// procedure index" or "Missing procedure index N", OverflowError for a
// program that holds as many procedures as it can.
[[noreturn]] void vmerror_to_pyerr(const RegistryError& error);

// The procedure index passed as argument `name` (the argument prefix on a
// TypeError, OverflowError outside 0..2**64-1).
[[nodiscard]] ProcedureIndex index_arg(const char* name, PyObject* o);

// Registers `procedure` under `index` and makes it the entry point; the
// caller holds exclusive use. On a registry error raises vmerror_to_pyerr and
// changes nothing. Returns None.
[[nodiscard]] Ref register_procedure(ProgramState& program, ProcedureIndex index, Procedure procedure);

// Method table entries, in the order of program.cpp's table (ORDER: program.cpp).
[[nodiscard]] PyMethodDef program_copy_method();
[[nodiscard]] PyMethodDef program_add_identity_procedure_method();
[[nodiscard]] PyMethodDef program_add_undefined_procedure_method();
[[nodiscard]] PyMethodDef program_add_constant_procedure_method();
[[nodiscard]] PyMethodDef program_add_getattr_procedure_method();
[[nodiscard]] PyMethodDef program_add_varname_procedure_method();
[[nodiscard]] PyMethodDef program_add_formula_procedure_method();        // program_formula.cpp
[[nodiscard]] PyMethodDef program_add_ceil_procedure_method();
[[nodiscard]] PyMethodDef program_add_floor_procedure_method();
[[nodiscard]] PyMethodDef program_add_round_procedure_method();          // program_round.cpp
[[nodiscard]] PyMethodDef program_add_setenv_procedure_method();
[[nodiscard]] PyMethodDef program_add_setfallback_procedure_method();
[[nodiscard]] PyMethodDef program_add_branching_procedure_with_validity_pred_method();    // program_branching.cpp
[[nodiscard]] PyMethodDef program_add_branching_procedure_with_execution_pred_method();   // program_branching.cpp
[[nodiscard]] PyMethodDef program_add_branching_procedure_with_quantity_pred_method();    // program_branching.cpp
[[nodiscard]] PyMethodDef program_add_branching_procedure_with_match_attr_pred_method();  // program_branching.cpp
[[nodiscard]] PyMethodDef program_add_branching_procedure_with_attr_in_range_pred_method();  // program_branching.cpp
[[nodiscard]] PyMethodDef program_add_matrix_procedure_method();         // program_matrix.cpp
[[nodiscard]] PyMethodDef program_execute_method();
[[nodiscard]] PyMethodDef program_execute_many_method();
[[nodiscard]] PyMethodDef program_execute_arrow_method();  // arrow_execute.cpp
[[nodiscard]] PyMethodDef program_execute_arrow_stream_method();  // arrow_stream.cpp
[[nodiscard]] PyMethodDef program_explain_method();                      // program_explain.cpp
[[nodiscard]] PyMethodDef program_coverage_method();                     // program_coverage.cpp
[[nodiscard]] PyMethodDef program_lint_method();                         // program_lint.cpp
[[nodiscard]] PyMethodDef program_compare_method();                      // program_compare.cpp
[[nodiscard]] PyMethodDef program_to_bytes_method();                     // program_bytes.cpp
[[nodiscard]] PyMethodDef program_from_bytes_method();                   // program_bytes.cpp
[[nodiscard]] PyMethodDef program_reduce_method();                       // program_bytes.cpp
[[nodiscard]] PyMethodDef program_copy_dunder_method();
[[nodiscard]] PyMethodDef program_deepcopy_method();

}  // namespace varnel::ext
