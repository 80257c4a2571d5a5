// What a step of the plan yields: a number, an undefined result with a
// title, or a signal that ends the enclosing steps (backtracking, too deep,
// error). A title is a code and a pointer into the plan (or a number),
// rendered to text only when somebody asks, so an undefined result costs no
// allocation; an outcome is three words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnel::plan {

enum class Status : std::uint8_t { Value, Undefined, Backtrack, TooDeep, Error };

enum class TitleKind : std::uint8_t {
    None,
    Text,              // text: the whole title
    MissingAttribute,  // text: the attribute's name
    WrongType,         // text: the attribute's name
    MissingVariable,   // text: the variable's name
    IndexError,        // number: the sub-procedure number
    NoBranchMatched,
    NoMatchingBranch,
    NotMatchedRow,
    TooDeep,
    Error,
};

struct StepOutcome {
    double number = 0.0;
    union {
        const std::string* text = nullptr;
        std::uint64_t title_number;
    };
    Status status = Status::Value;
    TitleKind title = TitleKind::None;

    static StepOutcome value(double v) noexcept { return StepOutcome(v, Status::Value, TitleKind::None); }
    static StepOutcome undefined(TitleKind kind, const std::string* text = nullptr) noexcept {
        StepOutcome o(0.0, Status::Undefined, kind);
        o.text = text;
        return o;
    }
    static StepOutcome index_error(std::uint64_t substep) noexcept {
        StepOutcome o(0.0, Status::Undefined, TitleKind::IndexError);
        o.title_number = substep;
        return o;
    }
    static StepOutcome signal(Status s) noexcept { return StepOutcome(0.0, s, TitleKind::None); }

    // Makes this a number, as value(v) does, but for the title's word, which
    // no reader looks at for a number: one store less in the loops that
    // write a batch's numbers.
    void set_value(double v) noexcept {
        number = v;
        status = Status::Value;
        title = TitleKind::None;
    }

    [[nodiscard]] bool is_value() const noexcept { return status == Status::Value; }
    // A backtracking, depth or error signal: it ends every enclosing step
    // but a backtracking branch (which catches Backtrack).
    [[nodiscard]] bool is_signal() const noexcept { return status > Status::Undefined; }

    // The title as the tree walk words it; nullopt for none. May throw std::bad_alloc.
    [[nodiscard]] std::optional<std::string> render_title() const;

    StepOutcome() noexcept = default;

private:
    StepOutcome(double v, Status s, TitleKind t) noexcept : number(v), status(s), title(t) {}
};

}  // namespace varnel::plan
