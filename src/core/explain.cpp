// The recorder behind explain(): a tracer that keeps one open entry per
// running step and turns it into a listed step when the step ends.
// Invariants: listed steps are a prefix of the execution (once the limit is
// reached nothing more is listed), so every listed step's ancestors are
// listed, and the unlisted entries of the open stack all lie above the
// listed ones.
#include "core/explain.h"

#include <limits>

#include "core/model/kind_word.h"
#include "core/plan/plan.h"
#include "core/walk/tree_walk.h"

namespace varnel {
namespace {

// Explains a program by running it twice on one demand: a tree walk with a recorder attached
// supplies the steps, and the plan supplies the result. The recorder mirrors the walk with a
// stack. Entering a step pushes an entry, reports of attributes, variables, branches and rows are
// written to the top entry, and leaving pops it. A step's details are written only on leaving,
// when its reports are complete, so enter and leave calls have to pair up.
constexpr std::size_t kUnlisted = std::numeric_limits<std::size_t>::max();

std::string_view method_word(RoundingMethod method) noexcept {
    switch (method) {
        case RoundingMethod::UP: return "UP";
        case RoundingMethod::DOWN: return "DOWN";
        case RoundingMethod::HALF_UP: return "HALF-UP";
    }
    return "";
}

// Tells a backtracking signal from the other ways to fail, since only a signal makes a
// backtracking branch give up a branch. The error is read only after failed() has said there is
// one.
bool signalled(const Outcome& outcome) noexcept {
    return outcome.failed() && outcome.error().kind == WalkError::Kind::BacktrackingSignal;
}

// A step in progress: what it has reported so far.
struct Open {
    // An index rather than a pointer, because the vector of steps may move its elements as it
    // grows while this step is still open.
    std::size_t step = kUnlisted;  // into Explanation::steps
    const Procedure* procedure = nullptr;
    std::optional<ValueView> attribute;
    // Stays empty when the look-up found no value, which describe() then reports as the default.
    std::optional<double> variable;
    std::vector<NamedNumber> reads;  // first read first
    // Runs parallel to `reads`, so that a repeated read is recognised by comparing symbols.
    std::vector<Symbol> read_symbols;
    // Cleared when that branch signals, so at the end it names the branch that was kept, if there
    // is one.
    std::optional<std::uint64_t> running;  // the branch position running now
    std::vector<std::uint64_t> abandoned;
    const MatrixRowData* row = nullptr;
    bool truncated = false;
};

class Recorder final : public Tracer {
public:
    Recorder(const Registry& registry, Explanation& out) : registry_(registry), out_(out) {}

    // Lists the step while there is room, and otherwise only counts it. With 10000 steps listed,
    // the next one gets an entry on the stack but no place in the list.
    void enter(std::uint32_t slot) override {
        Open open;
        open.procedure = &registry_.at_slot(slot);
        if (out_.steps.size() < kMaxExplainedSteps) {
            open.step = out_.steps.size();
            ExplainedStep& step = out_.steps.emplace_back();
            step.index = registry_.index_at(slot);
            step.kind = kind_word(*open.procedure);
            // Taken before the push, so it counts the ancestors: 0 for the entry point, 1 for its
            // sub-steps.
            step.level = static_cast<std::uint32_t>(open_.size());
            ++listed_;
        } else {
            ++out_.omitted;
            // Charges the step to its nearest listed ancestor, the topmost listed entry. The entry
            // point is listed first and is still open here, so listed_ is at least 1. Unlisted
            // steps nested in one another all count towards that same ancestor.
            ++out_.steps[open_[listed_ - 1].step].omitted;
        }
        open_.push_back(std::move(open));
    }

    void leave(const Outcome& outcome) override {
        Open open = std::move(open_.back());
        // Popped before current() is asked, so that current() answers with the parent.
        open_.pop_back();
        // Has to come before the return for unlisted steps: a listed parent must learn that a
        // branch signalled even if the child itself was past the limit.
        if (Open* parent = current()) child_ended(*parent, outcome);
        if (open.step == kUnlisted) return;
        --listed_;
        ExplainedStep& step = out_.steps[open.step];
        describe_outcome(step, outcome);
        describe(step, open);
    }

    void attribute(const std::optional<ValueView>& value) override {
        if (Open* open = current()) open->attribute = value;
    }

