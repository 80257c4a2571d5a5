// What a step of the plan yields: a number, an undefined result with a
// title, or a signal that ends the enclosing steps (backtracking, too deep,
// error). Titles are a code and a pointer into the plan, rendered to text
// only when somebody asks, so an undefined result costs no allocation.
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

struct Title {
    TitleKind kind = TitleKind::None;
    const std::string* text = nullptr;
    std::uint64_t number = 0;

    // The title as the tree walk words it; nullopt for None. May throw std::bad_alloc.
    [[nodiscard]] std::optional<std::string> render() const;
};

struct StepOutcome {
    double number = 0.0;
    Status status = Status::Value;
    Title title;

    static StepOutcome value(double v) noexcept { return {v, Status::Value, {}}; }
    static StepOutcome undefined(Title t) noexcept { return {0.0, Status::Undefined, t}; }
    static StepOutcome signal(Status s) noexcept { return {0.0, s, {}}; }

    [[nodiscard]] bool is_value() const noexcept { return status == Status::Value; }
    // A backtracking, depth or error signal: it ends every enclosing step
    // but a backtracking branch (which catches Backtrack).
    [[nodiscard]] bool is_signal() const noexcept { return status > Status::Undefined; }
};

}  // namespace varnel::plan
