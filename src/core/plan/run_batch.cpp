// Running a plan on a batch of demands: each node runs once for the rows
// that reach it, so dispatch, the frame's variable look-ups and every other
// decision that does not depend on the row are paid once per batch. A step
// takes the rows it runs for (indices into the batch) and writes each row's
// outcome at the row's place in the batch, so that the rows a step splits
// among its sub-steps need no copying back. Rows that reach a step together
// went the same way through the plan, so they share its frame and nesting
// depth.
// A program that may nest past a few dozen levels is priced row by row by
// the per-row executor, so that a deep chain takes the stack it takes there
// and ends where it ends there.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "core/plan/frame.h"
#include "core/plan/plan.h"
#include "core/plan/scratch.h"
#include "core/runtime/stack_guard.h"
#include "core/values/titles.h"

namespace varnel::plan {
namespace {

using Rows = std::span<const std::uint32_t>;

thread_local Scratch t_scratch;

// Branch lists the batch scans predicate by predicate: without an index, and
// short enough that a row's holding branches fit in one word.
constexpr std::size_t kMaxSetBranches = 64;

// The first branch in `holding` at or after `from`, or kNone.
std::uint32_t first_in(std::uint64_t holding, std::uint32_t from, std::uint32_t none) noexcept {
    const std::uint64_t left = from >= 64 ? 0 : holding & (~std::uint64_t{0} << from);
    return left == 0 ? none : static_cast<std::uint32_t>(std::countr_zero(left));
}

// An operator over registers that hold only numbers, chosen once for the
// whole register: l[p] op r[p] into l, l[p] op c into l, c op r[p] into r.
template <class Op>
void apply_each(BinaryOperator op, Op&& each) noexcept {
    switch (op) {
        case BinaryOperator::Add: return each([](double a, double b) { return a + b; });
        case BinaryOperator::Sub: return each([](double a, double b) { return a - b; });
        case BinaryOperator::Mult: return each([](double a, double b) { return a * b; });
        case BinaryOperator::Div: return each([](double a, double b) { return a / b; });
    }
    each([op](double a, double b) { return apply_operator(op, a, b); });
}

void apply_to_numbers(BinaryOperator op, double* l, const double* r, std::size_t n) noexcept {
    apply_each(op, [&](auto f) {
        for (std::size_t p = 0; p < n; ++p) l[p] = f(l[p], r[p]);
    });
}
void apply_to_numbers(BinaryOperator op, double* l, double c, std::size_t n) noexcept {
    apply_each(op, [&](auto f) {
        for (std::size_t p = 0; p < n; ++p) l[p] = f(l[p], c);
    });
}
void apply_to_numbers(BinaryOperator op, double c, double* r, std::size_t n) noexcept {
    apply_each(op, [&](auto f) {
        for (std::size_t p = 0; p < n; ++p) r[p] = f(c, r[p]);
    });
}

// Keys below this many are grouped in one pass, with room for every row in
// every group.
constexpr std::uint32_t kDirectGroups = 8;

// Calls f(key, members) for each distinct key of `keys` other than `skip`,
// in ascending key order, with the positions that hold it in ascending
// order, or, given `rows` (by position), their rows. Keys are mostly few
// and small (branch and formula numbers): they are counted into place, and
// sorted only when they spread wider than the rows.
// `bound`: every key but `skip` is below it (0: unknown); when it is small
// the keys are counted into place at once.
template <class F>
void for_each_group(Scratch& scratch, std::span<const std::uint32_t> keys, std::uint32_t skip, std::uint32_t bound,
                    Rows rows, F&& f) {
    const Scratch::Mark mark(scratch);
    const std::size_t n = keys.size();
    const bool by_row = !rows.empty();
    auto member = [&](std::size_t p) { return by_row ? rows[p] : static_cast<std::uint32_t>(p); };
    if (n > 0 && keys[0] != skip && std::all_of(keys.begin(), keys.end(), [&](std::uint32_t k) { return k == keys[0]; })) {
        if (by_row) {  // one group: every row
            f(keys[0], rows);
            return;
        }
        std::span<std::uint32_t> positions = scratch.take<std::uint32_t>(n);
        for (std::size_t p = 0; p < n; ++p) positions[p] = static_cast<std::uint32_t>(p);
        f(keys[0], std::span<const std::uint32_t>(positions));
        return;
    }
    if (bound != 0 && bound <= kDirectGroups) {
        // Few keys: each group gets room for every row, so one pass places them.
        std::span<std::uint32_t> members = scratch.take<std::uint32_t>(std::size_t{bound} * n);
        std::uint32_t count[kDirectGroups] = {};
        for (std::size_t p = 0; p < n; ++p) {
            const std::uint32_t k = keys[p];
            if (k == skip) continue;
            members[k * n + count[k]++] = member(p);
        }
        for (std::uint32_t i = 0; i < bound; ++i) {
            if (count[i] != 0) f(i, std::span<const std::uint32_t>(members.data() + i * n, count[i]));
        }
        return;
    }
    if (bound != 0 && bound <= 4 * n) {
        std::span<std::uint32_t> begin = scratch.take<std::uint32_t>(std::size_t{bound} + 1);
        std::fill(begin.begin(), begin.end(), 0u);
        for (std::size_t p = 0; p < n; ++p) {
            if (keys[p] != skip) ++begin[keys[p] + 1];
        }
        for (std::size_t i = 1; i <= bound; ++i) begin[i] += begin[i - 1];
        if (begin[bound] == 0) return;
        std::span<std::uint32_t> positions = scratch.take<std::uint32_t>(begin[bound]);
        std::span<std::uint32_t> fill = scratch.take<std::uint32_t>(bound);
        std::copy_n(begin.begin(), bound, fill.begin());
        for (std::size_t p = 0; p < n; ++p) {
            if (keys[p] != skip) positions[fill[keys[p]]++] = member(p);
        }
        for (std::uint32_t i = 0; i < bound; ++i) {
            if (begin[i] == begin[i + 1]) continue;
            f(i, std::span<const std::uint32_t>(positions.data() + begin[i], begin[i + 1] - begin[i]));
        }
        return;
    }
    std::size_t kept = 0;
    std::uint32_t low = UINT32_MAX, high = 0;
    for (std::size_t p = 0; p < n; ++p) {
        if (keys[p] == skip) continue;
        ++kept;
        low = std::min(low, keys[p]);
        high = std::max(high, keys[p]);
    }
    if (kept == 0) return;
    std::span<std::uint32_t> positions = scratch.take<std::uint32_t>(kept);
    if (low == high) {  // one group: the positions in order
        std::size_t j = 0;
        for (std::size_t p = 0; p < n; ++p) {
            if (keys[p] != skip) positions[j++] = member(p);
        }
        f(low, std::span<const std::uint32_t>(positions.data(), kept));
        return;
    }
    const std::size_t span = std::size_t{high} - low + 1;
    if (span <= 4 * kept) {
        std::span<std::uint32_t> begin = scratch.take<std::uint32_t>(span + 1);
        std::fill(begin.begin(), begin.end(), 0u);
        for (std::size_t p = 0; p < n; ++p) {
            if (keys[p] != skip) ++begin[keys[p] - low + 1];
        }
        for (std::size_t i = 1; i <= span; ++i) begin[i] += begin[i - 1];
        std::span<std::uint32_t> fill = scratch.take<std::uint32_t>(span);
        std::copy_n(begin.begin(), span, fill.begin());
        for (std::size_t p = 0; p < n; ++p) {
            if (keys[p] != skip) positions[fill[keys[p] - low]++] = member(p);
        }
        for (std::size_t i = 0; i < span; ++i) {
            if (begin[i] == begin[i + 1]) continue;
            f(static_cast<std::uint32_t>(low + i), std::span<const std::uint32_t>(positions.data() + begin[i], begin[i + 1] - begin[i]));
        }
        return;
    }
    std::span<std::uint64_t> order = scratch.take<std::uint64_t>(kept);
    std::size_t j = 0;
    for (std::size_t p = 0; p < n; ++p) {
        if (keys[p] != skip) order[j++] = std::uint64_t{keys[p]} << 32 | p;
    }
    std::sort(order.begin(), order.end());
    for (std::size_t b = 0; b < kept;) {
        const auto key = static_cast<std::uint32_t>(order[b] >> 32);
        std::size_t e = b;
        for (; e < kept && static_cast<std::uint32_t>(order[e] >> 32) == key; ++e) {
            positions[e - b] = member(static_cast<std::uint32_t>(order[e]));
        }
        f(key, std::span<const std::uint32_t>(positions.data(), e - b));
        b = e;
    }
}

}  // namespace

// kCounting: whether the executor also counts what ran (coverage); pricing
// runs the instance that does not, so it pays nothing for it.
template <bool kCounting>
class BatchExecutor {
public:
    BatchExecutor(const Plan& plan, BatchAttributes& attributes, Scratch& scratch) noexcept
        : plan_(plan), demands_(attributes.demands()), attributes_(attributes), scratch_(scratch) {}

