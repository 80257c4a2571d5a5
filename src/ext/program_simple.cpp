// The simple builders of varnel.Program: procedures that need no parsing and
// no nested structures. Each follows the add_ protocol of program.h.
#include "ext/convert.h"
#include "ext/native.h"
#include "ext/program.h"
#include "ext/typed_value.h"

#include <optional>
#include <string>

namespace varnel::ext {
namespace {

// The builders whose only argument besides `index` is one sub-procedure.
template <class Kind>
Ref add_wrapping_procedure(const Signature<2>& sig, PyObject* self, const FastArgs& call) {
    auto [index, proc] = sig.match(call);
    ProgramState& program = program_state(self);
    // Taken before the arguments are converted and held until registration ends: a conversion may
    // run Python code, which could reach this same program again.
    ExclusiveUse use(program.borrow);
    const ProcedureIndex i = index_arg("index", index);
    const ProcedureIndex p = index_arg("proc", proc);
    // Kind must be constructible in braces from a single ProcedureIndex; that is all a further
    // wrapping kind has to offer.
    return register_procedure(program, i, Kind{p});
}

// The static Signature is built on the first call and reused, and carries this builder's own name
// into the shared template.
Ref add_identity_procedure(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"Program.add_identity_procedure", {"index", "proc"}};
    return add_wrapping_procedure<Identity>(sig, self, call);
}

// Only the Kind and the Signature differ from the identity builder; the rounding up happens when
// the program runs.
Ref add_ceil_procedure(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"Program.add_ceil_procedure", {"index", "proc"}};
    return add_wrapping_procedure<Ceil>(sig, self, call);
}

Ref add_floor_procedure(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"Program.add_floor_procedure", {"index", "proc"}};
    return add_wrapping_procedure<Floor>(sig, self, call);
}

// The trailing 1 in the Signature makes `index` the only required argument, so `title` may arrive
// as a null pointer.
Ref add_undefined_procedure(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"Program.add_undefined_procedure", {"index", "title"}, 1};
    auto [index, title] = sig.match(call);
    ProgramState& program = program_state(self);
    ExclusiveUse use(program.borrow);
    const ProcedureIndex i = index_arg("index", index);
    std::optional<std::string> t;
    // A title left out (null) and an explicit None are treated alike: both leave the optional
    // without a value. The null test has to stay, since to_string is meant for a real object.
    if (title != nullptr && title != Py_None) t = convert_arg("title", [&] { return to_string(title); });
    return register_procedure(program, i, ReturnUndefined{std::move(t)});
}

// The number is converted once, here, and stored as a double; later runs never go back to the
// Python object.
Ref add_constant_procedure(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"Program.add_constant_procedure", {"index", "value"}};
    auto [index, value] = sig.match(call);
    ProgramState& program = program_state(self);
    ExclusiveUse use(program.borrow);
    const ProcedureIndex i = index_arg("index", index);
    const double v = convert_arg("value", [&] { return to_f64(value); });
    return register_procedure(program, i, ReturnConstant{v});
}

// The name is copied into a std::string and moved into the procedure, so it does not depend on the
// Python str staying alive.
Ref add_getattr_procedure(PyObject* self, const FastArgs& call) {
    static const Signature<2> sig{"Program.add_getattr_procedure", {"index", "attr"}};
    auto [index, attr] = sig.match(call);
    ProgramState& program = program_state(self);
    ExclusiveUse use(program.borrow);
    const ProcedureIndex i = index_arg("index", index);
    std::string name = convert_arg("attr", [&] { return to_string(attr); });
    return register_procedure(program, i, GetAttribute(std::move(name)));
}

// The third argument is called `fallback` here because `default` is a C++ keyword; the Signature
// and the error label keep the Python name.
Ref add_varname_procedure(PyObject* self, const FastArgs& call) {
    static const Signature<3> sig{"Program.add_varname_procedure", {"index", "varname", "default"}};
    auto [index, varname, fallback] = sig.match(call);
    ProgramState& program = program_state(self);
    ExclusiveUse use(program.borrow);
    const ProcedureIndex i = index_arg("index", index);
    // The variable is stored as a Symbol rather than as text, unlike the attribute name in
    // add_getattr_procedure.
    const Symbol name = convert_arg("varname", [&] { return to_symbol(varname); });
    const double d = convert_arg("default", [&] { return to_f64(fallback); });
    return register_procedure(program, i, GetVariable{name, d});
}

