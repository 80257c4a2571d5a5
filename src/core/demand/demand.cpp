/*
 * Packs a demand's attributes into one block of memory: an array of fixed-size records, then the
 * bytes of their texts. The builder's add() gathers records and text separately, and build() drops
 * repeated names, allocates the block and turns text offsets into offsets from its start. Look-ups
 * find a record by symbol and make a value view from it. gather() and codes() do this for many
 * demands at once, one name at a time.
 */
#include "core/demand/demand.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "core/demand/value_coder.h"

namespace varnel {
// Copies the value, text included, so the view passed in need not outlive the call.
void UnitaryDemand::Builder::add(Symbol name, const ValueView& value) {
    Record record;
    record.symbol = name;
    record.kind = value.kind;
    switch (value.kind) {
        case TypedKind::Number: record.number = value.number; break;
        case TypedKind::Duration:
        case TypedKind::DateTime: record.micros = value.micros; break;
        case TypedKind::Str:
        case TypedKind::Reference: {
            // A reference's id goes in front of its text, and the offset taken below points past
            // the id: with n bytes already in text_, it is n + sizeof id.
            if (value.kind == TypedKind::Reference) {
                char id[sizeof value.id];
                std::memcpy(id, &value.id, sizeof id);
                text_.append(id, sizeof id);
            }
            // Offsets and lengths are 32 bits; the block's size is checked in build().
            if (value.text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
            record.text = {static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(value.text.size())};
            text_.append(value.text.data(), value.text.size());
            break;
        }
    }
    records_.push_back(record);
}

UnitaryDemand UnitaryDemand::Builder::build(BareDateTime date, double quantity, BareDateTime start_date) {
    // The last record of a name wins. Short lists keep the order given (a
    // replaced name keeps its first place); long ones are sorted by symbol.
    Record* first = records_.data();
    Record* last = first;
    if (records_.size() <= kShortList) {
        std::uint64_t seen = 0;  // one bit per symbol modulo 64: most names need no search
        for (Record* r = first; r != first + records_.size(); ++r) {
            // A clear bit proves the name new. A set bit proves nothing: symbols 3 and 67 share
            // bit 3, so 67 after 3 is searched for, not found, and appended.
            const std::uint64_t bit = std::uint64_t{1} << (r->symbol % 64);
            Record* same = (seen & bit) == 0 ? last : std::find_if(first, last, [&](const Record& k) { return k.symbol == r->symbol; });
            seen |= bit;
            // last never passes r, so compacting in place overwrites no record still to be read.
            if (same != last) *same = *r;
            else *last++ = *r;
        }
    } else {
        // Stability keeps records of one name in the order added, so overwriting the previous one
        // below leaves the last.
        std::stable_sort(first, first + records_.size(), [](const Record& a, const Record& b) { return a.symbol < b.symbol; });
        for (Record* r = first; r != first + records_.size(); ++r) {
            if (last != first && std::prev(last)->symbol == r->symbol) *std::prev(last) = *r;
            else *last++ = *r;
        }
    }
    const std::size_t count = static_cast<std::size_t>(last - first);
    const std::size_t header = count * sizeof(Record);
    const std::size_t size = header + text_.size();
    if (size > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();  // offsets are 32 bits

    UnitaryDemand d;
    d.date_ = date;
    d.quantity_ = quantity;
    d.start_date_ = start_date;
    d.count_ = static_cast<std::uint32_t>(count);
    d.block_size_ = static_cast<std::uint32_t>(size);
    // Without records or text there is no block: block_ stays null and count_ is 0.
    if (size == 0) return d;
    d.block_ = std::make_unique_for_overwrite<std::byte[]>(size);
    auto* records = reinterpret_cast<Record*>(d.block_.get());
    for (std::size_t i = 0; i < count; ++i) {
        records[i] = first[i];
        if (records[i].kind == TypedKind::Str || records[i].kind == TypedKind::Reference) {
            // Until now offsets counted from the start of text_. With two records of 16 bytes the
            // header is 32, so offset 5 becomes 37. Other kinds hold no offset and must stay as
            // they are.
            records[i].text.offset += static_cast<std::uint32_t>(header);
        }
    }
    // Copied whole, with the text of replaced records, so that a shift by the header is all the
    // kept offsets need.
    if (text_.size() > 0) std::memcpy(d.block_.get() + header, text_.data(), text_.size());
    return d;
}

UnitaryDemand::UnitaryDemand(BareDateTime date, double quantity, BareDateTime start_date, const std::vector<Attribute>& attrs) {
    Builder builder;
    for (const auto& [name, value] : attrs) builder.add(name, view_of(value));
    *this = builder.build(date, quantity, start_date);
}

UnitaryDemand::UnitaryDemand(const UnitaryDemand& other)
    : date_(other.date_), quantity_(other.quantity_), start_date_(other.start_date_), count_(other.count_),
      block_size_(other.block_size_) {
    // Offsets are relative to the block, so a byte copy is a faithful copy.
    if (block_size_ == 0) return;
    block_ = std::make_unique_for_overwrite<std::byte[]>(block_size_);
    std::memcpy(block_.get(), other.block_.get(), block_size_);
}

UnitaryDemand& UnitaryDemand::operator=(const UnitaryDemand& other) {
    // The copy is complete before this demand changes, so a failed allocation leaves it as it was.
    if (this != &other) *this = UnitaryDemand(other);
    return *this;
}

std::optional<ValueView> UnitaryDemand::attr(Symbol name) const noexcept {
    const Record* r = find(name);
    if (r == nullptr) return std::nullopt;
    return view(*r);
}

std::optional<ValueView> UnitaryDemand::attr(std::string_view name) const {
    auto symbol = find_symbol(name);
    return symbol ? attr(*symbol) : std::nullopt;
}

// The view keeps this demand's address, so the demand must stay alive and in place while the view
// is used.
DemandView UnitaryDemand::view() const noexcept {
    // The engine's every attribute read comes through here: find and view inline.
    auto lookup = [](const void* source, Symbol name) noexcept -> std::optional<ValueView> {
        const auto* demand = static_cast<const UnitaryDemand*>(source);
        const Record* r = demand->find(name);
        if (r == nullptr) return std::nullopt;
        return demand->view(*r);
    };
    return DemandView(date_, quantity_, start_date_, this, lookup);
}

// Writes each value at its row's own index, not at its position in the list: rows 2 and 5 fill
// out[2] and out[5] and leave the others untouched.
void UnitaryDemand::gather(const UnitaryDemand* const* demands, Symbol name, std::span<const std::uint32_t> rows,
                           std::optional<ValueView>* out) noexcept {
    // Kept outside the loop, so find_near gets one hint for the whole run of demands instead of a
    // fresh 0 for each.
    std::uint32_t hint = 0;
    for (const std::uint32_t row : rows) {
        const UnitaryDemand& d = *demands[row];
        const Record* r = d.find_near(name, hint);
        // Assigned whole: `out` may be raw working memory.
        out[row] = r != nullptr ? std::optional<ValueView>(d.view(*r)) : std::optional<ValueView>();
    }
}

// Codes each row's value by its first appearance in the entries and returns the number of entries.
// The representation of a value picks one of the coder's calls, and the codes are stored by row as
// in gather().
std::size_t UnitaryDemand::codes(const UnitaryDemand* const* demands, Symbol name, std::span<const std::uint32_t> rows,
                                 std::uint16_t* codes, std::optional<ValueView>* entries, std::size_t max) noexcept {
    // 0 tells the caller that nothing was coded here, which is not the same as too many values.
    if (rows.size() < ValueCoder::kMinRows) return 0;
    ValueCoder::Room room;
    ValueCoder coder(room, entries, max);
    std::uint32_t hint = 0;
    for (const std::uint32_t row : rows) {
        const UnitaryDemand& d = *demands[row];
        const Record* r = d.find_near(name, hint);
        std::size_t code;
        if (r == nullptr) {
            // A missing attribute is coded like a value, so rows without the name share an entry
            // that holds nullopt.
            code = coder.code(std::nullopt);
        } else if (r->kind != TypedKind::Str) {
            code = coder.code(d.view(*r));
        } else if (const std::string_view t = d.text(*r); t.size() <= 8) {
            // A text lies behind its record (16 bytes) in the block: the 8 bytes ending with it can be read.
            code = coder.code_short_text(t, text::loaded_text_word_before(t.data() + t.size(), t.size()));
        } else {
            // Nine bytes or more do not fit the single 8-byte word used for short texts.
            code = coder.code_text(t);
        }
        // Codes of earlier rows are already written by now, so the caller must discard them on
        // this result.
        if (code == ValueCoder::kFull) return SIZE_MAX;
        codes[row] = static_cast<std::uint16_t>(code);
    }
    return coder.count();
}

// Rebuilds the whole demand and leaves this one unchanged. Up to kShortList entries, counting the
// added one, a replaced name keeps its place; beyond that the result is sorted.
UnitaryDemand UnitaryDemand::replace_attr(Symbol name, const TypedValue& value) const {
    Builder builder;
    for_each_attribute([&](Symbol s, const ValueView& v) { builder.add(s, v); });
    builder.add(name, view_of(value));  // the last entry of a name wins
    return builder.build(date_, quantity_, start_date_);
}

}  // namespace varnel
