// The demand a program is priced for. Attributes are stored flat in one
// block: a 16-byte record per attribute (symbol, kind, number or time, or
// where its text lies) followed by the text of strings and references, so a
// demand costs one allocation whatever its values, and a look-up compares
// integers. Up to kShortList attributes are kept in the order given and
// scanned; longer lists are sorted by symbol and searched.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/demand/demand_view.h"
#include "core/values/inline_buffer.h"
#include "core/values/symbols.h"
#include "core/values/value_view.h"
#include "core/values/values.h"

namespace varnel {

class UnitaryDemand {
public:
    using Attribute = std::pair<Symbol, TypedValue>;

    UnitaryDemand() = default;
    // Later entries for the same name replace earlier ones.
    UnitaryDemand(BareDateTime date, double quantity, BareDateTime start_date, const std::vector<Attribute>& attrs);

    class Builder;

    UnitaryDemand(const UnitaryDemand& other);
    UnitaryDemand& operator=(const UnitaryDemand& other);
    UnitaryDemand(UnitaryDemand&&) noexcept = default;
    UnitaryDemand& operator=(UnitaryDemand&&) noexcept = default;

    [[nodiscard]] BareDateTime date() const noexcept { return date_; }
    [[nodiscard]] double quantity() const noexcept { return quantity_; }
    [[nodiscard]] BareDateTime start_date() const noexcept { return start_date_; }

    // The value stored under exactly this name; its text lives as long as the demand.
    [[nodiscard]] std::optional<ValueView> attr(Symbol name) const noexcept;
    [[nodiscard]] std::optional<ValueView> attr(std::string_view name) const;

    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    // f(Symbol, ValueView) for each attribute, in storage order.
    template <class F>
    void for_each_attribute(F&& f) const {
        for (std::uint32_t i = 0; i < count_; ++i) f(records()[i].symbol, view(records()[i]));
    }

    // The view the engine prices; valid while this demand lives.
    [[nodiscard]] DemandView view() const noexcept;
    // out[rows[k]] = demands[rows[k]]->attr(name) for every k. Demands built
    // alike keep their names in one order: each look-up first tries where
    // the previous demand kept the name.
    static void gather(const UnitaryDemand* const* demands, Symbol name, std::span<const std::uint32_t> rows,
                       std::optional<ValueView>* out) noexcept;
    // The values of `name` for demands[rows[k]] coded by value (see
    // ValueCoder): codes[rows[k]] and the entries; returns their number,
    // SIZE_MAX when they are more than `max`, 0 (not coded) for fewer rows
    // than coding pays for.
    static std::size_t codes(const UnitaryDemand* const* demands, Symbol name, std::span<const std::uint32_t> rows,
                             std::uint16_t* codes, std::optional<ValueView>* entries, std::size_t max) noexcept;

    [[nodiscard]] UnitaryDemand replace_attr(Symbol name, const TypedValue& value) const;

    // Bytes held beyond the object itself.
    [[nodiscard]] std::size_t heap_bytes() const noexcept { return block_size_; }

private:
    friend class Builder;
    struct Record {
        Symbol symbol;
        TypedKind kind;
        union {
            double number;        // Number
            std::int64_t micros;  // Duration, DateTime
            struct {
                std::uint32_t offset;  // where the text starts in the block (a reference's id just before it)
                std::uint32_t length;
            } text;                    // Str, Reference
        };
    };
    static_assert(sizeof(Record) == 16);
    static constexpr std::size_t kShortList = 8;

    [[nodiscard]] const Record* records() const noexcept { return reinterpret_cast<const Record*>(block_.get()); }
    [[nodiscard]] std::string_view text(const Record& r) const noexcept {
        return {reinterpret_cast<const char*>(block_.get() + r.text.offset), r.text.length};
    }
    [[nodiscard]] ValueView view(const Record& r) const noexcept {
        switch (r.kind) {
            case TypedKind::Number: return ValueView::of_number(r.number);
            case TypedKind::Duration: return ValueView::of_duration(r.micros);
            case TypedKind::DateTime: return ValueView::of_datetime(r.micros);
            case TypedKind::Str: return ValueView::of_str(text(r));
            case TypedKind::Reference: {
                std::uint64_t id;
                std::memcpy(&id, block_.get() + r.text.offset - sizeof id, sizeof id);
                return ValueView::of_reference(text(r), id);
            }
        }
        return {};
    }
    // find(), first trying record `hint`, which becomes the record found:
    // demands built alike keep their names in one order.
    [[nodiscard]] const Record* find_near(Symbol name, std::uint32_t& hint) const noexcept {
        const Record* r = hint < count_ && records()[hint].symbol == name ? records() + hint : find(name);
        if (r != nullptr) hint = static_cast<std::uint32_t>(r - records());
        return r;
    }
    [[nodiscard]] const Record* find(Symbol name) const noexcept {
        const Record* first = records();
        const Record* last = first + count_;
        if (count_ <= kShortList) {
            for (const Record* r = first; r != last; ++r) {
                if (r->symbol == name) return r;
            }
            return nullptr;
        }
        const Record* r = std::lower_bound(first, last, name, [](const Record& a, Symbol s) { return a.symbol < s; });
        return r != last && r->symbol == name ? r : nullptr;
    }

    BareDateTime date_{};
    double quantity_ = 1.0;
    BareDateTime start_date_{};
    std::uint32_t count_ = 0;
    std::uint32_t block_size_ = 0;
    std::unique_ptr<std::byte[]> block_;
};

// Collects attributes one by one (their text copied as they come) and makes
// the demand with a single allocation. Small demands build without any
// other allocation.
class UnitaryDemand::Builder {
public:
    void add(Symbol name, const ValueView& value);
    [[nodiscard]] UnitaryDemand build(BareDateTime date, double quantity, BareDateTime start_date);

private:
    InlineBuffer<Record, 16> records_;   // text offsets relative to text_
    InlineBuffer<char, 256> text_;
};

}  // namespace varnel
