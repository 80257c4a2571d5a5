// varnel.ExternalObject and the tuple and reference-string conversions.
#include "ext/external_object.h"

#include "ext/convert.h"
#include "ext/native.h"
#include "ext/saved_objects.h"

#include "core/text/reference_string.h"

#include <limits>

namespace varnel::ext {
namespace {

// Makes and compares references to external objects, each a name with an unsigned 64-bit id. A
// reference comes from separate arguments, from a two-item tuple or from text such as "(item,
// 42)", and each route ends in a plain ExternalObject value that is then wrapped in a Python
// object. The text route finds character positions first, then copies the name and parses the id
// from those same positions. The tuple route first makes a view that borrows the name, which the
// owning conversion copies.
constexpr const char* kTupleMessage = "Expected a tuple with exactly two items";

// Also used for objects that are not str, so str() is taken first: the int 5 is reported as got
// '5'. `%U` takes the str object itself, so text outside ASCII is kept.
[[noreturn]] void raise_bad_reference_string(PyObject* o) {
    Ref text = Ref::steal(PyObject_Str(o));
    raise_format(PyExc_ValueError, "Expected a string with the format `(name, id)`, got '%U'", text.get());
}

// The interpreter stores a str with 1, 2 or 4 bytes per character, by its widest one. Searching
// the stored form directly gives offsets in characters, the unit that PyUnicode_Substring and
// PyUnicode_READ expect; offsets into UTF-8 would be wrong after the first non-ASCII character.
std::optional<text::ReferenceMatch> search(PyObject* str, std::size_t begin, std::size_t end) {
    const void* data = PyUnicode_DATA(str);
    switch (PyUnicode_KIND(str)) {
        case PyUnicode_1BYTE_KIND: return text::find_reference(static_cast<const Py_UCS1*>(data), begin, end);
        case PyUnicode_2BYTE_KIND: return text::find_reference(static_cast<const Py_UCS2*>(data), begin, end);
        default: return text::find_reference(static_cast<const Py_UCS4*>(data), begin, end);
    }
}

// The id digits as a u64. Digits other than 0 to 9 (the pattern takes any
// decimal digit) are refused rather than guessed at.
std::uint64_t parse_id(PyObject* text, std::size_t begin, std::size_t end) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    // Builds the id digit by digit: "42" goes 0, 4, 42. Leading zeros change nothing.
    std::uint64_t id = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, static_cast<Py_ssize_t>(i));
        if (c < '0' || c > '9') raise(PyExc_ValueError, "The id of a reference string must be written with the digits 0 to 9");
        // Both steps need the check. For 18446744073709551616 the last multiplication gives
        // 18446744073709551610, which still fits, and adding 6 overflows; with a last digit of 5
        // the result is the largest id accepted.
        if (__builtin_mul_overflow(id, std::uint64_t{10}, &id) || __builtin_add_overflow(id, std::uint64_t{c - '0'}, &id)) {
            raise(PyExc_OverflowError, "The id of a reference string does not fit an unsigned 64-bit integer");
        }
    }
    return id;
}

Ref external_object_new(PyTypeObject* type, const FastArgs& call) {
    static const Signature<2> sig{"ExternalObject", {"name", "id"}};
    auto [name, id] = sig.match(call);
    ExternalObject value;
    // The name is converted before the id, so a call with both wrong reports the name.
    value.name = convert_arg("name", [&] { return to_string(name); });
    value.id = convert_arg("id", [&] { return to_u64(id); });
    return new_native(type, std::move(value));
}

Ref from_tuple(PyObject*, const FastArgs& call) {
    static const Signature<1> sig{"ExternalObject.from_tuple", {"ob"}};
    auto [ob] = sig.match(call);
    return external_object_to_py(external_object_from_tuple(ob));
}

Ref from_reference_string(PyObject*, const FastArgs& call) {
    static const Signature<1> sig{"ExternalObject.from_reference_string", {"ob"}};
    auto [ob] = sig.match(call);
    return external_object_to_py(external_object_from_reference_string(ob));
}

// Called for ordering operators only, as richcompare answers == and != itself. The default case
// therefore stands for Py_GE.
const char* comparison_name(int op) noexcept {
    switch (op) {
        case Py_LT: return "Lt";
        case Py_LE: return "Le";
        case Py_GT: return "Gt";
        default: return "Ge";
    }
}

