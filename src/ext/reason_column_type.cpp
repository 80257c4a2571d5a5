// The reasons class of Program.execute_arrow and its Arrow export: int32
// indices with a utf8 dictionary of the distinct reasons. As with the
// prices, the column is shared between the object and every exported array
// (and, separately, its dictionary, which a consumer may move out and keep),
// so releases need no interpreter lock and may come in any order.
#include "ext/reason_column_type.h"

#include "ext/price_column_type.h"
#include "ext/native.h"

#include "core/arrow/arrow_abi.h"
#include "core/arrow/column_export.h"

#include <memory>
#include <vector>

namespace varnel::ext {
namespace {

using Column = std::shared_ptr<const ReasonColumn>;

struct ReasonColumnState {
    Column column;
};

const ReasonColumn& column_of(PyObject* self) noexcept { return *native<ReasonColumnState>(self).column; }

// __arrow_c_array__(requested_schema=None): a requested schema is a wish
// the protocol lets a producer decline.
constexpr Signature<1> kArrowCArray{"ReasonColumn.__arrow_c_array__", {"requested_schema"}, 0};
constexpr Signature<0> kToList{"ReasonColumn.to_list", {}};

Ref arrow_c_array(PyObject* self, const FastArgs& call) {
    kArrowCArray.match(call);
    ExportedSchema schema(new ArrowSchema{});
    export_schema(reason_schema(""), *schema);
    ExportedArray array(new ArrowArray{});
    export_reasons(native<ReasonColumnState>(self).column, *array);
    return arrow_array_capsules(std::move(schema), std::move(array));
}

Ref to_list(PyObject* self, const FastArgs& call) {
    kToList.match(call);
    const ReasonColumn& column = column_of(self);
    // One str per distinct reason, shared by its rows.
    std::vector<Ref> words;
    words.reserve(column.reasons());
    for (std::size_t k = 0; k < column.reasons(); ++k) {
        const std::string& word = column.reason(k);
        words.push_back(Ref::steal(
            PyUnicode_DecodeUTF8(word.data(), static_cast<Py_ssize_t>(word.size()), "backslashreplace")));
    }
    const std::size_t n = column.size();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = column.is_valid(i) ? words[static_cast<std::size_t>(column.indices()[i])].get() : Py_None;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref::borrow(item).release());
    }
    return list;
}

Ref get_null_count(PyObject* self) { return Ref::steal(PyLong_FromSize_t(column_of(self).null_count())); }

Py_ssize_t length(PyObject* self) noexcept { return static_cast<Py_ssize_t>(column_of(self).size()); }

constexpr const char* kClassDoc =
    "Why each row of a table has no price, from Program.execute_arrow(..., reasons=True).\n\n"
    "A read-only dictionary-encoded string column: null where the row has a price,\n"
    "else the reason, the title of the undefined result (\"undefined, no reason\n"
    "given\" where it has none). `pyarrow.array(reasons)` and `polars.Series(reasons)`\n"
    "take it through the Arrow PyCapsule interface. `len(reasons)`,\n"
    "`reasons.null_count` (the rows with a price), and `reasons.to_list()`.";

PyMethodDef methods[] = {
    fastcall_method<arrow_c_array>(
        kArrowCArray.name(),
        method_doc<kArrowCArray,
                   "Export the reasons as an Arrow dictionary array of int32 indices and\n"
                   "utf8 values, null where there is a price: a tuple of two PyCapsules,\n"
                   "the schema and the array.">),
    fastcall_method<to_list>(
        kToList.name(),
        method_doc<kToList, "The reasons as a list: None where there is a price, else a str.">),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"null_count", &getter_entry<get_null_count>, nullptr, "The number of rows with a price.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_dealloc, slot_function(&native_dealloc<ReasonColumnState>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_sq_length, slot_function(&length)},
    {0, nullptr},
};

// Made by execute_arrow only: calling the class raises TypeError.
PyType_Spec type_spec{"varnel.ReasonColumn", sizeof(Native<ReasonColumnState>), 0,
                      kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

PyTypeObject* reason_column_type() { return lazy_type<type_spec>(); }

Ref new_reason_column(ReasonColumn reasons) {
    ReasonColumnState s;
    s.column = std::make_shared<const ReasonColumn>(std::move(reasons));
    return new_native(reason_column_type(), std::move(s));
}

}  // namespace varnel::ext
