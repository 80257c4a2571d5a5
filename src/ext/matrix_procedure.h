// The Python class varnel.MatrixProcedure: a price matrix built row by row
// with add_row. Rows are kept in the engine's form, each built once when it
// is added, so registering the matrix only copies them.
#pragma once

#include "ext/borrow.h"
#include "ext/ref.h"

#include "core/model/matrix.h"
#include "core/model/procedures.h"

#include <vector>

namespace varnel::ext {

struct MatrixProcedureState {
    BorrowFlag borrow;
    std::vector<MatrixRowData> rows;  // only ever appended
};

[[nodiscard]] PyTypeObject* matrix_procedure_type();
[[nodiscard]] bool is_matrix_procedure(PyObject* o);
// `o` must be a MatrixProcedure instance.
[[nodiscard]] MatrixProcedureState& matrix_procedure_state(PyObject* o) noexcept;

// The Matrix procedure of a copy of the rows as they are now; later rows
// added to the MatrixProcedure do not reach it. The caller holds (at least)
// shared use.
[[nodiscard]] Matrix matrix_procedure(const MatrixProcedureState& matrix);

}  // namespace varnel::ext
