// ProcessResult: what every procedure yields, a number or an undefined outcome
// with an optional diagnostic title. Arithmetic keeps the left undefined
// operand. Results travel up every step of an execution, so a result is kept
// to three words: titles, which only undefined results carry, live behind a
// pointer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace varnel {

// Carries either a number or an undefined outcome through arithmetic, without exceptions or NaN
// standing for "undefined". The factories are the only way to build one from scratch, so a defined
// result never has a title. The binary operators all go through combine, which hands on an
// undefined operand before any number is computed. Copying a titled result allocates, while moving
// passes the pointer on.
class [[nodiscard]] ProcessResult {
public:
    static ProcessResult value(double v) noexcept { return ProcessResult(v); }
    static ProcessResult undefined() noexcept { return ProcessResult(); }
    static ProcessResult undefined(const std::optional<std::string>& title) {
        return title ? annotated_undefined(*title) : ProcessResult();
    }
    static ProcessResult annotated_undefined(std::string title) {
        ProcessResult r;
        r.title_ = std::make_unique<std::string>(std::move(title));
        return r;
    }

    // A moved-from result keeps defined_ and value_ but loses its title, so a titled undefined
    // becomes a plain one.
    ProcessResult(ProcessResult&&) noexcept = default;
    ProcessResult& operator=(ProcessResult&&) noexcept = default;
    ProcessResult(const ProcessResult& other)
        : defined_(other.defined_), value_(other.value_),
          title_(other.title_ ? std::make_unique<std::string>(*other.title_) : nullptr) {}
    ProcessResult& operator=(const ProcessResult& other) {
        // The copy is finished before anything here changes, so if allocating the title throws,
        // this result keeps its old state.
        if (this != &other) *this = ProcessResult(other);
        return *this;
    }

    [[nodiscard]] bool is_value() const noexcept { return defined_; }
    [[nodiscard]] bool is_undefined() const noexcept { return !defined_; }
    // Gives 0.0 for an undefined result, so check is_value() first to tell that from a real zero.
    [[nodiscard]] double number() const noexcept { return value_; }
    [[nodiscard]] std::optional<std::string> title() const {
        return title_ ? std::optional<std::string>(*title_) : std::nullopt;
    }

    friend bool operator==(const ProcessResult& a, const ProcessResult& b) noexcept {
        if (a.defined_ != b.defined_) return false;
        // Two NaN values count as equal, unlike with plain double comparison; x != x holds only
        // for NaN.
        if (a.defined_) return a.value_ == b.value_ || (a.value_ != a.value_ && b.value_ != b.value_);
        // No title differs from an empty title: two undefined results match when both lack one or
        // both texts agree.
        if (!a.title_ || !b.title_) return !a.title_ && !b.title_;
        return *a.title_ == *b.title_;
    }

    friend ProcessResult operator-(ProcessResult a) noexcept {
        if (a.defined_) a.value_ = -a.value_;
        return a;
    }

    // The left operand is tested first: undefined "a" + undefined "b" gives "a", and 1 + undefined
    // "b" gives "b". Operands are taken by value, so the chosen one is moved out with its title
    // and nothing is allocated. op runs only on two numbers, and its answer is always a value,
    // even an infinity or NaN.
    template <class Op>
    static ProcessResult combine(ProcessResult a, ProcessResult b, Op op) noexcept {
        if (!a.defined_) return a;
        if (!b.defined_) return b;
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
    std::unique_ptr<std::string> title_;
};

}  // namespace varnel
