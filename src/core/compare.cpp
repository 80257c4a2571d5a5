/*
 * Prices each window of demands with both plans, finds the rows whose outcome differs, and adds
 * those rows to groups keyed by the first step at which their two explanations part. compare and
 * compare_columns feed windows one after another to compare_window, and the caller's Comparison
 * carries the running counts and groups from window to window. Pricing and explaining run on the
 * pool; grouping runs on the calling thread between them, so it needs no lock. The append
 * functions build byte strings whose equality stands for equality of signatures, and these serve
 * as the keys of the group map.
 */
#include "core/compare.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <span>

#include "core/plan/plan.h"

namespace varnel {
namespace {

// Fixed width in the machine's own byte order: the bytes are only compared within this process,
// not stored or sent.
void append_u64(std::string& out, std::uint64_t v) {
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.append(bytes, sizeof v);
}

// Copies the bit pattern instead of comparing values, so 0.0 and -0.0 give different keys, while
// two NaNs with the same bits give equal ones.
void append_number(std::string& out, double v) {
    out.push_back('f');
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof v);
    append_u64(out, bits);
}

// The length goes first so that neighbouring texts cannot run together: "ab" then "c" and "a" then
// "bc" would otherwise append the same bytes.
void append_text(std::string& out, std::string_view s) {
    append_u64(out, s.size());
    out.append(s);
}

// The tag 'n' keeps a missing number apart from any present one, which starts with 'f'.
void append_optional_number(std::string& out, std::optional<double> v) {
    if (v) append_number(out, *v);
    else out.push_back('n');
}

// Tags follow what a detail becomes in Python, so that values shown alike
// (a number attribute and a number, a text attribute and a text) compare alike.
void append_value(std::string& out, const ValueView& v) {
    // Durations and times both carry only `micros`, so their tags alone keep equal counts apart. A
    // reference needs both its id and its text to match.
    switch (v.kind) {
        case TypedKind::Number: append_number(out, v.number); return;
        case TypedKind::Str: out.push_back('s'); append_text(out, v.text); return;
        case TypedKind::Duration: out.push_back('d'); append_u64(out, static_cast<std::uint64_t>(v.micros)); return;
        case TypedKind::DateTime: out.push_back('t'); append_u64(out, static_cast<std::uint64_t>(v.micros)); return;
        case TypedKind::Reference:
            out.push_back('r');
            append_u64(out, v.id);
            append_text(out, v.text);
            return;
    }
}

void append_detail(std::string& out, const ExplainedDetail& detail) {
    struct Append {
        std::string& out;
        void operator()(std::monostate) const { out.push_back('n'); }
        void operator()(double v) const { append_number(out, v); }
        void operator()(std::uint64_t v) const { out.push_back('i'); append_u64(out, v); }
        void operator()(std::string_view v) const { out.push_back('s'); append_text(out, v); }
        void operator()(const ValueView& v) const { append_value(out, v); }
        // Unlike the variables below, positions keep their order: [1, 2] and [2, 1] are different
        // details.
        void operator()(const std::vector<std::uint64_t>& positions) const {
            out.push_back('l');
            append_u64(out, positions.size());
            for (std::uint64_t p : positions) append_u64(out, p);
        }
        void operator()(const std::vector<NamedNumber>& variables) const {
            // A dict: its order does not count, and a later entry of a name
            // replaces an earlier one.
            std::vector<NamedNumber> sorted(variables.rbegin(), variables.rend());
            // The copy is reversed, so among equal names the stable sort leaves the latest entry
            // first, and that is the one unique keeps. For a=1, b=2, a=3 the reversed copy is a=3,
            // b=2, a=1, sorting gives a=3, a=1, b=2, and a=3, b=2 remain.
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const NamedNumber& a, const NamedNumber& b) { return a.name < b.name; });
            sorted.erase(std::unique(sorted.begin(), sorted.end(),
                                     [](const NamedNumber& a, const NamedNumber& b) { return a.name == b.name; }),
                         sorted.end());
            // The count is taken after duplicates are dropped, so a list with a replaced entry
            // matches one that never had it.
            out.push_back('m');
            append_u64(out, sorted.size());
            for (const NamedNumber& v : sorted) {
                append_text(out, v.name);
                append_optional_number(out, v.value);
            }
        }
    };
    std::visit(Append{out}, detail);
}

// One side of a cause: a step's signature, or the end of its list.
void append_side(std::string& out, const std::string* signature) {
    if (signature == nullptr) {
        out.push_back('E');
        return;
    }
    out.push_back('S');
    append_text(out, *signature);
}