    void variable(Symbol name, std::optional<double> value) override {
        Open* open = current();
        if (open == nullptr) return;
        // A GetVariable step shows its one look-up as its value and source, not as a list of
        // reads.
        if (std::holds_alternative<GetVariable>(*open->procedure)) {
            open->variable = value;
            return;
        }
        // A name read again keeps its first entry. This test comes before the limit, so with 100
        // names kept a repeat does not mark the step as cut, but a 101st name does.
        for (Symbol seen : open->read_symbols) {
            if (seen == name) return;
        }
        if (open->reads.size() == kMaxExplainedEntries) {
            open->truncated = true;
            return;
        }
        open->read_symbols.push_back(name);
        open->reads.push_back({symbol_name(name), value});
    }

    void branch(const Branch& branch) override {
        Open* open = current();
        if (open == nullptr) return;
        // Only the two branch procedures may report here; std::get throws for another kind. The
        // branch must be an element of the procedure's own list, as its position comes from
        // pointer subtraction: the third branch gives 2.
        const auto* list = std::get_if<MatchBranch>(open->procedure);
        const Branch* first = list != nullptr ? &list->branches[0]
                                              : &std::get<MatchBacktrackingBranch>(*open->procedure).branches[0];
        open->running = static_cast<std::uint64_t>(&branch - first);
    }

    void row(const MatrixRowData* row) override {
        if (Open* open = current()) open->row = row;
    }

private:
    // The running step if it is listed: reports of unlisted steps are dropped.
    Open* current() noexcept { return open_.empty() || open_.back().step == kUnlisted ? nullptr : &open_.back(); }

    // A backtracking branch gives up a branch whose procedure signalled.
    static void child_ended(Open& parent, const Outcome& outcome) {
        // Under a plain MatchBranch a signal leaves `running` set, so the step still shows the
        // branch that ran.
        if (!parent.running || !std::holds_alternative<MatchBacktrackingBranch>(*parent.procedure)) return;
        if (!signalled(outcome)) return;
        if (parent.abandoned.size() < kMaxExplainedEntries) {
            parent.abandoned.push_back(*parent.running);
        } else {
            parent.truncated = true;
        }
        // Leaves "ran" empty unless another branch is reported. If branches 0 and 2 signal and 3
        // gives a value, the step shows abandoned 0 and 2, and ran 3; if each one tried signals,
        // it shows none as run.
        parent.running.reset();
    }

    // Sets either the number or the reason, so a step without a result says why.
    static void describe_outcome(ExplainedStep& step, const Outcome& outcome) {
        if (!outcome.failed()) {
            const ProcessResult& result = outcome.result();
            if (result.is_value()) {
                step.result = result.number();
            } else {
                step.reason = undefined_reason(result);
            }
            return;
        }
        switch (outcome.error().kind) {
            case WalkError::Kind::BacktrackingSignal:
                // Relies on the words that enter() took from kind_word(): a word changed there
                // must be changed here too, or the step falls back to the plain reason.
                if (step.kind == "matrix") {
                    step.reason = std::string(kNotMatchedRowTitle) + ", backtracking";
                } else if (step.kind == "backtracking_branch") {
                    step.reason = std::string(kNoMatchingBranchTitle) + ", backtracking";
                } else {
                    step.reason = "Backtracking";
                }
                break;
            case WalkError::Kind::TooDeep: step.reason = kTooDeepTitle; break;
            case WalkError::Kind::Error: step.reason = kErrorTitle; break;
        }
    }

    static std::string_view text(ExplainedStep& step, std::string_view code) {
        if (code.size() <= kMaxExplainedText) return code;
        // Reading code[end] is in range because the text is longer than the limit. If a two-byte
        // character fills bytes 999 and 1000, byte 1000 is a UTF-8 continuation byte, so the cut
        // moves back to 999 and drops the character whole.
        std::size_t end = kMaxExplainedText;
        while (end > 0 && (static_cast<unsigned char>(code[end]) & 0xC0) == 0x80) --end;  // not inside a character
        step.truncated = true;
        return code.substr(0, end);
    }

    static std::vector<NamedNumber> numbers(ExplainedStep& step, const Environment& env) {
        std::vector<NamedNumber> out;
        for (const auto& [name, value] : env.entries()) {
            // Tested before adding, so exactly 100 entries are shown without the step being marked
            // as cut.
            if (out.size() == kMaxExplainedEntries) {
                step.truncated = true;
                break;
            }
            out.push_back({symbol_name(name), value});
        }
        return out;
    }

