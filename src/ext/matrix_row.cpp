// varnel.MatrixRow: the eight condition methods, add_variable and
// add_default. Each call takes exclusive use of the row, converts its
// arguments in parameter order and appends one entry.
#include "ext/matrix_row.h"

#include "ext/convert.h"
#include "ext/datetime_convert.h"
#include "ext/native.h"
#include "ext/saved_objects.h"
#include "ext/typed_value.h"

#include "core/symbols.h"

namespace varnel::ext {
namespace {

BareDateTime datetime_arg(const char* name, PyObject* o) {
    return convert_arg(name, [&] { return to_datetime(o); });
}

double f64_arg(const char* name, PyObject* o) {
    return convert_arg(name, [&] { return to_f64(o); });
}

Symbol name_arg(const char* name, PyObject* o) {
    return convert_arg(name, [&] { return to_symbol(o); });
}

TypedValue typed_arg(const char* name, PyObject* o) {
    return convert_arg(name, [&] { return to_typed_value(o); });
}

Ref matrix_row_new(PyTypeObject* type, const FastArgs& call) {
    static const Signature<0> sig{"MatrixRow", {}};
    sig.match(call);
    return new_native(type, MatrixRowState{});
}

Ref add_condition(MatrixRowState& row, MatrixCondition condition) {
    row.conditions.push_back(std::move(condition));
    return none();
}

Ref add_condition_demand_date_in_range(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"MatrixRow.add_condition_demand_date_in_range", {"start", "end"}};
    auto [start, end] = sig.match(call);
    MatrixRowState& row = matrix_row_state(self);
    ExclusiveUse use(row.borrow);
    const BareDateTime s = datetime_arg("start", start);
    const BareDateTime e = datetime_arg("end", end);
    return add_condition(row, DemandDateInRange{s, e});
}

Ref add_condition_demand_date_is(PyObject* self, const FastArgs& call) {
    static const Signature<1> sig{"MatrixRow.add_condition_demand_date_is", {"date"}};
    auto [date] = sig.match(call);
    MatrixRowState& row = matrix_row_state(self);
    ExclusiveUse use(row.borrow);
    return add_condition(row, DemandDateIs{datetime_arg("date", date)});
}

Ref add_condition_start_date_in_range(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"MatrixRow.add_condition_start_date_in_range", {"start", "end"}};
    auto [start, end] = sig.match(call);
    MatrixRowState& row = matrix_row_state(self);
    ExclusiveUse use(row.borrow);
    const BareDateTime s = datetime_arg("start", start);
    const BareDateTime e = datetime_arg("end", end);
    return add_condition(row, ExecutionDateInRange{s, e});
}

Ref add_condition_start_date_is(PyObject* self, const FastArgs& call) {
    static const Signature<1> sig{"MatrixRow.add_condition_start_date_is", {"date"}};
    auto [date] = sig.match(call);
    MatrixRowState& row = matrix_row_state(self);
    ExclusiveUse use(row.borrow);
    return add_condition(row, ExecutionDateIs{datetime_arg("date", date)});
}

Ref add_condition_quantity_in_range(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"MatrixRow.add_condition_quantity_in_range", {"min", "max"}};
    auto [min, max] = sig.match(call);
    MatrixRowState& row = matrix_row_state(self);
    ExclusiveUse use(row.borrow);
    const double lo = f64_arg("min", min);
    const double hi = f64_arg("max", max);
    return add_condition(row, QuantityInRange{lo, hi});
}

Ref add_condition_quantity_is(PyObject* self, const FastArgs& call) {
    static const Signature<1> sig{"MatrixRow.add_condition_quantity_is", {"quantity"}};
    auto [quantity] = sig.match(call);
    MatrixRowState& row = matrix_row_state(self);
    ExclusiveUse use(row.borrow);
    return add_condition(row, QuantityIs{f64_arg("quantity", quantity)});
}

Ref add_condition_attr_in_range(PyObject* self, const FastArgs& call) {
    static const Signature<3> sig{"MatrixRow.add_condition_attr_in_range", {"attr", "lower", "upper"}};
    auto [attr, lower, upper] = sig.match(call);
    MatrixRowState& row = matrix_row_state(self);
    ExclusiveUse use(row.borrow);
    const Symbol name = name_arg("attr", attr);
    TypedValue lo = typed_arg("lower", lower);
    TypedValue hi = typed_arg("upper", upper);
    return add_condition(row, AttributeInRange{name, std::move(lo), std::move(hi)});
}

