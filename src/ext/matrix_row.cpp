// varnel.MatrixRow: the eight condition methods, add_variable and
// add_default, made from one generic method and a table of their shapes:
// the signature, the converter of each argument, and the entry the converted
// arguments make. Each call takes exclusive use of the row, converts its
// arguments in parameter order and appends one entry.
#include "ext/matrix_row.h"

#include "ext/convert.h"
#include "ext/datetime_convert.h"
#include "ext/native.h"
#include "ext/saved_objects.h"
#include "ext/typed_value.h"

#include <utility>

namespace varnel::ext {
namespace {

// The entries of the two binding lists, told apart by type.
struct Variable {
    Symbol name;
    double value;
};
// Same fields as Variable, but it must stay a separate type: the type alone decides which list
// append fills.
struct Default {
    Symbol name;
    double value;
};

// The overload for all the condition entries. A DemandDateIs, for example, is neither a Variable
// nor a Default, so it converts to a MatrixCondition, while the two binding types match their own
// overloads exactly.
void append(MatrixRowParts& row, MatrixCondition condition) { row.conditions.push_back(std::move(condition)); }
// Names are not compared with earlier ones: setting the same variable twice leaves two entries, in
// call order.
void append(MatrixRowParts& row, Variable v) { row.variables.emplace_back(v.name, v.value); }
void append(MatrixRowParts& row, Default d) { row.defaults.emplace_back(d.name, d.value); }

// The braced initialisation converts the arguments left to right, so the
// first failing argument in parameter order is the one reported.
template <class Entry, auto... Convert, std::size_t N, std::size_t... I>
Entry make_entry(const Signature<N>& sig, const std::array<PyObject*, N>& args, std::index_sequence<I...>) {
    return Entry{convert_arg(sig.names[I], [&] { return Convert(args[I]); })...};
}

// Each set of template arguments gives a plain function of the MethodBody shape, which
// fastcall_method needs. `Sig` is bound by reference, so the signatures must be objects with
// static storage, like the constants below.
template <const auto& Sig, class Entry, auto... Convert>
Ref add_entry(PyObject* self, const FastArgs& call) {
    // The index sequence is as long as the converter list. With only two converters for the three
    // names of kAttrInRange, `upper` would be matched but never read; this turns such a slip into
    // a compile error.
    static_assert(Sig.names.size() == sizeof...(Convert));
    const auto args = Sig.match(call);
    MatrixRowState& row = matrix_row_state(self);
    ExclusiveUse use(row.borrow);
    // The entry is complete before append runs, so an argument that fails to convert leaves the
    // row's lists unchanged.
    append(row.parts, make_entry<Entry, Convert...>(Sig, args, std::make_index_sequence<sizeof...(Convert)>{}));
    return none();
}

// A method of the table: its name is the signature's, after the class name.
template <const auto& Sig, class Entry, auto... Convert>
PyMethodDef row_method(const char* doc) noexcept {
    // For "MatrixRow.add_variable" the method is named "add_variable". The PyMethodDef keeps the
    // pointer, so the text must live as long as the class, as a string literal does.
    return fastcall_method<add_entry<Sig, Entry, Convert...>>(Sig.name(), doc);
}

// The names are the keywords that Python callers write, and their order must agree with the
// converters in `methods` and with the fields of the entry. Swapping "start" and "end" would still
// compile, since both use to_datetime, but would exchange the bounds for keyword callers.
constexpr Signature<2> kDemandDateInRange{"MatrixRow.add_condition_demand_date_in_range", {"start", "end"}};
constexpr Signature<1> kDemandDateIs{"MatrixRow.add_condition_demand_date_is", {"date"}};
constexpr Signature<2> kStartDateInRange{"MatrixRow.add_condition_start_date_in_range", {"start", "end"}};
constexpr Signature<1> kStartDateIs{"MatrixRow.add_condition_start_date_is", {"date"}};
constexpr Signature<2> kQuantityInRange{"MatrixRow.add_condition_quantity_in_range", {"min", "max"}};
constexpr Signature<1> kQuantityIs{"MatrixRow.add_condition_quantity_is", {"quantity"}};
// `lower` and `upper` are converted independently, and no code in this file compares them with
// each other.
constexpr Signature<3> kAttrInRange{"MatrixRow.add_condition_attr_in_range", {"attr", "lower", "upper"}};
constexpr Signature<2> kAttrIs{"MatrixRow.add_condition_attr_is", {"attr", "value"}};
constexpr Signature<2> kVariable{"MatrixRow.add_variable", {"variable", "value"}};
constexpr Signature<2> kDefault{"MatrixRow.add_default", {"variable", "value"}};

Ref matrix_row_new(PyTypeObject* type, const FastArgs& call) {
    static const Signature<0> sig{"MatrixRow", {}};
    sig.match(call);
    return new_native(type, MatrixRowState{});
}

constexpr const char* kClassDoc =
    "MatrixRow()\n--\n\n"
    "The row of conditions, variables and defaults.\n";

// Each entry gives the signature, the entry type and one converter for each parameter, in order.
// CPython takes the part of a doc before the "--" line as the text signature, provided that it
// starts with the method's name; `$self` marks the parameter that a bound method hides.
PyMethodDef methods[] = {
    row_method<kDemandDateInRange, DemandDateInRange, to_datetime, to_datetime>(
        "add_condition_demand_date_in_range($self, start, end)\n--\n\n"
        "Add a condition checking the demand's date is in the range `start`,\n"
        "`end` (excluding `end`)."),
    row_method<kDemandDateIs, DemandDateIs, to_datetime>(
        "add_condition_demand_date_is($self, date)\n--\n\n"
        "Add a condition checking the demand's date is exactly a given value."),
    row_method<kStartDateInRange, StartDateInRange, to_datetime, to_datetime>(
        "add_condition_start_date_in_range($self, start, end)\n--\n\n"
        "Add a condition checking the commodities's date are all in the range\n"
        "`start`, `end` (excluding `end`)."),
    row_method<kStartDateIs, StartDateIs, to_datetime>(
        "add_condition_start_date_is($self, date)\n--\n\n"
        "Add a condition checking the commodities's date are all the given\n"
        "value."),
    row_method<kQuantityInRange, QuantityInRange, to_f64, to_f64>(
        "add_condition_quantity_in_range($self, min, max)\n--\n\n"
        "Add a condition checking the requests' quantities are all in the range\n"
        "`start`, `end` (excluding `end`)."),
    row_method<kQuantityIs, QuantityIs, to_f64>(
        "add_condition_quantity_is($self, quantity)\n--\n\n"
        "Add a condition checking the requests' quantities are all the given\n"
        "value."),
    row_method<kAttrInRange, AttributeInRange, to_symbol, to_typed_value, to_typed_value>(
        "add_condition_attr_in_range($self, attr, lower, upper)\n--\n\n"
        "Add a condition checking that the attribute named `attr` has a value\n"
        "in the range `start`, `end` (excluded) for all the commodities in the\n"
        "demand."),
    row_method<kAttrIs, AttributeIs, to_symbol, to_typed_value>(
        "add_condition_attr_is($self, attr, value)\n--\n\n"
        "Add a condition checking that the attribute named `attr` has the given\n"
        "value for all the commodities in the demand."),
    row_method<kVariable, Variable, to_symbol, to_f64>(
        "add_variable($self, variable, value)\n--\n\n"
        "Set the value of the given variable.  This overrides the value of the\n"
        "variable.  The scope of this binding is just the row."),
    row_method<kDefault, Default, to_symbol, to_f64>(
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

PyTypeObject* matrix_row_type() { return lazy_type<type_spec>(); }

// Call this before matrix_row_state on an object of unknown type, since that function casts
// unchecked.
bool is_matrix_row(PyObject* o) { return PyObject_TypeCheck(o, matrix_row_type()); }

MatrixRowState& matrix_row_state(PyObject* o) noexcept { return native<MatrixRowState>(o); }

}  // namespace varnel::ext