    static ExplainedDetail position(std::optional<std::uint64_t> p) {
        return p ? ExplainedDetail(*p) : ExplainedDetail(std::monostate{});
    }

    // Adds the details in the order they are displayed. The lists are moved out of `open`, so it
    // can be described only once. A procedure of a kind not named here gets no details.
    static void describe(ExplainedStep& step, Open& open) {
        auto& d = step.details;
        step.truncated = step.truncated || open.truncated;
        const Procedure& procedure = *open.procedure;
        if (const auto* p = std::get_if<GetAttribute>(&procedure)) {
            d.emplace_back("attribute", std::string_view(p->name));
            // A default ExplainedDetail holds monostate, which stands for no value.
            d.emplace_back("value", open.attribute ? ExplainedDetail(*open.attribute) : ExplainedDetail());
        } else if (const auto* p = std::get_if<GetVariable>(&procedure)) {
            d.emplace_back("variable", symbol_name(p->name));
            d.emplace_back("value", open.variable.value_or(p->default_value));
            d.emplace_back("source", std::string_view(open.variable ? "environment" : "default"));
        } else if (const auto* p = std::get_if<Round>(&procedure)) {
            d.emplace_back("digits", std::uint64_t{p->digits});
            d.emplace_back("method", method_word(p->method));
        } else if (const auto* p = std::get_if<SetEnv>(&procedure)) {
            d.emplace_back("set", numbers(step, p->env));
        } else if (const auto* p = std::get_if<SetFallback>(&procedure)) {
            d.emplace_back("set", numbers(step, p->env));
        } else if (const auto* p = std::get_if<MatchBranch>(&procedure)) {
            d.emplace_back("branches", std::uint64_t{p->branches.size()});
            d.emplace_back("ran", position(open.running));
        } else if (const auto* p = std::get_if<MatchBacktrackingBranch>(&procedure)) {
            d.emplace_back("branches", std::uint64_t{p->branches.size()});
            d.emplace_back("ran", position(open.running));
            d.emplace_back("abandoned", std::move(open.abandoned));
        } else if (const auto* p = std::get_if<FormulaProcedure>(&procedure)) {
            d.emplace_back("formula", text(step, p->formula.code()));
            d.emplace_back("read", std::move(open.reads));
        } else if (const auto* p = std::get_if<Matrix>(&procedure)) {
            describe_matrix(step, open, p->table);
        }
    }

    static void describe_matrix(ExplainedStep& step, Open& open, const MatrixTable& table) {
        auto& d = step.details;
        d.emplace_back("rows", std::uint64_t{table.rows().size()});
        // Without a chosen row there is nothing more to show than the row count and an empty
        // position.
        if (open.row == nullptr) {
            d.emplace_back("row", std::monostate{});
            return;
        }
        // The reported pointer must lie within this table's rows, since the difference from the
        // first row is the position.
        d.emplace_back("row", static_cast<std::uint64_t>(open.row - table.rows().data()));
        d.emplace_back("variables", numbers(step, open.row->variables));
        d.emplace_back("defaults", numbers(step, open.row->defaults));
        // A row's result is a number or a formula, and only a formula has reads to list.
        if (const double* literal = std::get_if<double>(&open.row->result)) {
            d.emplace_back("literal", *literal);
        } else {
            d.emplace_back("formula", text(step, std::get<Formula>(open.row->result).code()));
            d.emplace_back("read", std::move(open.reads));
        }
    }

    const Registry& registry_;
    Explanation& out_;
    std::vector<Open> open_;
    std::size_t listed_ = 0;  // listed entries of open_, all below the unlisted ones
};

}  // namespace

std::string undefined_reason(const ProcessResult& result) {
    std::string title = result.title().value_or("");
    return title.empty() ? kNoReasonGiven : title;
}

Explanation explain(const Program& program, const DemandView& demand) { return explain(program, *program.plan(), demand); }

Explanation explain(const Program& program, const plan::Plan& plan, const DemandView& demand) {
    Explanation out;
    // Declared before the walk, which keeps a pointer to it, so the recorder is destroyed after
    // the walk.
    Recorder recorder(program.registry(), out);
    TreeWalk walk(program.registry(), program.entry(), &recorder);
    walk.execute(demand);
    // The walk gives the same result as pricing except where it runs out of
    // stack first (it takes more per level than pricing does), so the
    // result is pricing's own.
    out.result = plan.execute(demand);
    return out;
}

}  // namespace varnel
