// Program.compare: two versions of a program over the same demands, the
// demands they price differently counted and grouped by cause, as plain
// Python data (dicts, lists, str, int, float, None) that json.dumps takes.
// The engine prices and explains with the interpreter lock released; the
// demands come as Arrow columns, pulled batch by batch as execute_arrow
// pulls them, or as a sequence of UnitaryDemand.
#include "ext/arrow_args.h"
#include "ext/arrow_batches.h"
#include "ext/convert.h"
#include "ext/demand.h"
#include "ext/explained_step.h"
#include "ext/interpreter_lock.h"
#include "ext/native.h"
#include "ext/program.h"

#include "core/compare.h"

#include <exception>
#include <optional>

namespace varnel::ext {
namespace {

// Runs two programs over the same demands and turns the tally into nested Python dicts. Both input
// paths, Arrow batches and a collected sequence of demands, fill one Comparison, and no dict is
// made until all pricing has ended. On the sequence path a failure is carried out of the unlocked
// section inside the outcome and thrown again here, with the interpreter lock held.
void check(const BatchOutcome& outcome) {
    if (!outcome.complete()) std::rethrow_exception(outcome.failure);
}

Ref count(std::uint64_t n) { return Ref::steal(PyLong_FromUnsignedLongLong(n)); }

// The dict takes a reference of its own, so the caller's Ref still releases the one it holds.
// PyErrorSet is thrown without a message because Python has already set the exception.
void set_item(PyObject* dict, const char* key, const Ref& value) {
    if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PyErrorSet{};
}

// An empty step means that the group has no step on that side, shown as None.
Ref signature_or_none(const std::optional<OwnedStep>& step) { return step ? step_signature(step->step()) : none(); }

// A group whose demands were all gained or lost has no changed price, so its least, greatest and
// mean change are None, not 0.0.
Ref delta(const CauseGroup& group, double value) {
    return group.changed > 0 ? Ref::steal(PyFloat_FromDouble(value)) : none();
}

Ref cause_dict(const CauseGroup& group) {
    Ref dict = Ref::steal(PyDict_New());
    set_item(dict.get(), "old", signature_or_none(group.old_step));
    set_item(dict.get(), "new", signature_or_none(group.new_step));
    set_item(dict.get(), "demands", count(group.demands));
    set_item(dict.get(), "changed", count(group.changed));
    set_item(dict.get(), "gained", count(group.gained));
    set_item(dict.get(), "lost", count(group.lost));
    set_item(dict.get(), "delta_min", delta(group, group.delta_min));
    set_item(dict.get(), "delta_max", delta(group, group.delta_max));
    // The quotient is worked out before delta looks at the count. With `changed` 0 it is a
    // floating-point division by zero whose result delta drops; with a sum of -3.0 over 4 changes
    // it is -0.75.
    set_item(dict.get(), "delta_mean", delta(group, group.delta_sum / static_cast<double>(group.changed)));
    set_item(dict.get(), "first", count(group.first));
    return dict;
}

Ref comparison_dict(const Comparison& comparison) {
    const std::vector<const CauseGroup*> ranked = comparison.ranked();
    // The list starts with empty slots, one per group, and the loop must fill them all before the
    // list is handed out.
    Ref causes = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ranked.size())));
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        // PyList_SET_ITEM takes over the reference, hence release(): keeping it in a Ref as well
        // would free the dict twice.
        PyList_SET_ITEM(causes.get(), static_cast<Py_ssize_t>(i), cause_dict(*ranked[i]).release());
    }
    Ref out = Ref::steal(PyDict_New());
    set_item(out.get(), "demands", count(comparison.demands));
    set_item(out.get(), "unchanged", count(comparison.unchanged));
    set_item(out.get(), "changed", count(comparison.changed));
    set_item(out.get(), "gained", count(comparison.gained));
    set_item(out.get(), "lost", count(comparison.lost));
    set_item(out.get(), "causes", causes);
    return out;
}

ProgramState& program_arg(PyObject* other) {
    // The explicit return type matters: without it the lambda would return a ProgramState by
    // value, and the borrow flag claimed later would be that of a copy. The type check must come
    // before program_state, which needs a Program instance.
    return convert_arg("other", [&]() -> ProgramState& {
        if (!PyObject_TypeCheck(other, program_type())) raise_wrong_type(other, "Program");
        return program_state(other);
    });
}

// `other` and `data` by position, the column names by keyword.
constexpr Signature<5> kCompare{"Program.compare",
                                {"other", "data", "date", "quantity", "start_date"},
                                2,
                                2,
                                3,
                                {nullptr, nullptr, "'date'", "'quantity'", "'start_date'"}};

Ref compare(PyObject* self, const FastArgs& call) {
    auto [other, data, date, quantity, start_date] = kCompare.match(call);
    // This program is the old side and `other` the new one, so "gained" counts the demands that
    // only `other` prices.
    ProgramState& before = program_state(self);
    ProgramState& after = program_arg(other);
    // Shared uses: the same program may stand on both sides.
    SharedUse before_use(before.borrow);
    SharedUse after_use(after.borrow);
    const DemandColumns names = demand_columns_args(date, quantity, start_date);
    // Resolved under the interpreter lock, as for pricing (see execute_many).
    const std::shared_ptr<const plan::Plan> before_plan = before.program.plan();
    // The shared pointers own the plans until the function returns, while `programs` below is
    // given only the plans they point to.
    const std::shared_ptr<const plan::Plan> after_plan = after.program.plan();
    const ComparedPrograms programs{before.program, *before_plan, after.program, *after_plan};
    // Lives outside the batch callback, so the counts of all batches add up in one tally.
    Comparison compared;
    if (holds_arrow_data(data)) {
        for_each_column_batch(data, names, [&](const ColumnBatch& batch) { return compare_columns(programs, batch, compared); });
    } else {
        // The Python objects are read here, before the lock is released, so that pricing can work
        // on the collected batch.
        const DemandBatch batch = convert_arg("data", [&] { return collect_demands(data); });
        BatchOutcome outcome;
        {
            // The lock is released only within this block. `outcome` is declared outside it so
            // that check can look at the result once the lock is back.
            WithoutInterpreterLock unlocked;
            outcome = varnel::compare(programs, batch.demands.size(), &batch, &DemandBatch::at, compared,
                                      DemandBatch::kAccess);
        }
        check(outcome);
    }
    return comparison_dict(compared);
}

}  // namespace

PyMethodDef program_compare_method() {
    return fastcall_method<compare>(
        kCompare.name(),
        method_doc<kCompare,
                   "Price every demand of `data` (an Arrow table, record batch, stream or\n"
                   "data frame, as for execute_arrow, or a sequence of UnitaryDemand) with\n"
                   "this program and with `other`, a candidate version, and tell which\n"
                   "demands changed and why: how many there were, how many kept their\n"
                   "price (bit for bit, or both none), changed it, gained one (only `other`\n"
                   "prices) or lost it (only this program prices), and the \"causes\": the\n"
                   "demands that did not keep their price grouped by the first step at\n"
                   "which the two explanations part, largest group first, each with its\n"
                   "old and new step (\"old\", \"new\"), its counts, the least, greatest and\n"
                   "mean change of its changed prices and its first row.  Only demands\n"
                   "whose prices differ are explained.">);
}

}  // namespace varnel::ext
