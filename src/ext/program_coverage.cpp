// Program.coverage: what a table of demands used of the program, counted by
// the engine on the worker pool with the interpreter lock released, and
// returned as plain Python data (dicts, lists, str, int) that json.dumps
// takes. The demands come as Arrow columns, pulled batch by batch as
// execute_arrow pulls them, or as a sequence of UnitaryDemand.
#include "ext/arrow_args.h"
#include "ext/arrow_batches.h"
#include "ext/convert.h"
#include "ext/demand.h"
#include "ext/interpreter_lock.h"
#include "ext/native.h"
#include "ext/program.h"

#include "core/arrow/table.h"
#include "core/coverage.h"
#include "core/model/kind_word.h"

#include <exception>
#include <optional>

namespace varnel::ext {
namespace {

// Runs the program over the demands to tally what each procedure did, then turns the tally into
// nested Python dicts. One Coverage object gathers the counts: Arrow data adds to it batch by
// batch, a sequence of demands in a single parallel run. A failure in that run comes back as a
// stored exception and is rethrown here, once the interpreter lock is held again. The dicts are
// built last, still under the shared borrow, because the tally is addressed by registry slot and
// must be read against the registry it was sized from.
void check(const BatchOutcome& outcome) {
    if (!outcome.complete()) std::rethrow_exception(outcome.failure);
}

Ref count(std::uint64_t n) { return Ref::steal(PyLong_FromUnsignedLongLong(n)); }

// Keeps the position of each counter, zeros included: {3, 0, 5} becomes [3, 0, 5], so a reader can
// match entry i to branch or row i.
Ref counts(const std::vector<std::uint64_t>& by_position) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(by_position.size())));
    for (std::size_t i = 0; i < by_position.size(); ++i) {
        // PyList_SET_ITEM takes over the reference, hence release(): otherwise the Ref would drop
        // a reference the list now owns.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), count(by_position[i]).release());
    }
    return list;
}

// The dict takes a reference of its own, so the caller's Ref stays valid. On failure the Python
// error is already set, and PyErrorSet only unwinds to it.
void set_item(PyObject* dict, const char* key, const Ref& value) {
    if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PyErrorSet{};
}

// The keys depend on the kind: a procedure that is neither branching nor a matrix gets just kind,
// runs and undefined.
Ref procedure_entry(const Procedure& procedure, const ProcedureUse& use) {
    Ref entry = Ref::steal(PyDict_New());
    const std::string_view kind = kind_word(procedure);
    set_item(entry.get(), "kind", Ref::steal(PyUnicode_FromStringAndSize(kind.data(), static_cast<Py_ssize_t>(kind.size()))));
    set_item(entry.get(), "runs", count(use.runs));
    set_item(entry.get(), "undefined", count(use.undefined));
    const bool branching = std::holds_alternative<MatchBranch>(procedure) || std::holds_alternative<MatchBacktrackingBranch>(procedure);
    if (branching) {
        // One counter per branch, so the size is the number of branches. With decided {4, 0, 1}
        // and none 2, the entry has branches 3, ran [4, 0, 1] and none 2.
        set_item(entry.get(), "branches", count(use.decided.size()));
        set_item(entry.get(), "ran", counts(use.decided));
        set_item(entry.get(), "none", count(use.none));
        if (std::holds_alternative<MatchBacktrackingBranch>(procedure)) set_item(entry.get(), "abandoned", counts(use.abandoned));
    } else if (std::holds_alternative<Matrix>(procedure)) {
        // "rows" is how many there are, "row" is the list of counts, one for each of them.
        set_item(entry.get(), "rows", count(use.decided.size()));
        set_item(entry.get(), "row", counts(use.decided));
        set_item(entry.get(), "none", count(use.none));
    }
    return entry;
}

Ref coverage_dict(const Registry& registry, const Coverage& coverage) {
    Ref procedures = Ref::steal(PyDict_New());
    // A slot is the procedure's place in the registry, its index the number the caller knows it
    // by. The same slot must address both registry and coverage; only the key is translated, so a
    // procedure at slot 0 with index 7 appears under 7.
    for (std::uint32_t slot = 0; slot < registry.size(); ++slot) {
        Ref index = count(registry.index_at(slot));
        if (PyDict_SetItem(procedures.get(), index.get(), procedure_entry(registry.at_slot(slot), coverage.procedures[slot]).get()) < 0) {
            throw PyErrorSet{};
        }
    }
    Ref out = Ref::steal(PyDict_New());
    set_item(out.get(), "demands", count(coverage.demands));
    set_item(out.get(), "priced", count(coverage.priced));
    set_item(out.get(), "procedures", procedures);
    return out;
}

// `data` by position, the column names by keyword.
constexpr Signature<4> kCoverage{"Program.coverage",
                                 {"data", "date", "quantity", "start_date"},
                                 1,
                                 1,
                                 3,
                                 {nullptr, "'date'", "'quantity'", "'start_date'"}};

Ref coverage(PyObject* self, const FastArgs& call) {
    auto [data, date, quantity, start_date] = kCoverage.match(call);
    ProgramState& state = program_state(self);
    SharedUse use(state.borrow);
    const DemandColumns names = demand_columns_args(date, quantity, start_date);
    // Resolved under the interpreter lock, as for pricing (see execute_many).
    const std::shared_ptr<const plan::Plan> plan = state.program.plan();
    // Sized from the registry that coverage_dict walks later, so each slot has an entry even when
    // no demand arrives.
    Coverage counted(state.program.registry());
    if (holds_arrow_data(data)) {
        // The callback captures `counted` by reference, so successive batches add to the same
        // tally.
        for_each_column_batch(data, names, [&](const ColumnBatch& batch) {
            return cover_columns(state.program.registry(), state.program.entry(), *plan, batch, counted);
        });
    } else {
        const DemandBatch batch = convert_arg("data", [&] { return collect_demands(data); });
        // An empty sequence skips the run and the lock release; the result then lists the
        // procedures with the tally as it was first set up.
        if (!batch.demands.empty()) {
            BatchOutcome outcome;
            {
                // This scope must close before check(): an exception turned into a Python error
                // needs the interpreter lock. `outcome` is declared outside so that it outlives
                // the scope.
                WithoutInterpreterLock unlocked;
                outcome = cover(state.program.registry(), state.program.entry(), *plan, batch.demands.size(), &batch,
                                &DemandBatch::at, counted, DemandBatch::kAccess);
            }
            check(outcome);
        }
    }
    return coverage_dict(state.program.registry(), counted);
}

}  // namespace

PyMethodDef program_coverage_method() {
    return fastcall_method<coverage>(
        kCoverage.name(),
        method_doc<kCoverage,
                   "Run the program on every demand of `data` (an Arrow table, record batch,\n"
                   "stream or data frame, as for execute_arrow, or a sequence of UnitaryDemand)\n"
                   "and count what they used: how many demands there were and how many got a\n"
                   "price, and for every procedure, by index, its kind, how often it ran and\n"
                   "how often it gave no number; for branching procedures how often each\n"
                   "branch decided (\"ran\"), how often none did (\"none\") and, with\n"
                   "backtracking, how often each branch gave up (\"abandoned\"); for matrices\n"
                   "how often each row decided (\"row\") and how often none held (\"none\").\n"
                   "The counts are those of explain()'s steps summed over the demands.">);
}

}  // namespace varnel::ext