// The old side comes first, so a step that changes from X to Y and one that changes from Y to X
// are two causes.
std::string cause_key(const std::string* before, const std::string* after) {
    std::string key;
    append_side(key, before);
    append_side(key, after);
    return key;
}

struct RowCause {
    std::string key;
    std::size_t position = 0;  // of the first differing step
};

// Compares signatures pairwise up to the shorter list's end. If that prefix matches and the
// lengths differ, the longer list's next step is set against an ended side: with 3 steps before
// and 2 after, the cause is before[2] against the end, at position 2.
RowCause find_cause(const std::vector<ExplainedStep>& before, const std::vector<ExplainedStep>& after) {
    const std::size_t common = std::min(before.size(), after.size());
    for (std::size_t p = 0; p < common; ++p) {
        const std::string a = signature_key(before[p]);
        const std::string b = signature_key(after[p]);
        if (a != b) return RowCause{cause_key(&a, &b), p};
    }
    // The outcomes can differ although the signatures agree throughout. Such rows share the key of
    // two ended sides, and the position lies past both lists, so step_at later yields no step for
    // either.
    if (before.size() == after.size()) return RowCause{cause_key(nullptr, nullptr), common};
    // The sizes differ here, so exactly one list reaches past `common`.
    const std::string rest = signature_key(common < before.size() ? before[common] : after[common]);
    return RowCause{common < before.size() ? cause_key(&rest, nullptr) : cause_key(nullptr, &rest), common};
}

// The result must own its texts, because callers pass the steps of a temporary explanation.
std::optional<OwnedStep> step_at(const std::vector<ExplainedStep>& steps, std::size_t position) {
    if (position >= steps.size()) return std::nullopt;
    return OwnedStep(steps[position]);
}

// Runs body(k) for k in [0, n) on the pool with the stack policy of pricing,
// so that an explanation ends where the explain method's would.
template <class F>
BatchOutcome for_each_on_pool(std::size_t n, F body) noexcept {
    // The failure flag is read before each k, so other ranges stop soon after one throws. Threads
    // share `body`, so calls for different k must not write to the same object.
    return on_pool(n, [&](std::size_t begin, std::size_t end, const FirstFailure& failure) {
        for (std::size_t k = begin; k < end && !failure.failed(); ++k) body(k);
    });
}

// The first delta seeds min, max and sum, which is why `changed` is raised only at the end. Deltas
// 2 and then -1 give min -1, max 2 and sum 1.
void add_delta(CauseGroup& group, double delta) noexcept {
    if (group.changed == 0) {
        group.delta_min = group.delta_max = group.delta_sum = delta;
    } else {
        // Ordinary comparisons with NaN are false, so without this case a later NaN would leave
        // min and max untouched. Both become NaN together, so testing delta_min covers delta_max.
        if (std::isnan(delta) || std::isnan(group.delta_min)) {
            group.delta_min = group.delta_max = std::numeric_limits<double>::quiet_NaN();
        } else {
            if (delta < group.delta_min) group.delta_min = delta;
            if (delta > group.delta_max) group.delta_max = delta;
        }
        group.delta_sum += delta;
    }
    ++group.changed;
}

// By bits, an unchanged NaN price counts as equal, and a move from 0.0 to -0.0 counts as a change.
bool same_bits(double a, double b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }

enum class Change : std::uint8_t { None, Changed, Gained, Lost };

// The prices are read only when both sides have one. Two unpriced outcomes are no change, whatever
// the reasons for them.
Change change_of(bool before_priced, double before, bool after_priced, double after) noexcept {
    if (before_priced && after_priced) return same_bits(before, after) ? Change::None : Change::Changed;
    if (before_priced) return Change::Lost;
    return after_priced ? Change::Gained : Change::None;
}

