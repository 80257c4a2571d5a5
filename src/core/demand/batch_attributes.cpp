#include "core/demand/batch_attributes.h"

#include <algorithm>

namespace varnel {
namespace {

// Whether testing `entries` entries costs no more than testing `rows` rows.
// Where every row of the batch was coded at once, a step's rows are mostly
// a part of them: its entries may outnumber them a little and still pay,
// as they spare the rows' reads.
bool worth_coding(std::size_t entries, std::size_t rows, bool whole_batch) noexcept {
    return entries <= (whole_batch ? 2 * rows + 32 : rows);
}

}  // namespace

bool BatchAttributes::code_values(Symbol name, Coding& coding, const CodedStorage& room,
                                  std::span<const std::uint32_t> rows) noexcept {
    std::uint8_t* known = known_ + coding.slot * demands_.size();
    if (std::all_of(rows.begin(), rows.end(), [&](std::uint32_t row) { return (known[row] & kCodeKnown) != 0; })) {
        return true;
    }
    const std::optional<ValueView>* values = column(name, rows);
    ValueCoder coder(room.table, room.keys, room.entries, kMaxEntries, coding.column.count);
    std::uint16_t* const codes = room.codes;  // a local: the stores to `known` (bytes) may alias anything
    for (const std::uint32_t row : rows) {
        if (known[row] & kCodeKnown) continue;
        const std::size_t code = coder.code(values[row]);
        if (code == ValueCoder::kFull) return false;
        codes[row] = static_cast<std::uint16_t>(code);
        known[row] |= kCodeKnown;
    }
    coding.column.count = coder.count();
    return true;
}

const CodedColumn* BatchAttributes::coded(Symbol name, std::span<const std::uint32_t> rows) noexcept {
    if (coded_storage_ == nullptr || rows.empty()) return nullptr;
    const std::size_t asked = rows.size();
    // A source by column is read for every row at once (see column()): its
    // rows are coded at once too, when a step first asks, and later steps
    // find them coded. Other sources are coded by value as steps ask.
    const bool whole = columns_ != nullptr;
    const bool from_source = whole && columns_->access.codes != nullptr;
    if (!from_source && demands_.size() < kMinCodedRows) return nullptr;
    const std::size_t slot = slot_of(name);
    if (slot == kNotKept) return nullptr;
    std::size_t c = 0;
    while (c < codings_used_ && codings_[c].slot != slot) ++c;
    if (c < codings_used_) {
        Coding& coding = codings_[c];
        if (coding.column.count == 0) return nullptr;
        if (!whole && !code_values(name, coding, coded_storage_[c], rows)) coding.column.count = 0;
        return coding.column.count > 0 && worth_coding(coding.column.count, asked, whole) ? &coding.column : nullptr;
    }
    if (codings_used_ == kCodedNames) return nullptr;
    ++codings_used_;
    const CodedStorage& room = coded_storage_[c];
    Coding& coding = codings_[c];
    coding = Coding{slot, CodedColumn{room.codes, room.entries, 0}};
    if (whole) rows = {every_row_, demands_.size()};
    if (from_source) {
        const std::size_t count =
            columns_->access.codes(columns_->source, columns_->first, name, rows, room.codes, room.entries, kMaxEntries);
        if (count == kTooManyEntries) return nullptr;  // the source found more values than a batch codes
        coding.column.count = count;
    }
    if (coding.column.count == 0) {  // the source does not code the name: by value, here
        if (demands_.size() < kMinCodedRows) return nullptr;
        std::fill_n(room.table, kTableSize, std::uint16_t{0});
        if (!code_values(name, coding, room, rows)) {
            coding.column.count = 0;
            return nullptr;
        }
    }
    return worth_coding(coding.column.count, asked, whole) ? &coding.column : nullptr;
}

}  // namespace varnel
