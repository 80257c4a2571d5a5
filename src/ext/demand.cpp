// varnel.UnitaryDemand and varnel.NullDemand.
#include "ext/demand.h"

#include "ext/convert.h"
#include "ext/datetime_convert.h"
#include "ext/dict_items.h"
#include "ext/native.h"
#include "ext/saved_objects.h"
#include "ext/typed_value.h"

#include <utility>
#include <vector>

namespace varnel::ext {
namespace {

// Each value's text is copied into the builder as soon as it is viewed.
void add_attributes(UnitaryDemand::Builder& builder, PyObject* o) {
    // This check must come first, as the dict walk reads the size with a macro that does not check
    // the type.
    if (!PyDict_Check(o)) raise_wrong_type(o, "dict");
    for_each_dict_item(o, [&](PyObject* key, PyObject* value) {
        // The key is converted before its value, so a bad name is reported ahead of a bad value in
        // the same item.
        const Symbol name = to_symbol(key);
        builder.add(name, to_value_view(value));
    });
}

// Each signature serves three uses: matching the call's arguments, naming the method in the table
// and producing its docstring. The order of the names is the order in which `match` hands the
// arguments back.
constexpr Signature<4> kUnitaryDemand{"UnitaryDemand", {"date", "quantity", "start_date", "attrs"}};
constexpr Signature<0> kDefault{"UnitaryDemand.default", {}};
constexpr Signature<1> kAttr{"UnitaryDemand.attr", {"attr"}};
constexpr Signature<2> kReplaceAttr{"UnitaryDemand.replace_attr", {"attr", "value"}};

Ref unitary_demand_new(PyTypeObject* type, const FastArgs& call) {
    auto [date, quantity, start_date, attrs] = kUnitaryDemand.match(call);
    // Arguments are converted in signature order, so with several bad ones the first is the one
    // reported. The Python object is made last, once each conversion has succeeded, and a failure
    // leaves no half-built demand behind.
    const BareDateTime date_value = convert_arg("date", [&] { return to_datetime(date); });
    const double quantity_value = convert_arg("quantity", [&] { return to_f64(quantity); });
    const BareDateTime start_value = convert_arg("start_date", [&] { return to_datetime(start_date); });
    UnitaryDemand::Builder builder;
    convert_arg("attrs", [&] { add_attributes(builder, attrs); });
    return new_native(type, builder.build(date_value, quantity_value, start_value));
}

Ref default_demand(PyObject*, const FastArgs& call) {
    // Matched only to check the arguments, as there is nothing to unpack.
    kDefault.match(call);
    return new_native(unitary_demand_type(), UnitaryDemand());
}

Ref attr(PyObject* self, const FastArgs& call) {
    auto [name] = kAttr.match(call);
    // The name goes in as text and not through to_symbol, so a look-up adds nothing to the
    // binding's name cache. An absent attribute gives none() instead of an exception.
    const std::optional<ValueView> value = unitary_demand_value(self).attr(to_string_view(name));  // no argument prefix here
    return value ? value_view_to_py(*value) : none();
}

Ref replace_attr(PyObject* self, const FastArgs& call) {
    auto [name, value] = kReplaceAttr.match(call);
    const Symbol symbol = convert_arg("attr", [&] { return to_symbol(name); });
    TypedValue converted = convert_arg("value", [&] { return to_typed_value(value); });
    // `self` stays as it was: the engine returns another demand, which goes into a new Python
    // object. This keeps demands immutable for readers that run without the interpreter lock.
    return new_native(unitary_demand_type(), unitary_demand_value(self).replace_attr(symbol, converted));
}

Ref get_date(PyObject* self) { return datetime_to_py(unitary_demand_value(self).date()); }

// The type made from the spec keeps pointing at this table, so it needs static storage. The null
// entry marks its end.
PyMethodDef unitary_methods[] = {
    fastcall_method<default_demand>(kDefault.name(), class_method_doc<kDefault>, METH_CLASS),
    fastcall_method<attr>(kAttr.name(), method_doc<kAttr>),
    fastcall_method<replace_attr>(kReplaceAttr.name(), method_doc<kReplaceAttr>),
    unitary_demand_reduce_method(),
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes `date` read-only: assigning to it raises AttributeError.
PyGetSetDef unitary_getset[] = {
    {"date", &getter_entry<get_date>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot unitary_slots[] = {
    {Py_tp_doc, const_cast<char*>(function_doc<kUnitaryDemand>)},
    {Py_tp_new, slot_function(&new_entry<unitary_demand_new>)},
    {Py_tp_dealloc, slot_function(&native_dealloc<UnitaryDemand>)},
    {Py_tp_methods, unitary_methods},
    {Py_tp_getset, unitary_getset},
    {0, nullptr},
};

// The size must be that of the payload which unitary_demand_new stores, native_dealloc destroys
// and unitary_demand_value reads. Change the payload type in all of them together.
PyType_Spec unitary_spec{"varnel.UnitaryDemand", sizeof(Native<UnitaryDemand>), 0, kClassFlags, unitary_slots};

// An empty payload, so that NullDemand can use the same construction and deallocation templates as
// the classes that hold a value.
struct Nothing {};

Ref null_demand_new(PyTypeObject* type, const FastArgs& call) {
    static const Signature<0> sig{"NullDemand", {}};
    sig.match(call);
    return new_native(type, Nothing{});
}

PyMethodDef null_methods[] = {
    null_demand_reduce_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot null_slots[] = {
    {Py_tp_doc, const_cast<char*>("NullDemand()\n--\n\n"
                                  "The null demand: a demand that carries nothing.\n\n"
                                  "Use it to test procedures whose result does not depend on the demand.")},
    {Py_tp_new, slot_function(&new_entry<null_demand_new>)},
    {Py_tp_dealloc, slot_function(&native_dealloc<Nothing>)},
    {Py_tp_methods, null_methods},
    {0, nullptr},
};

PyType_Spec null_spec{"varnel.NullDemand", sizeof(Native<Nothing>), 0, kClassFlags, null_slots};

}  // namespace

PyTypeObject* unitary_demand_type() { return lazy_type<unitary_spec>(); }

PyTypeObject* null_demand_type() { return lazy_type<null_spec>(); }

bool is_unitary_demand(PyObject* o) { return PyObject_TypeCheck(o, unitary_demand_type()); }

const UnitaryDemand& to_unitary_demand(PyObject* o) {
    // The check is what makes the unchecked access below valid. The reference points into `o`, so
    // the caller must keep `o` alive while using it.
    if (!is_unitary_demand(o)) raise_wrong_type(o, "UnitaryDemand");
    return unitary_demand_value(o);
}

const UnitaryDemand& unitary_demand_value(PyObject* o) noexcept { return native<UnitaryDemand>(o); }

DemandBatch collect_demands(PyObject* sequence) {
    // A str is itself a sequence and would pass the next test. An empty one would then give an
    // empty batch without any error.
    if (PyUnicode_Check(sequence)) raise(PyExc_TypeError, "a str is not a sequence of demands");
    // PySequence_Fast alone takes any iterable. This test turns away sets, dicts and generators
    // first.
    if (!PySequence_Check(sequence)) raise_wrong_type(sequence, "Sequence");
    // A list or tuple comes back as itself and anything else as a new list, so `fast` may be the
    // caller's own object.
    Ref fast = Ref::steal(PySequence_Fast(sequence, "expected a sequence of UnitaryDemand"));
    // From here on no Python code runs until the batch is complete, so the
    // items cannot change under the loop.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    PyTypeObject* const demand_type = unitary_demand_type();  // final: no subclass to allow for
    DemandBatch batch;
    // With room reserved for both vectors, the loop never reallocates.
    batch.owners.reserve(static_cast<std::size_t>(n));
    batch.demands.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A wrong item throws out of the loop, and destroying `batch` releases the references
        // taken so far.
        if (!Py_IS_TYPE(items[i], demand_type)) raise_wrong_type(items[i], "UnitaryDemand");
        // Both vectors grow together, so demands[i] points into the object that owners[i] keeps
        // alive. Dropping an owner early would leave its pointer dangling.
        batch.owners.push_back(Ref::borrow(items[i]));
        batch.demands.push_back(&unitary_demand_value(items[i]));
    }
    return batch;
}

}  // namespace varnel::ext
