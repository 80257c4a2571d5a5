// The branching builders of varnel.Program. The five methods share one
// generic builder and differ only in the shape of a branch tuple: the
// converters of its leading elements and the predicate they make.
#include "ext/convert.h"
#include "ext/datetime_convert.h"
#include "ext/errors.h"
#include "ext/native.h"
#include "ext/program.h"
#include "ext/typed_value.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace varnel::ext {
namespace {

// Converters of the elements that come before the procedure index.
std::optional<BareDateTime> date_bound(PyObject* o) { return to_optional_datetime(o); }

std::optional<double> quantity_bound(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return to_f64(o);
}

// A plain function with one fixed signature, so that it can stand as a template argument of
// BranchShape.
Symbol attribute_name(PyObject* o) { return to_symbol(o); }

TypedValue attribute_value(PyObject* o) { return to_typed_value(o); }

// Unlike attribute_value, this can give an empty result, so a range may lack a bound.
std::optional<TypedValue> attribute_bound(PyObject* o) { return to_optional_typed_value(o); }

// A branch tuple holds one element per converter, then the procedure index.
// The braced initialisation converts the elements left to right, so the
// first failing element in tuple order is the one reported.
template <class Kind, auto... Convert>
struct BranchShape {
    // The extra 1 is the procedure index. Two converters make a tuple of 3, and the three of
    // AttrInRangeShape make a tuple of 4.
    static constexpr Py_ssize_t length = sizeof...(Convert) + 1;

    // Precondition: `tuple` is a tuple of exactly `length` elements, which to_branches checks
    // first. The element reads below use unchecked macros and would run past the end of a shorter
    // tuple. This overload only supplies the positions 0, 1 and so on for the converters.
    static Branch convert(PyObject* tuple) {
        return convert(tuple, std::make_index_sequence<sizeof...(Convert)>{});
    }

private:
    template <std::size_t... I>
    static Branch convert(PyObject* tuple, std::index_sequence<I...>) {
        Predicate predicate = Kind{Convert(PyTuple_GET_ITEM(tuple, I))...};
        // Converted after the predicate, so a bad bound is reported before a bad index. Whether
        // that procedure exists is not checked here.
        const ProcedureIndex proc = to_u64(PyTuple_GET_ITEM(tuple, length - 1));
        return Branch{std::move(predicate), proc};
    }
};

using ValidityShape = BranchShape<ValidityPredicate, date_bound, date_bound>;
using StartDateShape = BranchShape<StartDatePredicate, date_bound, date_bound>;
using QuantityShape = BranchShape<QuantityPredicate, quantity_bound, quantity_bound>;
using MatchAttrShape = BranchShape<MatchesAttributesPredicate, attribute_name, attribute_value>;
using AttrInRangeShape = BranchShape<AttributeInRangePredicate, attribute_name, attribute_bound, attribute_bound>;

// The converted branches, with room left for the otherwise branch.
template <class Shape>
std::vector<Branch> to_branches(PyObject* sequence) {
    // A str passes PySequence_Check, so it is refused by name; otherwise the error would be about
    // its first character not being a tuple. Sets, dicts and generators fail the sequence check
    // itself.
    if (PyUnicode_Check(sequence) || !PySequence_Check(sequence)) raise_wrong_type(sequence, "Sequence");
    // For a list or tuple this is the same object with a new reference, not a copy; other
    // sequences are read into a new list.
    Ref fast = Ref::steal(PySequence_Fast(sequence, "expected a sequence of tuples"));
    std::vector<Branch> branches;
    // The 1 is for the otherwise branch. The size is only a hint: if the list grows during the
    // loop, the vector grows too.
    branches.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.get())) + 1);
    // A list is walked in place, and converting an element may run Python
    // code that changes it: the length is read again on every step and the
    // item is held while it is converted (a tuple keeps its elements alive).
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        const Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i));
        // Subclasses of tuple, such as named tuples, pass. A list with the right elements does
        // not.
        if (!PyTuple_Check(item.get())) raise_wrong_type(item.get(), "tuple");
        const Py_ssize_t length = PyTuple_GET_SIZE(item.get());
        // The length must match exactly before Shape::convert may read the elements. With
        // AttrInRangeShape, a tuple of 3 raises "expected tuple of length 4, but got tuple of
        // length 3".
        if (length != Shape::length) {
            raise_format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", Shape::length,
                         length);
        }
        // If a later element fails, the exception discards the branches gathered so far, and
        // nothing has reached the program yet.
        branches.push_back(Shape::convert(item.get()));
    }
    return branches;
}