    // Writes out[row] for each of `rows`. May throw std::bad_alloc, as
    // every step below.
    void run(Edge edge, const Frame& frame, Rows rows, StepOutcome* out) {
        if (depth_ + edge.levels - 1 >= kMaxNestingDepth || stack_.exhausted()) {
            fill(rows, out, StepOutcome::signal(Status::TooDeep));
            return;
        }
        depth_ += edge.levels;
        node(plan_.nodes_[edge.node], frame, rows, out);
        depth_ -= edge.levels;
        if constexpr (kCounting) count_runs(edge, rows, out);
    }

    // Counts what ran into `uses` (by registry slot) from here on.
    void count_into(std::vector<ProcedureUse>& uses) noexcept { uses_ = &uses; }

private:
    static void fill(Rows rows, StepOutcome* out, StepOutcome o) noexcept {
        for (const std::uint32_t row : rows) out[row] = o;
    }

    void node(const Node& n, const Frame& frame, Rows rows, StepOutcome* out) {
        switch (n.op) {
            case Op::Constant: fill(rows, out, StepOutcome::value(n.number)); return;
            case Op::Undefined:
                fill(rows, out,
                     n.item == 0 ? StepOutcome::undefined(TitleKind::None)
                                 : StepOutcome::undefined(TitleKind::Text, &plan_.texts_[n.item - 1]));
                return;
            case Op::Attribute: {
                if (const double* numbers = attributes_.numbers(n.symbol)) {
                    for (const std::uint32_t row : rows) out[row] = StepOutcome::value(numbers[row]);
                    return;
                }
                const std::optional<ValueView>* column = attributes_.column(n.symbol, rows);
                for (const std::uint32_t row : rows) {
                    out[row] = attribute_outcome(n, column != nullptr ? column[row] : attributes_.value(n.symbol, row));
                }
                return;
            }
            case Op::Variable:
                fill(rows, out, StepOutcome::value(lookup(frame.environment, n.symbol).value_or(n.number)));
                return;
            case Op::Round:
                run(n.child, frame, rows, out);
                switch (n.method) {
                    case RoundingMethod::UP: round_rows<RoundingMethod::UP>(rows, out, n.digits); return;
                    case RoundingMethod::DOWN: round_rows<RoundingMethod::DOWN>(rows, out, n.digits); return;
                    case RoundingMethod::HALF_UP: round_rows<RoundingMethod::HALF_UP>(rows, out, n.digits); return;
                }
                return;
            case Op::Ceil:
                run(n.child, frame, rows, out);
                for (const std::uint32_t row : rows) {
                    if (out[row].is_value()) out[row].number = std::ceil(out[row].number);
                }
                return;
            case Op::Floor:
                run(n.child, frame, rows, out);
                for (const std::uint32_t row : rows) {
                    if (out[row].is_value()) out[row].number = std::floor(out[row].number);
                }
                return;
            case Op::SetEnv: {
                EnvLayer layer;
                run(n.child, frame.with(plan_.environments_[n.item], layer, false), rows, out);
                return;
            }
            case Op::SetFallback: {
                EnvLayer layer;
                run(n.child, frame.with(plan_.environments_[n.item], layer, true), rows, out);
                return;
            }
            case Op::Branches: branches(plan_.branch_lists_[n.item], frame, rows, out, use_of(n)); return;
            case Op::BacktrackingBranches:
                backtracking_branches(plan_.branch_lists_[n.item],
                                      Frame{frame.environment, frame.backtracking_level + 1}, rows, out, use_of(n));
                return;
            case Op::Formula: formula(plan_.formulas_[n.item], frame, rows, out); return;
            case Op::Matrix: matrix(plan_.matrices_[n.item], frame, rows, out, use_of(n)); return;
            case Op::Missing: fill(rows, out, StepOutcome::signal(Status::Error)); return;
        }
    }