PyObject* richcompare(PyObject* a, PyObject* b, int op) noexcept {
    // The interpreter expects null with an exception set on failure, so the throw below must be
    // caught here: it may not leave a noexcept function.
    return guarded([&]() -> PyObject* {
        // NotImplemented lets Python try the other operand and then fall back to its default, so
        // == with an unrelated object such as a plain str gives False instead of raising.
        if (!is_external_object(a) || !is_external_object(b)) return Ref::borrow(Py_NotImplemented).release();
        if (op == Py_EQ || op == Py_NE) {
            const bool equal = external_object_value(a) == external_object_value(b);
            // One test covers both operators. Equal operands under != give true == false, so
            // False; unequal ones give false == false, so True.
            return Ref::borrow(equal == (op == Py_EQ) ? Py_True : Py_False).release();
        }
        // Two external objects have equality but no order: a < b raises TypeError with "Invalid
        // cmp operator Lt".
        raise_format(PyExc_TypeError, "Invalid cmp operator %s", comparison_name(op));
    });
}

constexpr const char* kClassDoc =
    "ExternalObject(name, id)\n--\n\n"
    "External objects represent values that live in an external namespace, such\n"
    "as the model namespace of an outside business application.  Their\n"
    "identifiers are of type u64.";

PyMethodDef methods[] = {
    fastcall_method<from_tuple>("from_tuple",
                                "from_tuple($cls, ob)\n--\n\nCreate an external object from a tuple of `(name, id)`.",
                                METH_CLASS),
    fastcall_method<from_reference_string>(
        "from_reference_string",
        "from_reference_string($cls, ob)\n--\n\n"
        "Create an external object from a string with format `(name, id)` -- the\n"
        "parenthesis are optional, but they MUST match if present.",
        METH_CLASS),
    external_object_reduce_method(),
    {nullptr, nullptr, 0, nullptr},
};

// A type that sets Py_tp_richcompare without Py_tp_hash is unhashable, so instances cannot be dict
// keys or set members.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, slot_function(&new_entry<external_object_new>)},
    {Py_tp_dealloc, slot_function(&native_dealloc<ExternalObject>)},
    {Py_tp_richcompare, slot_function(&richcompare)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec type_spec{"varnel.ExternalObject", sizeof(Native<ExternalObject>), 0, kClassFlags, slots};

}  // namespace

PyTypeObject* external_object_type() { return lazy_type<type_spec>(); }

bool is_external_object(PyObject* o) { return PyObject_TypeCheck(o, external_object_type()); }

const ExternalObject& external_object_value(PyObject* o) noexcept { return native<ExternalObject>(o); }

Ref external_object_to_py(ExternalObject value) { return new_native(external_object_type(), std::move(value)); }

ValueView reference_view_from_tuple(PyObject* o) {
    if (!PyTuple_Check(o)) raise(PyExc_TypeError, kTupleMessage);
    // The item macros below do not check bounds, so the length must be settled first.
    if (PyTuple_GET_SIZE(o) != 2) raise(PyExc_ValueError, kTupleMessage);
    // The view stays valid while to_u64 runs, even if the id's `__index__` is Python code, because
    // the tuple cannot change and holds the str.
    const std::string_view name = to_string_view(PyTuple_GET_ITEM(o, 0));
    return ValueView::of_reference(name, to_u64(PyTuple_GET_ITEM(o, 1)));
}

ExternalObject external_object_from_tuple(PyObject* o) {
    const ValueView view = reference_view_from_tuple(o);
    // The text is copied here, so the result no longer depends on `o`.
    return ExternalObject{std::string(view.text), view.id};
}

ExternalObject external_object_from_reference_string(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_bad_reference_string(o);
#if PY_VERSION_HEX < 0x030C0000
    // Before Python 3.12 a str could exist without its final storage form, and the length, kind
    // and data macros need that form.
    if (PyUnicode_READY(o) < 0) throw PyErrorSet{};
#endif
    std::size_t begin = 0, end = static_cast<std::size_t>(PyUnicode_GET_LENGTH(o));
    // Requiring two characters keeps a lone parenthesis from being both the opening and the
    // closing one. Only one outer pair is removed: "(a, 1)" has length 6 and leaves positions 1 to
    // 5. With just one of the two present nothing is stripped, and the search decides.
    if (end >= 2 && PyUnicode_READ_CHAR(o, 0) == '(' && PyUnicode_READ_CHAR(o, static_cast<Py_ssize_t>(end - 1)) == ')') {
        ++begin;
        --end;
    }
    const auto match = search(o, begin, end);
    if (!match) raise_bad_reference_string(o);
    // The match offsets count from the start of `o`, not from `begin`, so they are used on `o`
    // unchanged.
    Ref name = Ref::steal(PyUnicode_Substring(o, static_cast<Py_ssize_t>(match->name_begin),
                                              static_cast<Py_ssize_t>(match->name_end)));
    ExternalObject value;
    // Converting the name can fail too: a lone surrogate in it raises UnicodeEncodeError before
    // the id is looked at.
    value.name = to_string(name.get());
    value.id = parse_id(o, match->id_begin, match->id_end);
    return value;
}

}  // namespace varnel::ext
