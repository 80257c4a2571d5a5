// varnel.Program: the class, its constructor, copy, procedure_index, the
// method table, and the registration step every builder ends with.
#include "ext/program.h"

#include "ext/convert.h"
#include "ext/native.h"

#include <array>
#include <limits>
#include <optional>

namespace varnel::ext {
namespace {

// Builds the Python type around a ProgramState, the pair of borrow flag and core program that each
// instance carries. The constructor and the copies both fill a ProgramState on the stack and move
// it into a new native object, so a failed conversion leaves no half-made instance. Methods reach
// that state through program_state and claim its borrow flag, shared to read and exclusive to add,
// before they touch the program. Builders finish in register_procedure, where a registry error
// becomes a Python exception.
constexpr const char* kClassDoc =
    "Program(capacity: int = None)\n--\n\n"
    "A pricing program.\n\n"
    "This class is implemented natively and exposed to Python as an extension\n"
    "class.  Its interface is delicate: you may prefer the `create_program`\n"
    "function of the `varnel` package.\n\n"
    "There are three rules to comply with:\n\n"
    "1. Each procedure is identified uniquely by an integer, and every method\n"
    "   takes an `index` parameter for that purpose.  Trying to reuse an index\n"
    "   raises a ValueError.\n\n"
    "2. Procedures that take sub-procedures require those sub-procedures to be\n"
    "   added first, and refer to them by their identifiers.\n\n"
    "3. The last procedure added to the program is the entry point of the\n"
    "   pricing program.\n\n"
    "The interface has two broad groups of methods: the methods whose names\n"
    "start with 'add_' build the program and update its default procedure; the\n"
    "other methods execute the program for a given demand.\n";

// Makes the object from the `type` Python passed in, where duplicate uses program_type(). An
// out-of-range hint raises before any Python object exists.
Ref program_new(PyTypeObject* type, const FastArgs& call) {
    static const Signature<1> sig{"Program", {"capacity"}, 0};
    auto [capacity] = sig.match(call);
    ProgramState state;
    // A null pointer means the argument was left out. That and None both keep the default-made
    // program, so 0 remains an ordinary hint that goes to with_capacity.
    if (capacity != nullptr && capacity != Py_None) {
        const std::uint64_t hint = convert_arg("capacity", [&] { return to_u64(capacity); });
        std::optional<Program> program = Program::with_capacity(hint);
        if (!program) raise(PyExc_OverflowError, "capacity exceeds the number of procedures a program can hold");
        state.program = std::move(*program);
    }
    return new_native(type, std::move(state));
}

// Does the work of copy, __copy__ and __deepcopy__. The shared use lasts until the function
// returns, so it covers the whole copy of the program.
Ref duplicate(PyObject* self) {
    ProgramState& state = program_state(self);
    SharedUse use(state.borrow);
    ProgramState copied;
    // Only the program is copied. The new state keeps its own fresh borrow flag, because the flag
    // tracks uses of one object and the source's is held shared right now.
    copied.program = state.program;
    return new_native(program_type(), std::move(copied));
}

Ref copy(PyObject* self, const FastArgs& call) {
    static const Signature<0> sig{"Program.copy", {}};
    sig.match(call);
    return duplicate(self);
}

// These signatures are constexpr and at namespace scope, unlike the local one in copy, because the
// method entries below pass them to method_doc as template arguments.
constexpr Signature<0> kCopyDunder{"Program.__copy__", {}};
constexpr Signature<1> kDeepcopy{"Program.__deepcopy__", {"memo"}, 0};

Ref copy_dunder(PyObject* self, const FastArgs& call) {
    kCopyDunder.match(call);
    return duplicate(self);
}

// A program holds no Python objects, so the memo has nothing to record.
Ref deepcopy(PyObject* self, const FastArgs& call) {
    // The match still checks the shape of the call: `memo` may be given or left out, and its value
    // is not looked at.
    kDeepcopy.match(call);
    return duplicate(self);
}

// The unsigned conversion matters for large indices: 2**64-1 reaches Python as that number, not as
// -1.
Ref get_procedure_index(PyObject* self) {
    ProgramState& state = program_state(self);
    SharedUse use(state.borrow);
    return Ref::steal(PyLong_FromUnsignedLongLong(state.program.entry()));
}

// The null setter makes the attribute read-only, so assigning to it raises AttributeError. The
// all-null entry ends the table.
PyGetSetDef getset[] = {
    {"procedure_index", &getter_entry<get_procedure_index>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ORDER: the declarations in program.h. Builders of other files go in at
// their marked places.
PyMethodDef methods[] = {
    program_copy_method(),
    program_add_identity_procedure_method(),
    program_add_undefined_procedure_method(),
    program_add_constant_procedure_method(),
    program_add_getattr_procedure_method(),
    program_add_varname_procedure_method(),
    program_add_formula_procedure_method(),
    program_add_ceil_procedure_method(),
    program_add_floor_procedure_method(),
    program_add_round_procedure_method(),
    program_add_setenv_procedure_method(),
    program_add_setfallback_procedure_method(),
    program_add_branching_procedure_with_validity_pred_method(),
    program_add_branching_procedure_with_execution_pred_method(),
    program_add_branching_procedure_with_quantity_pred_method(),
    program_add_branching_procedure_with_match_attr_pred_method(),
    program_add_branching_procedure_with_attr_in_range_pred_method(),
    program_add_matrix_procedure_method(),
    program_execute_method(),
    program_execute_many_method(),
    program_execute_arrow_method(),
    program_execute_arrow_stream_method(),
    program_explain_method(),
    program_coverage_method(),
    program_lint_method(),
    program_compare_method(),
    program_to_bytes_method(),
    program_from_bytes_method(),
    program_reduce_method(),
    program_copy_dunder_method(),
    program_deepcopy_method(),
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_init slot: program_new does all the setup, and object.__init__ ignores the
// constructor's arguments because the type has its own __new__.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, slot_function(&new_entry<program_new>)},
    {Py_tp_dealloc, slot_function(&native_dealloc<ProgramState>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// The size is that of the whole Native wrapper, so the C++ state lives inside the Python object.
// The 0 after it says that instances have no variable-length part.
PyType_Spec type_spec{"varnel.Program", sizeof(Native<ProgramState>), 0, kClassFlags, slots};

}  // namespace

PyTypeObject* program_type() { return lazy_type<type_spec>(); }

ProgramState& program_state(PyObject* self) noexcept { return native<ProgramState>(self); }

// No case needs a break, since each ends in a call that throws.
void vmerror_to_pyerr(const RegistryError& error) {
    switch (error.kind) {
        case RegistryErrorKind::DuplicatedProcedure: raise(PyExc_ValueError, "Duplicated procedure index");
        case RegistryErrorKind::MissingProcedure:
            raise_format(PyExc_ValueError, "Missing procedure index %llu", static_cast<unsigned long long>(error.index));
        case RegistryErrorKind::TooManyProcedures:
            raise_format(PyExc_OverflowError, "A program holds at most %llu procedures",
                         static_cast<unsigned long long>(Registry::kMaxProcedures));
    }
    // Reached only for a kind that no case names. It keeps the [[noreturn]] promise for such a
    // value.
    raise(PyExc_SystemError, "unknown registry error");
}

ProcedureIndex index_arg(const char* name, PyObject* o) {
    return convert_arg(name, [&] { return to_u64(o); });
}

// The add call returns an error or nothing. As vmerror_to_pyerr does not return, None is handed
// back only after a successful add; a second add under index 7, for example, ends in the
// ValueError for duplicates.
Ref register_procedure(ProgramState& program, ProcedureIndex index, Procedure procedure) {
    if (auto error = program.program.add(index, std::move(procedure))) vmerror_to_pyerr(*error);
    return none();
}

PyMethodDef program_copy_method() {
    return fastcall_method<copy>(
        "copy",
        "copy($self)\n--\n\n"
        "Make a deep copy of the program.\n\n"
        "You can use this to cache programs that need further procedures.\n"
        "After you created a program, you may want enclose its top procedure\n"
        "as the sup-procedure, but keep the original program unaffected.\n");
}

PyMethodDef program_copy_dunder_method() {
    return fastcall_method<copy_dunder>(kCopyDunder.name(), method_doc<kCopyDunder, "The same as `copy()`.">);
}

PyMethodDef program_deepcopy_method() {
    return fastcall_method<deepcopy>(kDeepcopy.name(), method_doc<kDeepcopy, "The same as `copy()`.">);
}

}  // namespace varnel::ext
