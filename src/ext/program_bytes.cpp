// Program.to_bytes, Program.from_bytes and Program.__reduce__: the program's
// saved form (docs/format.md), which pickling uses too.
#include "ext/native.h"
#include "ext/program.h"
#include "ext/saved_objects.h"

#include "core/serialize/saved.h"

namespace varnel::ext {
namespace {

std::string saved_program(PyObject* self) {
    ProgramState& state = program_state(self);
    SharedUse use(state.borrow);
    return saved::save(state.program);
}

Ref to_bytes(PyObject* self, const FastArgs& call) {
    static const Signature<0> sig{"Program.to_bytes", {}};
    sig.match(call);
    const std::string bytes = saved_program(self);
    return Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

Ref from_bytes(PyObject*, const FastArgs& call) {
    static const Signature<1> sig{"Program.from_bytes", {"data"}};
    auto [data] = sig.match(call);
    const BytesArg bytes = convert_arg("data", [&] { return BytesArg(data); });
    saved::Loaded<Program> loaded = saved::load_program(bytes.bytes());
    if (!loaded.value) raise_load_error(loaded.error);
    ProgramState state;
    state.program = std::move(*loaded.value);
    return new_native(program_type(), std::move(state));
}

Ref reduce(PyObject* self, const FastArgs& call) {
    static const Signature<0> sig{"Program.__reduce__", {}};
    sig.match(call);
    return reduce_to(saved_program(self));
}

}  // namespace

PyMethodDef program_to_bytes_method() {
    return fastcall_method<to_bytes>(
        "to_bytes",
        "to_bytes($self)\n--\n\n"
        "The program in a compact, versioned binary form, which `from_bytes`\n"
        "loads in this or any later version of the module.");
}

PyMethodDef program_from_bytes_method() {
    return fastcall_method<from_bytes>(
        "from_bytes",
        "from_bytes($cls, data)\n--\n\n"
        "Load a program that `to_bytes` saved.  Data that is damaged, of a newer\n"
        "format version or not a program raises ValueError.",
        METH_CLASS);
}

PyMethodDef program_reduce_method() {
    return fastcall_method<reduce>("__reduce__", "__reduce__($self)\n--\n\nPickle support: the program's saved form.");
}

}  // namespace varnel::ext