Ref add_condition_attr_is(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"MatrixRow.add_condition_attr_is", {"attr", "value"}};
    auto [attr, value] = sig.match(call);
    MatrixRowState& row = matrix_row_state(self);
    ExclusiveUse use(row.borrow);
    const Symbol name = name_arg("attr", attr);
    TypedValue v = typed_arg("value", value);
    return add_condition(row, AttributeIs{name, std::move(v)});
}

Ref add_variable(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"MatrixRow.add_variable", {"variable", "value"}};
    auto [variable, value] = sig.match(call);
    MatrixRowState& row = matrix_row_state(self);
    ExclusiveUse use(row.borrow);
    const Symbol name = name_arg("variable", variable);
    const double v = f64_arg("value", value);
    row.variables.push_back(MatrixVariable{name, v});
    return none();
}

Ref add_default(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"MatrixRow.add_default", {"variable", "value"}};
    auto [variable, value] = sig.match(call);
    MatrixRowState& row = matrix_row_state(self);
    ExclusiveUse use(row.borrow);
    const Symbol name = name_arg("variable", variable);
    const double v = f64_arg("value", value);
    row.defaults.push_back(MatrixDefault{name, v});
    return none();
}

constexpr const char* kClassDoc =
    "MatrixRow()\n--\n\n"
    "The row of conditions, variables and defaults.\n";

PyMethodDef methods[] = {
    fastcall_method<add_condition_demand_date_in_range>(
        "add_condition_demand_date_in_range",
        "add_condition_demand_date_in_range($self, start, end)\n--\n\n"
        "Add a condition checking the demand's date is in the range `start`,\n"
        "`end` (excluding `end`)."),
    fastcall_method<add_condition_demand_date_is>(
        "add_condition_demand_date_is",
        "add_condition_demand_date_is($self, date)\n--\n\n"
        "Add a condition checking the demand's date is exactly a given value."),
    fastcall_method<add_condition_start_date_in_range>(
        "add_condition_start_date_in_range",
        "add_condition_start_date_in_range($self, start, end)\n--\n\n"
        "Add a condition checking the commodities's date are all in the range\n"
        "`start`, `end` (excluding `end`)."),
    fastcall_method<add_condition_start_date_is>(
        "add_condition_start_date_is",
        "add_condition_start_date_is($self, date)\n--\n\n"
        "Add a condition checking the commodities's date are all the given\n"
        "value."),
    fastcall_method<add_condition_quantity_in_range>(
        "add_condition_quantity_in_range",
        "add_condition_quantity_in_range($self, min, max)\n--\n\n"
        "Add a condition checking the requests' quantities are all in the range\n"
        "`start`, `end` (excluding `end`)."),
    fastcall_method<add_condition_quantity_is>(
        "add_condition_quantity_is",
        "add_condition_quantity_is($self, quantity)\n--\n\n"
        "Add a condition checking the requests' quantities are all the given\n"
        "value."),
    fastcall_method<add_condition_attr_in_range>(
        "add_condition_attr_in_range",
        "add_condition_attr_in_range($self, attr, lower, upper)\n--\n\n"
        "Add a condition checking that the attribute named `attr` has a value\n"
        "in the range `start`, `end` (excluded) for all the commodities in the\n"
        "demand."),
    fastcall_method<add_condition_attr_is>(
        "add_condition_attr_is",
        "add_condition_attr_is($self, attr, value)\n--\n\n"
        "Add a condition checking that the attribute named `attr` has the given\n"
        "value for all the commodities in the demand."),
    fastcall_method<add_variable>(
        "add_variable",
        "add_variable($self, variable, value)\n--\n\n"
        "Set the value of the given variable.  This overrides the value of the\n"
        "variable.  The scope of this binding is just the row."),
    fastcall_method<add_default>(
        "add_default",
        "add_default($self, variable, value)\n--\n\n"
        "Set the default value of the given variable.  This doesn't overrides\n"
        "the value of the variable, only sets the default. The scope of this\n"
        "default is just the row."),
    matrix_row_reduce_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, slot_function(&new_entry<matrix_row_new>)},
    {Py_tp_dealloc, slot_function(&native_dealloc<MatrixRowState>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec type_spec{"varnel.MatrixRow", sizeof(Native<MatrixRowState>), 0, kClassFlags, slots};

}  // namespace

PyTypeObject* matrix_row_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = create_type(type_spec);
    return type;
}

bool is_matrix_row(PyObject* o) { return PyObject_TypeCheck(o, matrix_row_type()); }

MatrixRowState& matrix_row_state(PyObject* o) noexcept { return native<MatrixRowState>(o); }

}  // namespace varnel::ext
