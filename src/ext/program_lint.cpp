// Program.lint: the engine's findings on a program as a list of dicts of
// plain data (int, str, None), in the engine's order.
#include "ext/native.h"
#include "ext/program.h"

#include "core/lint/lint.h"
#include "core/model/kind_word.h"

#include <string>
#include <vector>

namespace varnel::ext {
namespace {

// Inspects the program without running it and reports each finding as a dict, in a list that keeps
// the engine's order. Findings name procedures by registry slot, so indices, kind words and
// messages are looked up while the shared borrow that covered the engine's pass is still held. A
// program with no findings gives an empty list, not None.
Ref text(std::string_view s) { return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

// Tests whether a position is present, not its value: position 0 comes out as 0, and only a
// missing one as None.
Ref position(const std::optional<std::uint64_t>& p) {
    return p ? Ref::steal(PyLong_FromUnsignedLongLong(*p)) : none();
}

void set_item(PyObject* dict, const char* key, const Ref& value) {
    if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PyErrorSet{};
}

constexpr Signature<0> kLint{"Program.lint", {}};

Ref lint(PyObject* self, const FastArgs& call) {
    kLint.match(call);
    ProgramState& state = program_state(self);
    SharedUse use(state.borrow);
    const Registry& registry = state.program.registry();
    const ProcedureIndex entry = state.program.entry();
    const std::vector<Finding> findings = varnel::lint(registry, entry);
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(findings.size())));
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const Finding& f = findings[i];
        Ref dict = Ref::steal(PyDict_New());
        // The slot is internal to the registry; callers get the index under which the procedure
        // was added.
        set_item(dict.get(), "index", Ref::steal(PyLong_FromUnsignedLongLong(registry.index_at(f.slot))));
        set_item(dict.get(), "kind", text(kind_word(registry.at_slot(f.slot))));
        set_item(dict.get(), "position", position(f.position));
        set_item(dict.get(), "finding", text(finding_word(f.kind)));
        set_item(dict.get(), "by", position(f.by));
        set_item(dict.get(), "message", text(finding_message(registry, entry, f)));
        // The list takes over the dict's reference, so the Ref has to let go of it.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
    }
    return list;
}

}  // namespace

PyMethodDef program_lint_method() {
    return fastcall_method<lint>(
        kLint.name(),
        method_doc<kLint,
                   "Look for what never takes part in pricing, whatever the demand: matrix\n"
                   "rows and branches that never decide and procedures the entry point\n"
                   "never reaches.  A list of dicts with the procedure's index and kind,\n"
                   "the position of the row or branch (None for a whole procedure), the\n"
                   "finding, the position of the earlier row or branch that covers it\n"
                   "(else None) and a message.">);
}

}  // namespace varnel::ext
