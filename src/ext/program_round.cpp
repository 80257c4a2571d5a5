// Program.add_round_procedure: decimal rounding of a sub-procedure's result,
// with the rounding method given by its Python name.
#include "ext/convert.h"
#include "ext/float_round.h"
#include "ext/native.h"
#include "ext/program.h"

namespace varnel::ext {
namespace {

// Converts the four arguments and registers a Round over the sub-procedure, under an exclusive
// borrow of the program. The rounding itself takes place when the program runs.
Ref add_round_procedure(PyObject* self, const FastArgs& call) {
    static const Signature<4> sig{"Program.add_round_procedure", {"index", "digits", "method", "proc"}};
    auto [index, digits, method, proc] = sig.match(call);
    ProgramState& program = program_state(self);
    ExclusiveUse use(program.borrow);
    const ProcedureIndex i = index_arg("index", index);
    // Held in an unsigned byte, so the stored count lies between 0 and 255.
    const std::uint8_t d = convert_arg("digits", [&] { return to_u8(digits); });
    const std::string_view name = convert_arg("method", [&] { return to_string_view(method); });
    const ProcedureIndex p = index_arg("proc", proc);
    // The method name is looked up only here, so a `proc` that fails to convert is reported before
    // the name is examined.
    return register_procedure(program, i, Round{d, to_rounding_method(name), p});
}

}  // namespace

PyMethodDef program_add_round_procedure_method() {
    return fastcall_method<add_round_procedure>(
        "add_round_procedure",
        "add_round_procedure(index: ProcedureIndex, digits: int, method: str, proc: ProcedureIndex)\n--\n\n"
        "Add a RoundProcedure to the current program with the given\n`index`.");
}

}  // namespace varnel::ext