// Converts all four arguments before the single call that changes the program, so a bad argument
// leaves it as it was. Shape decides how a branch tuple is read; everything else is common to the
// five methods.
template <class Shape>
Ref add_branching_procedure(const Signature<4>& sig, PyObject* self, const FastArgs& call) {
    auto [index, branches, otherwise_procedure, backtrack] = sig.match(call);
    ProgramState& program = program_state(self);
    // Claimed before the conversions, not just before the registration: they may run Python code
    // that calls back into this same program, and the claim has to cover that whole span.
    ExclusiveUse use(program.borrow);
    const ProcedureIndex i = index_arg("index", index);
    std::vector<Branch> list = convert_arg("branches", [&] { return to_branches<Shape>(branches); });
    std::optional<ProcedureIndex> otherwise;
    // None leaves `otherwise` empty. An optional is needed because 0 is a valid procedure index
    // and cannot mean "no branch".
    if (otherwise_procedure != Py_None) {
        otherwise = index_arg("otherwise_procedure", otherwise_procedure);
    }
    // Converted last, although it only selects the procedure type, so that errors come in
    // parameter order.
    const bool backtracking = convert_arg("backtrack", [&] { return to_bool(backtrack); });
    // Goes behind the caller's branches. Two branches and an otherwise index of 5 give three
    // entries, the last leading to 5; an empty sequence with None gives an empty list, which is
    // still passed on to registration.
    if (otherwise) list.push_back(Branch{OtherwisePredicate{}, *otherwise});
    // Both kinds hold the same list and differ only in type. The return here means that the list
    // is moved from once.
    if (backtracking) return register_procedure(program, i, MatchBacktrackingBranch{std::move(list)});
    return register_procedure(program, i, MatchBranch{std::move(list)});
}

// All four parameters are required and positional-only.
Signature<4> branching_signature(const char* function) {
    return Signature<4>{function, {"index", "branches", "otherwise_procedure", "backtrack"}, 4, 4};
}

// The static signature is built on the first call and reused by later ones. Each method needs a
// wrapper of its own because fastcall_method takes the function as a template argument.
Ref add_branching_procedure_with_validity_pred(PyObject* self, const FastArgs& call) {
    static const auto sig = branching_signature("Program.add_branching_procedure_with_validity_pred");
    return add_branching_procedure<ValidityShape>(sig, self, call);
}

// The Python name says execution, while the branches it makes hold a StartDatePredicate.
Ref add_branching_procedure_with_execution_pred(PyObject* self, const FastArgs& call) {
    static const auto sig = branching_signature("Program.add_branching_procedure_with_execution_pred");
    return add_branching_procedure<StartDateShape>(sig, self, call);
}

Ref add_branching_procedure_with_quantity_pred(PyObject* self, const FastArgs& call) {
    static const auto sig = branching_signature("Program.add_branching_procedure_with_quantity_pred");
    return add_branching_procedure<QuantityShape>(sig, self, call);
}

Ref add_branching_procedure_with_match_attr_pred(PyObject* self, const FastArgs& call) {
    static const auto sig = branching_signature("Program.add_branching_procedure_with_match_attr_pred");
    return add_branching_procedure<MatchAttrShape>(sig, self, call);
}

Ref add_branching_procedure_with_attr_in_range_pred(PyObject* self, const FastArgs& call) {
    static const auto sig = branching_signature("Program.add_branching_procedure_with_attr_in_range_pred");
    return add_branching_procedure<AttrInRangeShape>(sig, self, call);
}