    // Rounds the numbers among the rows' outcomes in place, the clear cases
    // inline with the method and the power of ten fixed for the loop.
    template <RoundingMethod kMethod>
    static void round_rows(Rows rows, StepOutcome* out, std::uint8_t places) noexcept {
        if (places > 15) {
            for (const std::uint32_t row : rows) {
                if (out[row].is_value()) out[row].number = round_value(kMethod, out[row].number, places);
            }
            return;
        }
        const double scale = kExactPow10[places];
        for (const std::uint32_t row : rows) {
            double& v = out[row].number;
            if (out[row].is_value() && !round_clear_scaled<kMethod>(v, scale, v)) v = round_value(kMethod, v, places);
        }
    }

    StepOutcome attribute_outcome(const Node& n, const std::optional<ValueView>& v) const noexcept {
        if (!v) return StepOutcome::undefined(TitleKind::MissingAttribute, &plan_.texts_[n.item]);
        if (v->kind != TypedKind::Number) return StepOutcome::undefined(TitleKind::WrongType, &plan_.texts_[n.item]);
        return StepOutcome::value(v->number);
    }

    // An attribute step run for a formula's register: its numbers by
    // position, and only when some row has none, every row's outcome by
    // row. True in that case.
    bool attribute_into(const Node& n, Rows rows, double* numbers, StepOutcome* others) {
        if (const double* held = attributes_.numbers(n.symbol)) {
            for (std::size_t p = 0; p < rows.size(); ++p) numbers[p] = held[rows[p]];
            return false;
        }
        const std::optional<ValueView>* column = attributes_.column(n.symbol, rows);
        auto value = [&](std::size_t p) { return column != nullptr ? column[rows[p]] : attributes_.value(n.symbol, rows[p]); };
        bool mixed = false;
        for (std::size_t p = 0; p < rows.size(); ++p) {
            const std::optional<ValueView> v = value(p);
            const bool number = v && v->kind == TypedKind::Number;
            numbers[p] = number ? v->number : 0.0;
            mixed |= !number;
        }
        if (mixed) {
            for (std::size_t p = 0; p < rows.size(); ++p) others[rows[p]] = attribute_outcome(n, value(p));
        }
        return mixed;
    }

    // The values of `name` by row of the batch, at least for `rows`: the
    // batch's column, or, for a name it does not keep, read into scratch.
    const std::optional<ValueView>* column_of(Symbol name, Rows rows) {
        if (const std::optional<ValueView>* column = attributes_.column(name, rows)) return column;
        std::span<std::optional<ValueView>> values = scratch_.take<std::optional<ValueView>>(demands_.size());
        for (const std::uint32_t row : rows) values[row] = demands_[row].attr(name);
        return values.data();
    }

    // The counts of the procedure a node stands for, when counting; the
    // entry point's stand-in for a missing procedure has none.
    ProcedureUse* use_of(const Node& n) noexcept {
        const auto slot = static_cast<std::size_t>(&n - plan_.nodes_.data());
        if constexpr (!kCounting) return nullptr;
        return slot < uses_->size() ? &(*uses_)[slot] : nullptr;
    }

    // One run of the edge's node and of each identity it skips, for every
    // row, and the runs that gave no number: an identity gives its target's.
    void count_runs(Edge edge, Rows rows, const StepOutcome* out) noexcept {
        const std::size_t n = rows.size();
        std::uint64_t undefined = 0;
        for (const std::uint32_t row : rows) undefined += out[row].is_value() ? 0 : 1;
        auto add = [&](std::uint32_t slot) {
            if (slot >= uses_->size()) return;
            (*uses_)[slot].runs += n;
            (*uses_)[slot].undefined += undefined;
        };
        add(edge.node);
        for (std::uint32_t s = edge.via; s != kNoIdentity; s = plan_.next_identity_[s]) add(s);
    }

