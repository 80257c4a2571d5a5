// Program.add_matrix_procedure: registers a copy of a MatrixProcedure's rows
// as they are at the time of the call.
#include "ext/convert.h"
#include "ext/matrix_procedure.h"
#include "ext/native.h"
#include "ext/program.h"

namespace varnel::ext {
namespace {

// Adds a matrix to the program by building a native procedure from the Python object's state and
// registering it under the index. Two borrows overlap: exclusive on the program being changed,
// shared on the matrix being read.
Ref add_matrix_procedure(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"Program.add_matrix_procedure", {"index", "matrix"}};
    auto [index, matrix] = sig.match(call);
    ProgramState& program = program_state(self);
    ExclusiveUse use(program.borrow);
    const ProcedureIndex i = index_arg("index", index);
    // Raised inside convert_arg so that the error is tied to the argument, as for a failed
    // conversion. The state below may be fetched only after this check.
    if (!is_matrix_procedure(matrix)) convert_arg("matrix", [&] { raise_wrong_type(matrix, "MatrixProcedure"); });
    MatrixProcedureState& source = matrix_procedure_state(matrix);
    SharedUse matrix_use(source.borrow);
    return register_procedure(program, i, matrix_procedure(source));
}

}  // namespace

PyMethodDef program_add_matrix_procedure_method() {
    return fastcall_method<add_matrix_procedure>("add_matrix_procedure",
                                                 "add_matrix_procedure($self, index, matrix)\n--\n\n"
                                                 "Add a matrix procedure to the program.");
}

}  // namespace varnel::ext