// Compares demands [0, n) of `rows` (at most kColumnWindowRows), numbered
// from out.demands.
BatchOutcome compare_window(const ComparedPrograms& programs, std::size_t n, const void* rows, DemandAt at,
                            ColumnAccess columns, Comparison& out) {
    std::vector<double> before(n), after(n);
    std::vector<std::uint8_t> before_priced(n), after_priced(n);
    BatchOutcome priced = price_batch(programs.before_plan, n, rows, at, BatchOutput{before.data(), before_priced.data()}, columns);
    // The buffers are unspecified after a failure, so they must not be read.
    if (!priced.complete()) return priced;
    priced = price_batch(programs.after_plan, n, rows, at, BatchOutput{after.data(), after_priced.data()}, columns);
    if (!priced.complete()) return priced;

    // Rows fit in 32 bits because a window holds at most 65536 demands.
    std::vector<std::uint32_t> differing;
    for (std::size_t i = 0; i < n; ++i) {
        if (change_of(before_priced[i] != 0, before[i], after_priced[i] != 0, after[i]) != Change::None) {
            differing.push_back(static_cast<std::uint32_t>(i));
        }
    }
    // Sized before the parallel work, so each k writes its own element and no lock is needed.
    std::vector<RowCause> causes(differing.size());
    BatchOutcome explained = for_each_on_pool(differing.size(), [&](std::size_t k) {
        const DemandView demand = at(rows, differing[k]);
        // Both explanations are temporaries that last until find_cause returns. Only the key and
        // position are kept, so memory does not grow with the explanations of all differing rows.
        causes[k] = find_cause(explain(programs.before, programs.before_plan, demand).steps,
                               explain(programs.after, programs.after_plan, demand).steps);
    });
    if (!explained.complete()) return explained;

    // In row order, so that groups are numbered by their first demands and
    // deltas add up in the same order whatever the pool did.
    struct Fresh {
        // An index rather than a pointer, since `groups` may reallocate while later rows add to
        // it.
        std::size_t group;
        std::uint32_t row;
        std::size_t position;
    };
    std::vector<Fresh> fresh;
    for (std::size_t k = 0; k < differing.size(); ++k) {
        const std::uint32_t i = differing[k];
        // The size before insertion is the index the new group is about to get. A cause known from
        // an earlier window finds its old group, which keeps its first row and its steps.
        const auto [it, inserted] = out.group_of.try_emplace(std::move(causes[k].key), out.groups.size());
        if (inserted) {
            // out.demands still counts only the earlier windows, so row 5 of the second full
            // window is recorded as 65536 + 5 = 65541.
            out.groups.emplace_back().first = out.demands + i;
            fresh.push_back(Fresh{it->second, i, causes[k].position});
        }
        // Taken after emplace_back, which could have left an earlier reference dangling.
        CauseGroup& group = out.groups[it->second];
        ++group.demands;
        switch (change_of(before_priced[i] != 0, before[i], after_priced[i] != 0, after[i])) {
            case Change::Changed:
                ++out.changed;
                add_delta(group, after[i] - before[i]);
                break;
            case Change::Gained: ++out.gained; ++group.gained; break;
            case Change::Lost: ++out.lost; ++group.lost; break;
            // Not reached, since `differing` holds only rows with a change; it completes the
            // switch.
            case Change::None: break;
        }
    }
    // Rows that neither version prices are counted as unchanged too, so the four counts add up to
    // `demands`.
    out.unchanged += n - differing.size();
    // Advanced only after the loop above, which uses the old value as the number of the window's
    // first row.
    out.demands += n;

    // A group keeps its cause's steps: explained again, once per group.
    return for_each_on_pool(fresh.size(), [&](std::size_t k) {
        const DemandView demand = at(rows, fresh[k].row);
        // `groups` no longer grows and each fresh entry names a different group, so threads can
        // write through these references without a lock.
        CauseGroup& group = out.groups[fresh[k].group];
        group.old_step = step_at(explain(programs.before, programs.before_plan, demand).steps, fresh[k].position);
        group.new_step = step_at(explain(programs.after, programs.after_plan, demand).steps, fresh[k].position);
    });
}

// Demands [first, first + n) of a caller's collection as a collection of
// their own.
struct Window {
    const void* demands;
    DemandAt demand_at;
    ColumnAccess from;
    std::size_t first;

    // `window` points at a Window on compare's stack, which outlives the calls because
    // compare_window waits for its pool work. In a window starting at 65536, i = 3 reads demand
    // 65539 of the caller's collection.
    static DemandView at(const void* window, std::size_t i) noexcept {
        const auto* w = static_cast<const Window*>(window);
        return w->demand_at(w->demands, w->first + i);
    }
    static void gather(const void* window, std::size_t first, Symbol name, std::span<const std::uint32_t> which,
                       std::optional<ValueView>* out) noexcept {
        const auto* w = static_cast<const Window*>(window);
        w->from.gather(w->demands, w->first + first, name, which, out);
    }
    static std::size_t codes(const void* window, std::size_t first, Symbol name, std::span<const std::uint32_t> which,
                             std::uint16_t* codes, std::optional<ValueView>* entries, std::size_t max) noexcept {
        const auto* w = static_cast<const Window*>(window);
        return w->from.codes(w->demands, w->first + first, name, which, codes, entries, max);
    }
    static void views(const void* window, std::size_t first, std::size_t n, std::vector<DemandView>& out) {
        const auto* w = static_cast<const Window*>(window);
        w->from.views(w->demands, w->first + first, n, out);
    }
    // Reads through the collection's own access.
    [[nodiscard]] ColumnAccess access() const noexcept {
        // A forwarding function is offered only where the collection has the reader behind it;
        // otherwise the forwarder would call a null pointer.
        return ColumnAccess{from.gather != nullptr ? &Window::gather : nullptr, from.codes != nullptr ? &Window::codes : nullptr,
                            from.views != nullptr ? &Window::views : nullptr};
    }
};

}  // namespace

