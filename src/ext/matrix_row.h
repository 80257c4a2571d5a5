// The Python class varnel.MatrixRow: a collector of one matrix row's
// conditions, variables and defaults, each list in call order. Nothing is
// checked here; MatrixProcedure.add_row copies the lists into a row.
#pragma once

#include "ext/borrow.h"
#include "ext/ref.h"

#include "core/model/matrix.h"

namespace varnel::ext {

struct MatrixRowState {
    BorrowFlag borrow;
    MatrixRowParts parts;
};

[[nodiscard]] PyTypeObject* matrix_row_type();
[[nodiscard]] bool is_matrix_row(PyObject* o);
// `o` must be a MatrixRow instance.
[[nodiscard]] MatrixRowState& matrix_row_state(PyObject* o) noexcept;

}  // namespace varnel::ext
