// The result class of Program.execute_arrow and its Arrow export. The column
// is shared (immutable) between the Python object and every array exported
// from it, so an exported array outlives the object, and releasing it needs
// no interpreter lock: consumers may release from any thread.
#include "ext/price_column_type.h"

#include "ext/native.h"

#include "core/arrow/arrow_abi.h"
#include "core/arrow/column_export.h"

#include <memory>
#include <new>

namespace varnel::ext {
namespace {

// `shape` must equal the column's size. It is set once, in new_price_column, and no code here
// changes it afterwards, so buffer views can point at it.
struct PriceColumnState {
    std::shared_ptr<const PriceColumn> column;
    Py_ssize_t shape = 0;  // the buffer protocol's shape and strides point here
    Py_ssize_t stride = sizeof(double);
};

PriceColumnState& state(PyObject* self) noexcept { return native<PriceColumnState>(self); }

// __arrow_c_array__(requested_schema=None): the column is float64; a
// requested schema is a wish the protocol lets a producer decline.
constexpr Signature<1> kArrowCArray{"PriceColumn.__arrow_c_array__", {"requested_schema"}, 0};
constexpr Signature<1> kToList{"PriceColumn.to_list", {"undefined"}};

Ref arrow_c_array(PyObject* self, const FastArgs& call) {
    kArrowCArray.match(call);
    // The braces zero the structure, so `release` starts out null. If the export throws before
    // filling it in, ExportDeleter sees the null and only frees the memory.
    ExportedSchema schema(new ArrowSchema{});
    export_schema(price_schema(""), *schema);
    ExportedArray array(new ArrowArray{});
    // The shared_ptr is passed rather than a plain reference, so that the array can hold the
    // column after this object is gone.
    export_prices(state(self).column, *array);
    return arrow_array_capsules(std::move(schema), std::move(array));
}

Ref to_list(PyObject* self, const FastArgs& call) {
    auto [undefined] = kToList.match(call);
    const PriceColumn& column = *state(self).column;
    const std::size_t n = column.size();
    // The slots start out null and the loop fills every one before the list is returned. If
    // creating a float fails midway, dropping the list is fine, as list deallocation accepts null
    // slots.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
        // PyList_SET_ITEM steals a reference, so each empty row needs its own reference to
        // `undefined`. A column of 1.5, no price, 2.0 gives [1.5, undefined, 2.0].
        Ref item = column.is_valid(i) ? Ref::steal(PyFloat_FromDouble(column.values()[i])) : Ref::borrow(undefined);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

Ref get_null_count(PyObject* self) {
    return Ref::steal(PyLong_FromSize_t(state(self).column->null_count()));
}

Py_ssize_t length(PyObject* self) noexcept { return state(self).shape; }

int get_buffer(PyObject* self, Py_buffer* view, int flags) noexcept {
    return guarded([&]() -> int {
        if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) raise(PyExc_BufferError, "the price column is read-only");
        PriceColumnState& s = state(self);
        static const double empty = 0.0;  // a valid address for a column of no rows
        const double* values = s.column->size() > 0 ? s.column->values() : &empty;
        // The const_cast only suits the type of `buf`; `readonly` below tells consumers not to
        // write.
        view->buf = const_cast<double*>(values);
        // The view owns a reference to this object, which keeps the values, `shape` and `stride`
        // alive until PyBuffer_Release drops it.
        view->obj = Ref::borrow(self).release();
        // The length is in bytes: three rows give 24.
        view->len = s.shape * static_cast<Py_ssize_t>(sizeof(double));
        view->itemsize = sizeof(double);
        view->readonly = 1;
        view->ndim = 1;
        view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("d") : nullptr;
        view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &s.shape : nullptr;
        // PyBUF_STRIDES includes the PyBUF_ND bit, so the whole mask has to be compared. A request
        // for PyBUF_ND alone gives a nonzero result here, yet must get null strides.
        view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &s.stride : nullptr;
        view->suboffsets = nullptr;
        view->internal = nullptr;
        return 0;
    });
}

constexpr const char* kClassDoc =
    "The prices of a table, one per row, from Program.execute_arrow.\n\n"
    "A read-only float64 column: `pyarrow.array(prices)` and `polars.Series(prices)`\n"
    "take it through the Arrow PyCapsule interface, with null where the program\n"
    "gives no price; `numpy.asarray(prices)` views it without a copy, with NaN\n"
    "there. `len(prices)`, `prices.null_count`, and `prices.to_list(undefined)`,\n"
    "which gives what `execute_many(demands, undefined)` gives.";

PyMethodDef methods[] = {
    fastcall_method<arrow_c_array>(
        kArrowCArray.name(),
        method_doc<kArrowCArray,
                   "Export the prices as an Arrow float64 array, null where there is no price:\n"
                   "a tuple of two PyCapsules, the schema and the array.">),
    fastcall_method<to_list>(kToList.name(),
                             method_doc<kToList,
                                        "The prices as a list of floats, with `undefined` itself where there is\n"
                                        "no price, as `execute_many` gives them.">),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"null_count", &getter_entry<get_null_count>, nullptr, "The number of rows without a price.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_dealloc, slot_function(&native_dealloc<PriceColumnState>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_sq_length, slot_function(&length)},
    {Py_bf_getbuffer, slot_function(&get_buffer)},
    {0, nullptr},
};

// Made by execute_arrow only: calling the class raises TypeError.
PyType_Spec type_spec{"varnel.PriceColumn", sizeof(Native<PriceColumnState>), 0,
                      kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

PyTypeObject* price_column_type() { return lazy_type<type_spec>(); }

Ref new_price_column(PriceColumn prices) {
    PriceColumnState s;
    // The size has to be read before the next line moves `prices` away.
    s.shape = static_cast<Py_ssize_t>(prices.size());
    s.column = std::make_shared<const PriceColumn>(std::move(prices));
    return new_native(price_column_type(), std::move(s));
}

// In the Arrow C data interface a consumer that takes over the contents sets `release` to null, so
// the contents are released at most once. The callback does not free the structure itself, hence
// the delete in both cases.
void ExportDeleter::operator()(ArrowSchema* schema) const noexcept {
    if (schema->release != nullptr) schema->release(schema);
    delete schema;
}

void ExportDeleter::operator()(ArrowArray* array) const noexcept {
    if (array->release != nullptr) array->release(array);
    delete array;
}

namespace {

// Capsule destructors, as the PyCapsule interface asks.
template <class T>
void destroy_capsule(PyObject* capsule, const char* name) noexcept {
    // The name must be the one the capsule was created with, or the lookup returns null with an
    // exception set. A destructor cannot raise, so the error is reported as unraisable.
    auto* structure = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
    if (structure == nullptr) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    ExportDeleter{}(structure);
}

void destroy_schema_capsule(PyObject* capsule) noexcept { destroy_capsule<ArrowSchema>(capsule, "arrow_schema"); }
void destroy_array_capsule(PyObject* capsule) noexcept { destroy_capsule<ArrowArray>(capsule, "arrow_array"); }

}  // namespace

Ref arrow_schema_capsule(ExportedSchema schema) {
    // On failure the structure goes with its unique_ptr, released.
    Ref capsule = Ref::steal(PyCapsule_New(schema.get(), "arrow_schema", &destroy_schema_capsule));
    // Ownership passes to the capsule only once it exists. Releasing earlier would leak the
    // structure if PyCapsule_New failed; not releasing would free it twice.
    schema.release();
    return capsule;
}

Ref arrow_array_capsules(ExportedSchema schema, ExportedArray array) {
    // On failure the structures go with their unique_ptr, released.
    Ref schema_capsule = arrow_schema_capsule(std::move(schema));
    // If this fails, the schema already belongs to its capsule, whose destructor cleans it up when
    // the Ref goes.
    Ref array_capsule = Ref::steal(PyCapsule_New(array.get(), "arrow_array", &destroy_array_capsule));
    array.release();
    // PyTuple_Pack takes its own references, so the tuple alone owns both capsules after the
    // return. The protocol expects the schema first.
    return Ref::steal(PyTuple_Pack(2, schema_capsule.get(), array_capsule.get()));
}

}  // namespace varnel::ext