// Copies the step, then points the text views inside its details at copies held in texts_. Details
// of the other kinds hold no text view and stay as copied.
OwnedStep::OwnedStep(const ExplainedStep& step) : step_(step) {
    for (auto& [key, detail] : step_.details) {
        if (auto* text = std::get_if<std::string_view>(&detail)) {
            *text = keep(*text);
        } else if (auto* value = std::get_if<ValueView>(&detail)) {
            value->text = keep(value->text);
        } else if (auto* variables = std::get_if<std::vector<NamedNumber>>(&detail)) {
            for (NamedNumber& v : *variables) v.name = keep(v.name);
        }
    }
}

// Each string has its own heap allocation, so the returned view stays valid when texts_ grows or
// the OwnedStep is moved along with its group.
std::string_view OwnedStep::keep(std::string_view text) {
    return *texts_.emplace_back(std::make_unique<std::string>(text));
}

// Index and kind always count; result and reason only for the two kinds tested here.
std::string signature_key(const ExplainedStep& step) {
    std::string key;
    append_u64(key, step.index);
    append_text(key, step.kind);
    if (step.kind == "constant") append_optional_number(key, step.result);
    if (step.kind == "undefined") {
        if (step.result) key.push_back('n');
        else append_text(key, step.reason);
    }
    // Sorts pointers, leaving the step itself untouched, so details listed as b, a give the same
    // key as a, b.
    std::vector<const std::pair<std::string_view, ExplainedDetail>*> details;
    for (const auto& detail : step.details) details.push_back(&detail);
    std::sort(details.begin(), details.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* detail : details) {
        append_text(key, detail->first);
        append_detail(key, detail->second);
    }
    return key;
}

// The pointers lead into `groups` and hold only until that vector changes. Groups of 5, 9 and 5
// demands, first seen at rows 1, 2 and 7, come out as the second, the first, the third.
std::vector<const CauseGroup*> Comparison::ranked() const {
    std::vector<const CauseGroup*> out;
    out.reserve(groups.size());
    for (const CauseGroup& group : groups) out.push_back(&group);
    std::stable_sort(out.begin(), out.end(), [](const CauseGroup* a, const CauseGroup* b) {
        return a->demands != b->demands ? a->demands > b->demands : a->first < b->first;
    });
    return out;
}

BatchOutcome compare(const ComparedPrograms& programs, std::size_t n, const void* demands, DemandAt at,
                     Comparison& out, ColumnAccess columns) noexcept {
    try {
        // For n = 150000 the windows hold 65536, 65536 and 18928 demands. With n = 0 nothing runs
        // and the outcome is complete.
        for (std::size_t first = 0; first < n; first += kColumnWindowRows) {
            const Window window{demands, at, columns, first};
            BatchOutcome outcome = compare_window(programs, std::min(kColumnWindowRows, n - first), &window,
                                                  &Window::at, window.access(), out);
            if (!outcome.complete()) return outcome;
        }
        return BatchOutcome{};
    } catch (...) {
        // Catches what the calling thread throws, such as a failed allocation of the window's
        // buffers or groups; exceptions in pool ranges already arrive as an outcome.
        return BatchOutcome{std::current_exception()};
    }
}

BatchOutcome compare_columns(const ComparedPrograms& programs, const ColumnBatch& batch, Comparison& out) noexcept {
    try {
        // The windows reuse one array of anchors, so a row's view does not last beyond its window.
        // compare_window therefore takes its owned steps before it returns.
        return for_each_column_window(batch, [&](const ColumnRows& rows, std::size_t m) {
            return compare_window(programs, m, &rows, &ColumnRows::at, ColumnRows::kAccess, out);
        });
    } catch (...) {
        return BatchOutcome{std::current_exception()};
    }
}

}  // namespace varnel