// The counterpart of add_wrapping_procedure for kinds that also carry an environment. Arguments
// are converted in the order of the Signature, so with several bad ones the leftmost is reported.
template <class Kind>
Ref add_environment_procedure(const Signature<3>& sig, PyObject* self, const FastArgs& call) {
    auto [index, environment, proc] = sig.match(call);
    ProgramState& program = program_state(self);
    ExclusiveUse use(program.borrow);
    const ProcedureIndex i = index_arg("index", index);
    // Not const, because the finished environment is moved into the procedure below instead of
    // being copied.
    Environment env = convert_arg("environment", [&] { return to_environment(environment); });
    const ProcedureIndex p = index_arg("proc", proc);
    return register_procedure(program, i, Kind{std::move(env), p});
}

// SetEnv and SetFallback take the same arguments and share the whole path; the type alone tells
// the engine which of the two was meant.
Ref add_setenv_procedure(PyObject* self, const FastArgs& call) {
    static const Signature<3> sig{"Program.add_setenv_procedure", {"index", "environment", "proc"}};
    return add_environment_procedure<SetEnv>(sig, self, call);
}

Ref add_setfallback_procedure(PyObject* self, const FastArgs& call) {
    static const Signature<3> sig{"Program.add_setfallback_procedure", {"index", "environment", "proc"}};
    return add_environment_procedure<SetFallback>(sig, self, call);
}

}  // namespace

// The template argument fixes at compile time which builder runs. The name is written here and
// again in that builder's Signature, so a rename must change both.
PyMethodDef program_add_identity_procedure_method() {
    return fastcall_method<add_identity_procedure>(
        "add_identity_procedure",
        "add_identity_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
        "Add an IdentityProcedure to the current program with the given `index`");
}

// The `= None` in the text mirrors the optional `title` in the Signature. The two are kept in step
// by hand.
PyMethodDef program_add_undefined_procedure_method() {
    return fastcall_method<add_undefined_procedure>(
        "add_undefined_procedure",
        "add_undefined_procedure(index: int, title: str = None)\n--\n\n"
        "Add an UndefinedProcedure to the current program with the given `index`.");
}

// CPython splits the docstring at the `--` line and offers the part before it as
// __text_signature__, which works only if the text starts with the method's name and a
// parenthesis.
PyMethodDef program_add_constant_procedure_method() {
    return fastcall_method<add_constant_procedure>(
        "add_constant_procedure",
        "add_constant_procedure(index: int, value: float)\n--\n\n"
        "Add a ConstantProcedure to the current program with the given `index`.");
}

PyMethodDef program_add_getattr_procedure_method() {
    return fastcall_method<add_getattr_procedure>(
        "add_getattr_procedure",
        "add_getattr_procedure(index: int, attr: str)\n--\n\n"
        "Add a GetAttributeProcedure to the current program with the given\n`index`.");
}

// The documented parameter is `default`, the name the Signature matches, not the C++ local
// `fallback`.
PyMethodDef program_add_varname_procedure_method() {
    return fastcall_method<add_varname_procedure>(
        "add_varname_procedure",
        "add_varname_procedure(index: ProcedureIndex, varname: str, default: float, /)\n--\n\n"
        "Add a procedure reading the variable `varname` to the current program with\n"
        "the given `index`.");
}

PyMethodDef program_add_ceil_procedure_method() {
    return fastcall_method<add_ceil_procedure>(
        "add_ceil_procedure",
        "add_ceil_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
        "Add a CeilRoundingProcedure to the current program with the given\n`index`.");
}

PyMethodDef program_add_floor_procedure_method() {
    return fastcall_method<add_floor_procedure>(
        "add_floor_procedure",
        "add_floor_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
        "Add a FloorRoundingProcedure to the current program with the given\n`index`.");
}

PyMethodDef program_add_setenv_procedure_method() {
    return fastcall_method<add_setenv_procedure>(
        "add_setenv_procedure",
        "add_setenv_procedure(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)\n--\n\n"
        "Add a SetEnvProcedure to the current program with the given `index`.");
}

// Binds the SetFallback builder; swapping it with the setenv one would still compile, since both
// have the same type.
PyMethodDef program_add_setfallback_procedure_method() {
    return fastcall_method<add_setfallback_procedure>(
        "add_setfallback_procedure",
        "add_setfallback_procedure(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)\n--\n\n"
        "Add a SetFallbackEnvProcedure to the current program with the given\n`index`.");
}

}  // namespace varnel::ext