    std::uint32_t first_holding(const BranchList& list, std::uint32_t row, std::size_t from) const noexcept {
        AttributeMemo attrs(demands_[row]);
        const std::size_t i = next_holding(list, demands_[row], from, attrs);
        return i == BranchTable::kNone ? kNoBranch : static_cast<std::uint32_t>(i);
    }

    // The coded columns of the names a step's tests read, each asked for
    // once, up to the names a batch codes.
    struct CodedNames {
        static constexpr std::size_t kNone = BatchAttributes::kCodedNames;
        Symbol names[kNone];
        const CodedColumn* columns[kNone];
        std::size_t count = 0;

        // The place of `name`'s column, kNone when it is not coded or there
        // is no room left.
        std::size_t find_or_add(BatchAttributes& attributes, Symbol name, Rows rows) noexcept {
            const std::size_t at = static_cast<std::size_t>(std::find(names, names + count, name) - names);
            if (at < count || count == kNone) return at;
            const CodedColumn* column = attributes.coded(name, rows);
            if (column == nullptr) return kNone;
            names[count] = name;
            columns[count] = column;
            return count++;
        }
    };

    // Each row's holding branches of a short list without an index, tested
    // predicate by predicate over all the rows: an attribute is read once per
    // row for a run of predicates that test it.
    void holding_sets(const BranchList& list, Rows rows, std::span<std::uint64_t> holding) {
        const Scratch::Mark mark(scratch_);
        std::fill(holding.begin(), holding.end(), std::uint64_t{0});
        std::optional<Symbol> gathered;
        const std::optional<ValueView>* values = nullptr;  // by row of the batch
        // Names coded by their distinct values: each predicate reading one
        // is tested once per entry, and a row takes its entry's set.
        CodedNames coded;
        std::uint64_t* entry_sets[CodedNames::kNone];
        for (std::size_t i = 0; i < list.table.size(); ++i) {
            const Predicate& predicate = list.table[i].predicate;
            const std::uint64_t bit = std::uint64_t{1} << i;
            const std::optional<Symbol> name = attribute_read_by(predicate);
            const std::size_t known = coded.count;
            if (const std::size_t c = name ? coded.find_or_add(attributes_, *name, rows) : CodedNames::kNone;
                c != CodedNames::kNone) {
                const CodedColumn& column = *coded.columns[c];
                if (c == known) {  // new: its entries' sets start empty
                    entry_sets[c] = scratch_.take<std::uint64_t>(column.count).data();
                    std::fill_n(entry_sets[c], column.count, std::uint64_t{0});
                }
                // The predicate reads no more than the entry: any row's demand serves.
                for (std::size_t e = 0; e < column.count; ++e) {
                    auto value = [&](Symbol) noexcept { return column.entries[e]; };
                    if (predicate_holds(predicate, demands_[rows[0]], value)) entry_sets[c][e] |= bit;
                }
                continue;
            }
            if (name && name != gathered) {
                values = column_of(*name, rows);
                gathered = name;
            }
            std::visit(
                [&](const auto& kind) {
                    for (std::size_t k = 0; k < rows.size(); ++k) {
                        auto value = [&](Symbol) noexcept { return values[rows[k]]; };
                        if (PredicateTest<decltype(value)>{demands_[rows[k]], value}(kind)) holding[k] |= bit;
                    }
                },
                predicate);
        }
        for (std::size_t c = 0; c < coded.count; ++c) {
            const std::uint16_t* codes = coded.columns[c]->codes;
            const std::uint64_t* sets = entry_sets[c];
            for (std::size_t k = 0; k < rows.size(); ++k) holding[k] |= sets[codes[rows[k]]];
        }
    }

    // Where each row's search for a holding branch stands: its branch sets
    // when the list is scanned as a whole, else the list's own search.
    struct Holding {
        std::span<std::uint64_t> sets;  // empty: ask the list
    };

    Holding find_holding(const BranchList& list, Rows rows) {
        if (list.table.indexed() || list.table.size() > kMaxSetBranches) return {};
        Holding h{scratch_.take<std::uint64_t>(rows.size())};
        holding_sets(list, rows, h.sets);
        return h;
    }

    std::uint32_t next_branch(const Holding& h, const BranchList& list, Rows rows, std::size_t k, std::uint32_t from) const noexcept {
        if (!h.sets.empty()) return first_in(h.sets[k], from, kNoBranch);
        return first_holding(list, rows[k], from);
    }

    void branches(const BranchList& list, const Frame& frame, Rows rows, StepOutcome* out, ProcedureUse* use) {
        const Scratch::Mark mark(scratch_);
        std::span<std::uint32_t> chosen = scratch_.take<std::uint32_t>(rows.size());
        const Holding holding = find_holding(list, rows);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            chosen[k] = next_branch(holding, list, rows, k, 0);
            if (chosen[k] == kNoBranch) out[rows[k]] = StepOutcome::undefined(TitleKind::NoBranchMatched);
            if (kCounting && use != nullptr) ++(chosen[k] == kNoBranch ? use->none : use->decided[chosen[k]]);
        }
        const auto branch_count = static_cast<std::uint32_t>(list.targets.size());
        for_each_group(scratch_, chosen, kNoBranch, branch_count, rows, [&](std::uint32_t branch, Rows taking) {
            run(list.targets[branch], frame, taking, out);
        });
    }

