// ProcessResult: what every procedure yields, a number or an undefined outcome
// with an optional diagnostic title. Arithmetic keeps the left undefined operand.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace varnel {

// Carries either a double or the absence of one through arithmetic without exceptions. Results are
// built through the static factories, since the constructors are private, and a title is only ever
// set on an undefined one. The binary operators all go through combine, which applies the
// operation when both sides are defined and otherwise hands back an undefined operand, title
// included. An undefined result holds 0.0 as its number, so test is_value() before using number().
class [[nodiscard]] ProcessResult {
public:
    static ProcessResult value(double v) noexcept { return ProcessResult(v); }
    static ProcessResult undefined() noexcept { return ProcessResult(); }
    static ProcessResult undefined(std::optional<std::string> title) {
        ProcessResult r;
        r.title_ = std::move(title);
        return r;
    }
    static ProcessResult annotated_undefined(std::string title) { return undefined(std::optional<std::string>(std::move(title))); }

    [[nodiscard]] bool is_value() const noexcept { return defined_; }
    [[nodiscard]] bool is_undefined() const noexcept { return !defined_; }
    [[nodiscard]] double number() const noexcept { return value_; }
    [[nodiscard]] const std::optional<std::string>& title() const noexcept { return title_; }

    friend bool operator==(const ProcessResult& a, const ProcessResult& b) noexcept {
        if (a.defined_ != b.defined_) return false;
        // Two NaNs count as equal, unlike with the built-in ==, so a result always equals itself.
        // For undefined results a missing title differs from an empty one.
        return a.defined_ ? (a.value_ == b.value_ || (a.value_ != a.value_ && b.value_ != b.value_)) : a.title_ == b.title_;
    }

    // Two-way outcome for the Python layer: the number, or the optional title.
    struct Mapped {
        bool ok;
        double value;
        std::optional<std::string> title;
    };
    // Needs an rvalue because the title is moved out rather than copied.
    [[nodiscard]] Mapped map_result() && { return Mapped{defined_, value_, std::move(title_)}; }

    friend ProcessResult operator-(ProcessResult a) noexcept {
        if (a.defined_) a.value_ = -a.value_;
        return a;
    }

    template <class Op>
    static ProcessResult combine(ProcessResult a, ProcessResult b, Op op) noexcept {
        // The left side is tested first, so when both are undefined the right one's title is
        // dropped.
        if (!a.defined_) return a;
        if (!b.defined_) return b;
        // The outcome of op is not checked: 1.0 / 0.0 gives a defined infinity, not an undefined
        // result.
        return value(op(a.value_, b.value_));
    }
    friend ProcessResult operator+(ProcessResult a, ProcessResult b) noexcept { return combine(std::move(a), std::move(b), [](double l, double r) { return l + r; }); }
    friend ProcessResult operator-(ProcessResult a, ProcessResult b) noexcept { return combine(std::move(a), std::move(b), [](double l, double r) { return l - r; }); }
    friend ProcessResult operator*(ProcessResult a, ProcessResult b) noexcept { return combine(std::move(a), std::move(b), [](double l, double r) { return l * r; }); }
    friend ProcessResult operator/(ProcessResult a, ProcessResult b) noexcept { return combine(std::move(a), std::move(b), [](double l, double r) { return l / r; }); }

private:
    ProcessResult() noexcept = default;
    explicit ProcessResult(double v) noexcept : defined_(true), value_(v) {}

    bool defined_ = false;
    double value_ = 0.0;
    std::optional<std::string> title_;
};

}  // namespace varnel
