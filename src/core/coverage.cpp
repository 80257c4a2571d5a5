#include "core/coverage.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/plan/plan.h"
#include "core/walk/tree_walk.h"

namespace varnel {
namespace {

bool gave_number(const Outcome& outcome) noexcept { return !outcome.failed() && outcome.result().is_value(); }

// Counts what explain's recorder would list: a run per entered step, and
// for a branching step the branch running when it ends (a backtracking
// step's branch stops running when its procedure signals), for a matrix the
// row it reports.
class Counter final : public Tracer {
public:
    Counter(const Registry& registry, Coverage& out) : registry_(registry), out_(out) {}

    void enter(std::uint32_t slot) override {
        ++out_.procedures[slot].runs;
        open_.push_back(Open{slot, std::nullopt, std::nullopt});
    }

    void leave(const Outcome& outcome) override {
        const Open open = open_.back();
        open_.pop_back();
        ProcedureUse& use = out_.procedures[open.slot];
        if (!gave_number(outcome)) ++use.undefined;
        if (!open_.empty()) child_ended(open_.back(), outcome);
        const Procedure& procedure = registry_.at_slot(open.slot);
        if (std::holds_alternative<MatchBranch>(procedure) || std::holds_alternative<MatchBacktrackingBranch>(procedure)) {
            if (open.running) ++use.decided[*open.running];
            else ++use.none;
        } else if (std::holds_alternative<Matrix>(procedure)) {
            if (open.row) ++use.decided[*open.row];
            else ++use.none;
        }
    }

    void attribute(const std::optional<ValueView>&) override {}
    void variable(Symbol, std::optional<double>) override {}

    void branch(const Branch& branch) override {
        Open& open = open_.back();
        const Procedure& procedure = registry_.at_slot(open.slot);
        const auto* list = std::get_if<MatchBranch>(&procedure);
        const Branch* first = list != nullptr ? &list->branches[0] : &std::get<MatchBacktrackingBranch>(procedure).branches[0];
        open.running = static_cast<std::size_t>(&branch - first);
    }

    void row(const MatrixRowData* row) override {
        Open& open = open_.back();
        if (row == nullptr) {
            open.row.reset();
            return;
        }
        open.row = static_cast<std::size_t>(row - std::get<Matrix>(registry_.at_slot(open.slot)).table.rows().data());
    }

private:
    struct Open {
        std::uint32_t slot;
        std::optional<std::size_t> running;  // the branch running now
        std::optional<std::size_t> row;      // the row that decided
    };

    // A backtracking list gives up the running branch when its procedure signals.
    void child_ended(Open& parent, const Outcome& outcome) {
        if (!parent.running || !std::holds_alternative<MatchBacktrackingBranch>(registry_.at_slot(parent.slot))) return;
        if (!outcome.failed() || outcome.error().kind != WalkError::Kind::BacktrackingSignal) return;
        ++out_.procedures[parent.slot].abandoned[*parent.running];
        parent.running.reset();
    }

    const Registry& registry_;
    Coverage& out_;
    std::vector<Open> open_;
};

// Demands [begin, end) through the batch executor, counting as it prices.
void count_with_plan(const plan::Plan& plan, std::size_t begin, std::size_t end, const void* demands, DemandAt at,
                     ColumnAccess columns, Coverage& counts) {
    PlanBatches batches(plan, demands, at, columns);
    for (std::size_t first = begin; first < end; first += kPlanBatchRows) {
        const std::span<const plan::StepOutcome> results =
            batches.run(first, std::min(kPlanBatchRows, end - first), &counts.procedures);
        for (const plan::StepOutcome& result : results) counts.priced += result.is_value() ? 1 : 0;
        counts.demands += results.size();
    }
}

// Demands [begin, end) through the reference walk, one at a time.
void count_with_walk(const Registry& registry, ProcedureIndex entry, const plan::Plan& plan, std::size_t begin,
                     std::size_t end, const void* demands, DemandAt at, Coverage& counts) {
    Counter counter(registry, counts);
    for (std::size_t i = begin; i < end; ++i) {
        const DemandView demand = at(demands, i);
        TreeWalk walk(registry, entry, &counter);
        walk.execute(demand);
        // The walk takes more stack per level than pricing: where it ran
        // out, whether there is a price is pricing's to say.
        const bool priced = walk.ran_out_of_stack() ? plan.execute(demand).is_value()
                                                    : std::move(walk).take_result().is_value();
        ++counts.demands;
        counts.priced += priced ? 1 : 0;
    }
}

}  // namespace

BatchOutcome cover(const Registry& registry, ProcedureIndex entry, const plan::Plan& plan, std::size_t n,
                   const void* demands, DemandAt at, Coverage& out, ColumnAccess columns, CountBy by) noexcept {
    std::mutex mutex;  // guards `out`
    // A plan shallow enough never to leave the batch executor counts as it
    // prices; a deeper one is walked, each demand alone.
    const bool by_plan = by == CountBy::Fastest && plan.max_levels() < plan::kBatchLevels;
    return on_pool(n, [&](std::size_t begin, std::size_t end, const FirstFailure&) {
        Coverage counts(registry);
        if (by_plan) {
            count_with_plan(plan, begin, end, demands, at, columns, counts);
        } else {
            count_with_walk(registry, entry, plan, begin, end, demands, at, counts);
        }
        std::lock_guard lock(mutex);
        out.add(counts);
    });
}

BatchOutcome cover_columns(const Registry& registry, ProcedureIndex entry, const plan::Plan& plan,
                           const ColumnBatch& batch, Coverage& out) noexcept {
    try {
        return for_each_column_window(batch, [&](const ColumnRows& rows, std::size_t m) {
            return cover(registry, entry, plan, m, &rows, &ColumnRows::at, out, ColumnRows::kAccess);
        });
    } catch (...) {
        return BatchOutcome{std::current_exception()};
    }
}

}  // namespace varnel