    // Each row runs its holding branches in order until one does not give up;
    // the rows that gave up go on together to their next holding branch. A
    // row's outcome of a branch that gave up is overwritten by its next.
    void backtracking_branches(const BranchList& list, const Frame& frame, Rows rows, StepOutcome* out,
                               ProcedureUse* use) {
        const Scratch::Mark mark(scratch_);
        const std::size_t n = rows.size();
        std::span<std::uint32_t> chosen = scratch_.take<std::uint32_t>(n);
        std::span<std::uint32_t> pending = scratch_.take<std::uint32_t>(n);  // positions still running
        std::span<std::uint32_t> rows_left = scratch_.take<std::uint32_t>(n);  // their rows
        std::span<std::uint32_t> keys = scratch_.take<std::uint32_t>(n);       // their branches
        const Holding holding = find_holding(list, rows);
        std::size_t waiting = 0;
        for (std::size_t k = 0; k < n; ++k) {
            chosen[k] = next_branch(holding, list, rows, k, 0);
            if (chosen[k] == kNoBranch) {
                out[rows[k]] = no_branch_left(frame);
                if (kCounting && use != nullptr) ++use->none;
            } else {
                pending[waiting] = static_cast<std::uint32_t>(k);
                rows_left[waiting] = rows[k];
                keys[waiting++] = chosen[k];
            }
        }
        while (waiting > 0) {
            for_each_group(scratch_, keys.first(waiting), kNoBranch, static_cast<std::uint32_t>(list.targets.size()),
                           rows_left.first(waiting), [&](std::uint32_t branch, Rows taking) {
                               run(list.targets[branch], frame, taking, out);
                           });
            std::size_t still = 0;
            for (std::size_t j = 0; j < waiting; ++j) {
                const std::uint32_t k = pending[j];
                const std::uint32_t row = rows_left[j];
                if (out[row].status != Status::Backtrack) {
                    if (kCounting && use != nullptr) ++use->decided[chosen[k]];
                    continue;
                }
                if (kCounting && use != nullptr) ++use->abandoned[chosen[k]];
                chosen[k] = next_branch(holding, list, rows, k, chosen[k] + 1);
                if (chosen[k] == kNoBranch) {
                    out[row] = no_branch_left(frame);
                    if (kCounting && use != nullptr) ++use->none;
                } else {
                    pending[still] = k;
                    rows_left[still] = row;
                    keys[still++] = chosen[k];
                }
            }
            waiting = still;
        }
    }