// A macro rather than a constant, because the docstrings below join it to their own text by
// concatenation of adjacent string literals, which works on literals only.
#define VARNEL_BACKTRACK_DOC                                              \
    "If `backtrack` is True we create a BacktrackingBranchingProcedure\n" \
    "instead of the BranchingProcedure."

#define VARNEL_CUSTOM_VALUE_DOC                                                 \
    "In this implementation, the type AttrId is just a string (we assume\n"     \
    "these attributes are always from the commodity).  The type CustomValue\n" \
    "can be numbers (float, and int), strings, datetime, timedelta and\n"       \
    "`ExternalObject`:class:\n"

}  // namespace

// Python takes the text before the "--" line as the signature and the rest as the docstring. The
// closing "/" agrees with the positional-only count in branching_signature, so change the two
// together.
PyMethodDef program_add_branching_procedure_with_validity_pred_method() {
    return fastcall_method<add_branching_procedure_with_validity_pred>(
        "add_branching_procedure_with_validity_pred",
        "add_branching_procedure_with_validity_pred(index: ProcedureIndex, branches: Sequence[Tuple[datetime, "
        "datetime, ProcedureIndex]], otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)\n--\n\n"
        "Add a branching procedure with branches using ValidityPredicate.\n\n" VARNEL_BACKTRACK_DOC);
}

PyMethodDef program_add_branching_procedure_with_execution_pred_method() {
    return fastcall_method<add_branching_procedure_with_execution_pred>(
        "add_branching_procedure_with_execution_pred",
        "add_branching_procedure_with_execution_pred(index: ProcedureIndex, branches: Sequence[Tuple[datetime, "
        "datetime, ProcedureIndex]], otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)\n--\n\n"
        "Add a branching procedure with branches using ExecutionPredicate.\n\n" VARNEL_BACKTRACK_DOC);
}

PyMethodDef program_add_branching_procedure_with_quantity_pred_method() {
    return fastcall_method<add_branching_procedure_with_quantity_pred>(
        "add_branching_procedure_with_quantity_pred",
        "add_branching_procedure_with_quantity_pred(index: ProcedureIndex, branches: Sequence[Tuple[float, float, "
        "ProcedureIndex]], otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)\n--\n\n"
        "Add a branching procedure with branches using QuantityPredicate.\n\n" VARNEL_BACKTRACK_DOC);
}

PyMethodDef program_add_branching_procedure_with_match_attr_pred_method() {
    return fastcall_method<add_branching_procedure_with_match_attr_pred>(
        "add_branching_procedure_with_match_attr_pred",
        "add_branching_procedure_with_match_attr_pred(index: ProcedureIndex, branches: Sequence[Tuple[AttrId, "
        "CustomValue, ProcedureIndex]], otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)\n--\n\n"
        "Add a branching procedure with branches using MatchesAttributePredicate\n\n" VARNEL_BACKTRACK_DOC
        "\n\n" VARNEL_CUSTOM_VALUE_DOC);
}

PyMethodDef program_add_branching_procedure_with_attr_in_range_pred_method() {
    return fastcall_method<add_branching_procedure_with_attr_in_range_pred>(
        "add_branching_procedure_with_attr_in_range_pred",
        "add_branching_procedure_with_attr_in_range_pred(index: ProcedureIndex, branches: Sequence[Tuple[AttrId, "
        "CustomValue, CustomValue, ProcedureIndex]], otherwise_procedure: Optional[ProcedureIndex], backtrack: "
        "bool, /)\n--\n\n"
        "Add a branching procedure with branches using AttributeInRangePredicate\n\n" VARNEL_BACKTRACK_DOC
        "\n\n" VARNEL_CUSTOM_VALUE_DOC);
}

#undef VARNEL_BACKTRACK_DOC
#undef VARNEL_CUSTOM_VALUE_DOC

}  // namespace varnel::ext
