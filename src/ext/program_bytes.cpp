// Program.to_bytes, Program.from_bytes and Program.__reduce__: the program's
// saved form (docs/format.md), which pickling uses too.
#include "ext/native.h"
#include "ext/program.h"
#include "ext/saved_objects.h"

#include "core/serialize/saved.h"

namespace varnel::ext {
namespace {

// Turns a program into its saved bytes and back. Saving for to_bytes and for pickling goes through
// one helper, which holds a shared use only while it writes and returns a string of its own, so
// the Python result is made after the program is free again. Loading goes the other way: the bytes
// become a core program, which moves into a fresh state and then into a new object.
std::string saved_program(PyObject* self) {
    ProgramState& state = program_state(self);
    SharedUse use(state.borrow);
    return saved::save(state.program);
}

constexpr Signature<0> kToBytes{"Program.to_bytes", {}};
constexpr Signature<1> kFromBytes{"Program.from_bytes", {"data"}};
constexpr Signature<0> kReduce{"Program.__reduce__", {}};

Ref to_bytes(PyObject* self, const FastArgs& call) {
    kToBytes.match(call);
    const std::string bytes = saved_program(self);
    // The size is passed explicitly because the data is binary: a zero byte inside it must not end
    // the result.
    return Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// The unnamed parameter is the class. It is not used: the result is made from program_type() even
// when the call comes through a subclass.
Ref from_bytes(PyObject*, const FastArgs& call) {
    auto [data] = kFromBytes.match(call);
    const BytesArg bytes = convert_arg("data", [&] { return BytesArg(data); });
    saved::Loaded<Program> loaded = saved::load_program(bytes.bytes());
    // Must come before the dereference below, since a failed load leaves `value` empty.
    if (!loaded.value) raise_load_error(loaded.error);
    ProgramState state;
    state.program = std::move(*loaded.value);
    return new_native(program_type(), std::move(state));
}

Ref reduce(PyObject* self, const FastArgs& call) {
    kReduce.match(call);
    return reduce_to(saved_program(self));
}

}  // namespace

PyMethodDef program_to_bytes_method() {
    return fastcall_method<to_bytes>(kToBytes.name(),
                                     method_doc<kToBytes,
                                                "The program in a compact, versioned binary form, which `from_bytes`\n"
                                                "loads in this or any later version of the module.">);
}

PyMethodDef program_from_bytes_method() {
    // METH_CLASS makes Python pass the class instead of an instance, so no program is needed to
    // load one.
    return fastcall_method<from_bytes>(
        kFromBytes.name(),
        class_method_doc<kFromBytes,
                         "Load a program that `to_bytes` saved.  Data that is damaged, of a newer\n"
                         "format version or not a program raises ValueError.">,
        METH_CLASS);
}

PyMethodDef program_reduce_method() {
    return fastcall_method<reduce>(kReduce.name(), method_doc<kReduce, "Pickle support: the program's saved form.">);
}

}  // namespace varnel::ext
