#include "core/coverage.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/plan/plan.h"
#include "core/runtime/pool.h"
#include "core/runtime/stack_guard.h"
#include "core/walk/tree_walk.h"

namespace varnel {
namespace {

std::size_t positions_of(const Procedure& procedure) noexcept {
    if (const auto* p = std::get_if<MatchBranch>(&procedure)) return p->branches.size();
    if (const auto* p = std::get_if<MatchBacktrackingBranch>(&procedure)) return p->branches.size();
    if (const auto* p = std::get_if<Matrix>(&procedure)) return p->table.rows().size();
    return 0;
}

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

}  // namespace

Coverage::Coverage(const Registry& registry) {
    procedures.resize(registry.size());
    for (std::uint32_t slot = 0; slot < registry.size(); ++slot) {
        const Procedure& procedure = registry.at_slot(slot);
        procedures[slot].decided.assign(positions_of(procedure), 0);
        if (std::holds_alternative<MatchBacktrackingBranch>(procedure)) procedures[slot].abandoned.assign(positions_of(procedure), 0);
    }
}

void Coverage::add(const Coverage& other) noexcept {
    demands += other.demands;
    priced += other.priced;
    for (std::size_t s = 0; s < procedures.size() && s < other.procedures.size(); ++s) {
        ProcedureUse& a = procedures[s];
        const ProcedureUse& b = other.procedures[s];
        a.runs += b.runs;
        a.undefined += b.undefined;
        a.none += b.none;
        for (std::size_t i = 0; i < a.decided.size() && i < b.decided.size(); ++i) a.decided[i] += b.decided[i];
        for (std::size_t i = 0; i < a.abandoned.size() && i < b.abandoned.size(); ++i) a.abandoned[i] += b.abandoned[i];
    }
}

BatchOutcome cover(const Program& program, const plan::Plan& plan, std::size_t n, const void* demands, DemandAt at,
                   Coverage& out) noexcept {
    std::mutex mutex;  // guards `out` and `failure`
    std::exception_ptr failure;
    auto body = [&](std::size_t begin, std::size_t end) noexcept {
        try {
            Coverage counts(program.registry());
            Counter counter(program.registry(), counts);
            for (std::size_t i = begin; i < end; ++i) {
                const DemandView demand = at(demands, i);
                TreeWalk walk(program.registry(), program.entry(), &counter);
                walk.execute(demand);
                // The walk takes more stack per level than pricing: where it
                // ran out, whether there is a price is pricing's to say.
                const bool priced = walk.ran_out_of_stack() ? plan.execute(demand).is_value()
                                                            : std::move(walk).take_result().is_value();
                ++counts.demands;
                counts.priced += priced ? 1 : 0;
            }
            std::lock_guard lock(mutex);
            out.add(counts);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    parallel_for(n, body, StackGuard::thread_holds_budget() ? Caller::Works : Caller::Waits);
    return BatchOutcome{failure};
}

BatchOutcome cover_columns(const Program& program, const plan::Plan& plan, const ColumnBatch& batch,
                           Coverage& out) noexcept {
    try {
        const std::size_t n = batch.size();
        const std::size_t window = std::min(n, kColumnWindowRows);
        std::vector<ColumnBatch::Anchor> anchors(window);
        for (std::size_t first = 0; first < n; first += window) {
            const ColumnRows rows{&batch, first, anchors.data()};
            BatchOutcome outcome = cover(program, plan, std::min(window, n - first), &rows, &ColumnRows::at, out);
            if (!outcome.complete()) return outcome;
        }
        return BatchOutcome{};
    } catch (...) {
        return BatchOutcome{std::current_exception()};
    }
}

}  // namespace varnel