    // first_rows for a matrix of at most 64 rows whose attribute conditions
    // all read coded names: per name, each entry's set of matrix rows whose
    // conditions on it hold, tested once per entry; a batch row's candidates
    // are the AND of its entries' sets, and only their other conditions (on
    // dates and quantities) are tested for it. False, doing nothing, where a
    // name is not coded.
    bool first_rows_by_entry(const MatrixPlan& m, Rows rows, std::span<std::uint32_t> first) {
        const std::vector<MatrixRowData>& table = m.table.rows();
        if (table.size() > 64) return false;
        CodedNames coded;
        for (const MatrixRowData& row : table) {
            for (const MatrixCondition& condition : row.conditions) {
                const std::optional<Symbol> name = attribute_read_by(condition);
                if (name && coded.find_or_add(attributes_, *name, rows) == CodedNames::kNone) return false;
            }
        }
        if (coded.count == 0) return false;  // no attribute: the scan below is as quick
        const Scratch::Mark mark(scratch_);
        std::uint64_t* sets[CodedNames::kNone];
        const std::uint64_t all = table.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << table.size()) - 1;
        for (std::size_t c = 0; c < coded.count; ++c) {
            sets[c] = scratch_.take<std::uint64_t>(coded.columns[c]->count).data();
            std::fill_n(sets[c], coded.columns[c]->count, all);
        }
        std::uint64_t others = 0;  // matrix rows with a condition on no attribute
        for (std::size_t i = 0; i < table.size(); ++i) {
            const std::uint64_t bit = std::uint64_t{1} << i;
            for (const MatrixCondition& condition : table[i].conditions) {
                const std::optional<Symbol> name = attribute_read_by(condition);
                if (!name) {
                    others |= bit;
                    continue;
                }
                const std::size_t c = coded.find_or_add(attributes_, *name, rows);
                const CodedColumn& column = *coded.columns[c];
                for (std::size_t e = 0; e < column.count; ++e) {
                    auto value = [&](Symbol) noexcept { return column.entries[e]; };
                    if (!condition_holds(condition, demands_[rows[0]], value)) sets[c][e] &= ~bit;
                }
            }
        }
        const std::uint16_t* codes[CodedNames::kNone];
        for (std::size_t c = 0; c < coded.count; ++c) codes[c] = coded.columns[c]->codes;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            std::uint64_t candidates = sets[0][codes[0][rows[k]]];
            for (std::size_t c = 1; c < coded.count; ++c) candidates &= sets[c][codes[c][rows[k]]];
            first[k] = kNoRow;
            for (; candidates != 0; candidates &= candidates - 1) {
                const auto i = static_cast<std::uint32_t>(std::countr_zero(candidates));
                if ((others >> i & 1) == 0 || holds_without_attributes(table[i], demands_[rows[k]])) {
                    first[k] = i;
                    break;
                }
            }
        }
        return true;
    }

    // Whether a matrix row's conditions on no attribute hold for a demand.
    static bool holds_without_attributes(const MatrixRowData& row, const DemandView& demand) noexcept {
        auto none = [](Symbol) noexcept { return std::optional<ValueView>(); };
        for (const MatrixCondition& condition : row.conditions) {
            if (attribute_read_by(condition)) continue;
            if (!condition_holds(condition, demand, none)) return false;
        }
        return true;
    }

    // The first row of a matrix without an index that holds for each of
    // `rows`, or kNoRow: row by row over the rows not yet decided, condition
    // by condition, each condition's kind dispatched once and each attribute
    // read once per row.
    void first_rows(const MatrixPlan& m, Rows rows, std::span<std::uint32_t> first) {
        if (first_rows_by_entry(m, rows, first)) return;
        const Scratch::Mark mark(scratch_);
        const std::size_t n = rows.size();
        std::span<std::uint32_t> undecided = scratch_.take<std::uint32_t>(n);
        std::span<std::uint32_t> holding = scratch_.take<std::uint32_t>(n);
        for (std::size_t k = 0; k < n; ++k) undecided[k] = static_cast<std::uint32_t>(k);
        std::size_t left = n;
        constexpr std::size_t kKept = 8;  // attributes whose values are kept for the whole matrix
        Symbol names[kKept];
        const std::optional<ValueView>* kept[kKept];
        std::size_t known = 0;
        auto values_of = [&](Symbol name) -> const std::optional<ValueView>* {
            for (std::size_t c = 0; c < known; ++c) {
                if (names[c] == name) return kept[c];
            }
            const std::optional<ValueView>* values = column_of(name, rows);
            if (known < kKept) names[known] = name, kept[known++] = values;
            return values;
        };
        const std::vector<MatrixRowData>& table = m.table.rows();
        for (std::size_t i = 0; i < table.size() && left > 0; ++i) {
            std::size_t count = left;
            std::copy_n(undecided.begin(), left, holding.begin());
            for (const MatrixCondition& condition : table[i].conditions) {
                const std::optional<Symbol> name = attribute_read_by(condition);
                const std::optional<ValueView>* values = name ? values_of(*name) : nullptr;
                std::visit(
                    [&](const auto& kind) {
                        std::size_t still = 0;
                        for (std::size_t j = 0; j < count; ++j) {
                            const std::uint32_t k = holding[j];
                            auto value = [&](Symbol) noexcept { return values[rows[k]]; };
                            if (ConditionTest<decltype(value)>{demands_[rows[k]], value}(kind)) holding[still++] = k;
                        }
                        count = still;
                    },
                    condition);
                if (count == 0) break;
            }
            if (count == 0) continue;
            // Both lists ascend: the rows decided here leave the undecided ones.
            std::size_t j = 0, still = 0;
            for (std::size_t u = 0; u < left; ++u) {
                if (j < count && holding[j] == undecided[u]) {
                    first[undecided[u]] = static_cast<std::uint32_t>(i);
                    ++j;
                } else {
                    undecided[still++] = undecided[u];
                }
            }
            left = still;
        }
        for (std::size_t u = 0; u < left; ++u) first[undecided[u]] = kNoRow;
    }

    void matrix(const MatrixPlan& m, const Frame& frame, Rows rows, StepOutcome* out, ProcedureUse* use) {
        const Scratch::Mark mark(scratch_);
        std::span<std::uint32_t> formulas = scratch_.take<std::uint32_t>(rows.size());
        std::span<const double*> values = scratch_.take<const double*>(rows.size());
        std::span<std::uint32_t> chosen = scratch_.take<std::uint32_t>(rows.size());
        if (m.table.filtered()) {
            std::span<std::uint64_t> sets = scratch_.take<std::uint64_t>(rows.size() * m.table.filter_words());
            m.table.select_batch(attributes_, rows, sets.data(), chosen.data());
        } else if (!m.table.indexed()) {
            first_rows(m, rows, chosen);
        } else {
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const MatrixRowData* row = m.table.select(demands_[rows[k]]);
                chosen[k] = row == nullptr ? kNoRow : static_cast<std::uint32_t>(row - m.table.rows().data());
            }
        }
        const StepOutcome none = no_row_holds(frame);
        const RowResultPlan* results = m.rows.data();
        const double* row_values = m.values.data();
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const std::uint32_t position = chosen[k];
            if (kCounting && use != nullptr) ++(position == kNoRow ? use->none : use->decided[position]);
            if (position == kNoRow) {
                formulas[k] = kNoFormula;
                out[rows[k]] = none;
                continue;
            }
            const RowResultPlan& result = results[position];
            formulas[k] = result.has_formula ? result.formula : kNoFormula;
            values[k] = row_values + result.values;
            if (!result.has_formula) out[rows[k]].set_value(result.literal);
        }
        for_each_group(scratch_, formulas, kNoFormula, 0, {}, [&](std::uint32_t f, std::span<const std::uint32_t> positions) {
            if (positions.size() == rows.size()) {  // every row: their values as they are
                formula(plan_.formulas_[f], frame, rows, out, values);
                return;
            }
            const Scratch::Mark group(scratch_);
            std::span<std::uint32_t> some = scratch_.take<std::uint32_t>(positions.size());
            std::span<const double*> chosen = scratch_.take<const double*>(positions.size());
            for (std::size_t j = 0; j < positions.size(); ++j) {
                some[j] = rows[positions[j]];
                chosen[j] = values[positions[j]];
            }
            formula(plan_.formulas_[f], frame, some, out, chosen);
        });
    }

    // Postfix code over registers of one number per row (by position in
    // `rows`), each with the outcomes of its rows (by row of the batch, as a
    // sub-step writes them) that are not numbers when it has any: operations
    // on registers of numbers only are loops over doubles. A register whose
    // outcome is the same for every row (a literal, a frame's variable) is
    // kept as that one outcome until an operation needs its rows. A row
    // whose sub-step signals ends with that signal, and runs no further
    // sub-step. `row_values`: for a matrix row's formula, each row's matrix
    // row values.
    void formula(const FormulaCode& f, const Frame& frame, Rows rows, StepOutcome* out,
                 std::span<const double* const> row_values = {}) {
        const std::size_t n = rows.size();
        std::size_t height = 0, most = 0;
        for (const Instruction& in : f.code) {
            if (in.code == Code::Binary) {
                --height;
            } else if (in.code != Code::Negate) {
                most = std::max(most, ++height);
            }
        }
        if (height != 1) {  // cannot come from the parser
            fill(rows, out, StepOutcome::signal(Status::Error));
            return;
        }
        struct Register {
            double* numbers;       // by position: the row's number, where it has one
            StepOutcome* others;   // by row of the batch: the row's outcome; only where `mixed`
            StepOutcome constant;  // every row's, when is_constant
            bool is_constant;
            bool mixed;  // some row's outcome is not a number: see `others`
        };
        const Scratch::Mark mark(scratch_);
        std::span<double> numbers = scratch_.take<double>(most * n);
        const std::size_t batch = demands_.size();
        std::span<StepOutcome> others = scratch_.take<StepOutcome>(most * batch);
        std::span<Register> registers = scratch_.take<Register>(most);
        for (std::size_t i = 0; i < most; ++i) {
            registers[i].numbers = numbers.data() + i * n;
            registers[i].others = others.data() + i * batch;
        }
        std::span<std::uint8_t> ended = scratch_.take<std::uint8_t>(n);
        std::fill(ended.begin(), ended.end(), std::uint8_t{0});
        std::span<std::uint32_t> live = scratch_.take<std::uint32_t>(n);  // rows still running, once some have ended
        std::size_t living = n;
        bool all_live = true;
        std::size_t top = 0;  // registers in use
        auto push_constant = [&](StepOutcome o) {
            Register& r = registers[top++];
            r.constant = o;
            r.is_constant = true;
            r.mixed = false;
        };
        auto push_numbers = [&]() -> double* {
            Register& r = registers[top++];
            r.is_constant = false;
            r.mixed = false;
            return r.numbers;
        };
        // A constant register's rows, written out.
        auto spread = [&](Register& r) {
            if (!r.is_constant) return;
            r.is_constant = false;
            if (r.constant.is_value()) {
                std::fill_n(r.numbers, n, r.constant.number);
            } else {
                fill(rows, r.others, r.constant);
                r.mixed = true;
            }
        };
        for (const Instruction& in : f.code) {
            switch (in.code) {
                case Code::Literal: push_constant(StepOutcome::value(in.number)); break;
                case Code::Variable: {
                    const std::optional<double> v = lookup(frame.environment, in.symbol);
                    push_constant(v ? StepOutcome::value(*v)
                                    : StepOutcome::undefined(TitleKind::MissingVariable, &plan_.texts_[in.text]));
                    break;
                }
                case Code::RowVariable: {
                    double* r = push_numbers();
                    for (std::size_t p = 0; p < n; ++p) r[p] = row_values[p][in.row_value];
                    break;
                }
                case Code::VariableOrRowDefault: {
                    if (const std::optional<double> v = lookup(frame.environment, in.symbol)) {
                        push_constant(StepOutcome::value(*v));
                    } else {
                        double* r = push_numbers();
                        for (std::size_t p = 0; p < n; ++p) r[p] = row_values[p][in.row_value];
                    }
                    break;
                }
                case Code::Substep: {
                    Register& reg = registers[top++];
                    reg.is_constant = false;
                    StepOutcome* r = reg.others;
                    // An attribute straight into the register, unless the step must be counted or would be too deep.
                    if (const Node& target = plan_.nodes_[in.edge.node];
                        !kCounting && all_live && target.op == Op::Attribute &&
                        depth_ + in.edge.levels - 1 < kMaxNestingDepth && !stack_.exhausted()) {
                        reg.mixed = attribute_into(target, rows, reg.numbers, r);
                        break;
                    }
                    if (all_live) {
                        run(in.edge, frame, rows, r);
                    } else {
                        // The ended rows' registers are never read for them; they hold a number all the same.
                        fill(rows, r, StepOutcome::value(0.0));
                        if (living > 0) run(in.edge, frame, live.first(living), r);
                    }
                    // The rows' statuses ORed: none but Value is 0, and only Undefined is 1.
                    static_assert(Status::Value == Status{0} && Status::Undefined == Status{1});
                    std::uint8_t statuses = 0;
                    for (std::size_t p = 0; p < n; ++p) {
                        const StepOutcome& o = r[rows[p]];
                        reg.numbers[p] = o.number;
                        statuses |= static_cast<std::uint8_t>(o.status);
                    }
                    const bool any_signal = (statuses & ~std::uint8_t{1}) != 0;
                    reg.mixed = statuses != 0;
                    bool signalled = false;
                    for (std::size_t p = 0; any_signal && p < n; ++p) {
                        if (!ended[p] && r[rows[p]].is_signal()) {
                            out[rows[p]] = r[rows[p]];
                            ended[p] = 1;
                            signalled = true;
                        }
                    }
                    if (signalled) {
                        all_live = false;
                        living = 0;
                        for (std::size_t p = 0; p < n; ++p) {
                            if (!ended[p]) live[living++] = rows[p];
                        }
                    }
                    break;
                }
                case Code::MissingSubstep: push_constant(StepOutcome::index_error(in.substep)); break;
                case Code::Negate: {
                    Register& r = registers[top - 1];
                    if (r.is_constant) {
                        r.constant.number = -r.constant.number;
                    } else {
                        for (std::size_t p = 0; p < n; ++p) r.numbers[p] = -r.numbers[p];
                    }
                    break;
                }
                case Code::Binary: {
                    Register& l = registers[top - 2];
                    Register& r = registers[top - 1];
                    --top;
                    if (l.is_constant && r.is_constant) {
                        l.constant = combine(in.op, l.constant, r.constant);
                        break;
                    }
                    const bool l_numbers = l.is_constant ? l.constant.is_value() : !l.mixed;
                    const bool r_numbers = r.is_constant ? r.constant.is_value() : !r.mixed;
                    if (l_numbers && r_numbers) {
                        if (r.is_constant) {
                            apply_to_numbers(in.op, l.numbers, r.constant.number, n);
                        } else if (l.is_constant) {
                            // The result takes the right register's rows.
                            apply_to_numbers(in.op, l.constant.number, r.numbers, n);
                            std::swap(l.numbers, r.numbers);
                            std::swap(l.others, r.others);
                            l.is_constant = false;
                            l.mixed = false;
                        } else {
                            apply_to_numbers(in.op, l.numbers, r.numbers, n);
                        }
                        break;
                    }
                    // A row whose left or right outcome is not a number takes the
                    // first of them, as combine does; the others compute.
                    spread(l);
                    spread(r);
                    for (std::size_t p = 0; p < n; ++p) {
                        const std::uint32_t row = rows[p];
                        if (l.mixed && !l.others[row].is_value()) continue;
                        if (r.mixed && !r.others[row].is_value()) {
                            l.others[row] = r.others[row];
                            continue;
                        }
                        l.numbers[p] = apply_operator(in.op, l.numbers[p], r.numbers[p]);
                        l.others[row] = StepOutcome::value(0.0);
                    }
                    l.mixed = true;
                    break;
                }
            }
        }
        const Register& result = registers[0];
        auto outcome = [&](std::size_t p) {
            if (result.is_constant) return result.constant;
            if (result.mixed && !result.others[rows[p]].is_value()) return result.others[rows[p]];
            return StepOutcome::value(result.numbers[p]);
        };
        if (all_live && !result.is_constant && !result.mixed) {
            for (std::size_t p = 0; p < n; ++p) out[rows[p]].set_value(result.numbers[p]);
            return;
        }
        for (std::size_t p = 0; p < n; ++p) {
            if (!ended[p]) out[rows[p]] = outcome(p);
        }
    }

    static constexpr std::uint32_t kNoBranch = UINT32_MAX;
    static constexpr std::uint32_t kNoFormula = UINT32_MAX;
    static constexpr std::uint32_t kNoRow = MatrixTable::kNoRow;

    const Plan& plan_;
    std::span<const DemandView> demands_;
    BatchAttributes& attributes_;
    Scratch& scratch_;  // the thread's, looked up once per batch
    std::uint32_t depth_ = 0;
    StackGuard stack_;
    std::vector<ProcedureUse>* uses_ = nullptr;
};

