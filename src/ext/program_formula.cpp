// Program.add_formula_procedure: parses the formula text when the procedure
// is added, so a program never holds a formula that does not parse.
#include "ext/convert.h"
#include "ext/errors.h"
#include "ext/formula_error.h"
#include "ext/native.h"
#include "ext/program.h"

#include <string_view>
#include <utility>
#include <vector>

namespace varnel::ext {
namespace {

// A list, a tuple or any other sequence of indices; a str is refused even
// though it is a sequence. The items are taken into a tuple first: an
// item's __index__ may run Python code that changes the caller's list.
std::vector<ProcRef> to_procedure_list(PyObject* sequence) {
    if (PyUnicode_Check(sequence) || !PySequence_Check(sequence)) raise_wrong_type(sequence, "Sequence");
    Ref items = Ref::steal(PySequence_Tuple(sequence));
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    std::vector<ProcRef> procedures;
    procedures.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) procedures.emplace_back(to_u64(PyTuple_GET_ITEM(items.get(), i)));
    return procedures;
}

Ref add_formula_procedure(PyObject* self, const FastArgs& call) {
    static const Signature<3> sig{"Program.add_formula_procedure", {"index", "code", "procedures"}};
    auto [index, code, procedures] = sig.match(call);
    ProgramState& program = program_state(self);
    ExclusiveUse use(program.borrow);
    const ProcedureIndex i = index_arg("index", index);
    const std::string_view text = convert_arg("code", [&] { return to_string_view(code); });
    std::vector<ProcRef> subprocedures = convert_arg("procedures", [&] { return to_procedure_list(procedures); });
    Formula::Parsed parsed = Formula::from_code(text);
    if (!parsed.ok) raise_formula_error(parsed);
    return register_procedure(program, i, FormulaProcedure{std::move(parsed.formula), std::move(subprocedures)});
}

}  // namespace

PyMethodDef program_add_formula_procedure_method() {
    return fastcall_method<add_formula_procedure>(
        "add_formula_procedure",
        "add_formula_procedure(index: ProcedureIndex, code: str, procedures: List[ProcedureIndex])\n--\n\n"
        "Add a FormulaProcedure to the current program with the given `index`.\n\n"
        "All sub-procedures must have been already added to the program.\n"
        "Otherwise, raise a ValueError.");
}

}  // namespace varnel::ext