namespace {

void run_plan(const Plan& plan, const Edge& entry, std::span<const Symbol> names, std::span<const DemandView> demands,
              StepOutcome* out, const ColumnSource* columns, std::vector<ProcedureUse>* uses) {
    Scratch& scratch = t_scratch;
    const Scratch::Mark mark(scratch);
    const std::size_t n = demands.size();
    std::span<std::uint32_t> rows = scratch.take<std::uint32_t>(n);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(i);
    const std::size_t kept = BatchAttributes::kept_names(names);
    BatchAttributes::CodedStorage coded[BatchAttributes::kCodedNames];
    const bool coding =
        kept > 0 && ((columns != nullptr && columns->access.codes != nullptr) || n >= BatchAttributes::kMinCodedRows);
    for (BatchAttributes::CodedStorage& room : coded) {
        if (!coding) break;
        room = {scratch.take<std::uint16_t>(n).data(),
                scratch.take<std::optional<ValueView>>(BatchAttributes::kMaxEntries).data(),
                scratch.take<std::uint64_t>(BatchAttributes::kKeyWords * BatchAttributes::kMaxEntries).data(),
                scratch.take<std::uint16_t>(BatchAttributes::kTableSize).data()};
    }
    const bool bare_numbers = columns != nullptr && columns->access.numbers != nullptr;
    const BatchAttributes::Storage storage{scratch.take<std::optional<ValueView>>(kept * n).data(),
                                           scratch.take<std::uint8_t>(kept * n).data(),
                                           scratch.take<std::uint32_t>(n).data(), rows.data(), coding ? coded : nullptr,
                                           bare_numbers ? scratch.take<double>(kept * n).data() : nullptr};
    BatchAttributes attributes(demands, columns, names, storage);
    if (uses != nullptr) {
        BatchExecutor<true> executor(plan, attributes, scratch);
        executor.count_into(*uses);
        executor.run(entry, Frame{}, rows, out);
    } else {
        BatchExecutor<false> executor(plan, attributes, scratch);
        executor.run(entry, Frame{}, rows, out);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (out[i].is_signal()) out[i] = at_top(out[i]);
    }
}

}  // namespace

void Plan::run_batch(std::span<const DemandView> demands, StepOutcome* out, const ColumnSource* columns) const {
    // A program that may nest past the batch levels is priced row by row
    // throughout: the batch steps take more stack than the per-row ones, and
    // a row handed on deep in a batch could run out of its allowance where
    // alone it would not (sanitized builds, near the nesting bound).
    if (max_levels_ >= kBatchLevels) {
        for (std::size_t i = 0; i < demands.size(); ++i) out[i] = run(demands[i]);
        return;
    }
    run_plan(*this, entry_, attributes_, demands, out, columns, nullptr);
}

void Plan::count_batch(std::span<const DemandView> demands, StepOutcome* out, const ColumnSource* columns,
                       std::vector<ProcedureUse>& uses) const {
    run_plan(*this, entry_, attributes_, demands, out, columns, &uses);
}

}  // namespace varnel::plan
