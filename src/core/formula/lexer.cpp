// Matching of each lexer entry, and the longest-match loop over all entries.
#include "core/formula/lexer.h"

#include <array>

#include "core/text/unicode.h"

namespace varnel {
namespace {

bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Opening quote, one or more characters other than the quote, closing quote.
// A malformed UTF-8 byte is not a character, so it ends the match.
std::size_t match_quoted(char quote, std::string_view text, std::size_t pos) noexcept {
    if (text[pos] != quote) return 0;
    std::size_t i = pos + 1;
    while (i < text.size() && text[i] != quote) {
        const std::size_t length = text::decode_utf8(text, i).length;
        if (length == 0) return 0;
        i += length;
    }
    if (i == text.size() || i == pos + 1) return 0;
    return i + 1 - pos;
}

// A sigil, a digit 1-9, then ASCII digits.
std::size_t match_substep(char sigil, std::string_view text, std::size_t pos) noexcept {
    if (text[pos] != sigil || pos + 1 == text.size() || text[pos + 1] < '1' || text[pos + 1] > '9') return 0;
    std::size_t i = pos + 2;
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
    return i - pos;
}

std::size_t match_name(std::string_view text, std::size_t pos) noexcept {
    if (!is_ascii_letter(text[pos])) return 0;
    std::size_t i = pos + 1;
    while (i < text.size() && (is_ascii_letter(text[i]) || is_ascii_digit(text[i]) || text[i] == '_')) ++i;
    return i - pos;
}

// Bytes taken by a run of characters of one class starting at `pos`; bytes
// that are not valid UTF-8 end the run.
template <bool (*InClass)(char32_t) noexcept>
std::size_t run_of(std::string_view text, std::size_t pos) noexcept {
    std::size_t i = pos;
    while (i < text.size()) {
        const text::Decoded d = text::decode_utf8(text, i);
        if (d.length == 0 || !InClass(d.code_point)) break;
        i += d.length;
    }
    return i - pos;
}

// Bytes taken by a run of decimal digits (any script) starting at `pos`.
std::size_t digit_run(std::string_view text, std::size_t pos) noexcept {
    return run_of<text::is_decimal_digit>(text, pos);
}

// digits, then optionally "." digits, then optionally [eE] [+-]? digits; an
// optional part that is incomplete is simply not taken.
std::size_t match_number(std::string_view text, std::size_t pos) noexcept {
    std::size_t i = pos + digit_run(text, pos);
    if (i == pos) return 0;
    if (i < text.size() && text[i] == '.') {
        if (const std::size_t fraction = digit_run(text, i + 1)) i += 1 + fraction;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (const std::size_t exponent = digit_run(text, j)) i = j + exponent;
    }
    return i - pos;
}

std::size_t match_white_space(std::string_view text, std::size_t pos) noexcept {
    return run_of<text::is_white_space>(text, pos);
}

std::size_t match_char(char c, std::string_view text, std::size_t pos) noexcept { return text[pos] == c ? 1 : 0; }

constexpr std::uint16_t bit(LexerEntry e) { return static_cast<std::uint16_t>(1u << static_cast<unsigned>(e)); }

// For each first byte, the entries that can match a non-empty text starting
// with it. Trying only those gives the same winner as trying all entries,
// because an entry that cannot start here matches nothing.
constexpr std::array<std::uint16_t, 256> kCandidates = [] {
    std::array<std::uint16_t, 256> c{};
    c['"'] = bit(LexerEntry::DoubleQuotedName);
    c['#'] = bit(LexerEntry::HashSubstep);
    c['\''] = bit(LexerEntry::SingleQuotedName);
    for (int b = 'A'; b <= 'Z'; ++b) c[b] = c[b + ('a' - 'A')] = bit(LexerEntry::Name);
    c['$'] = bit(LexerEntry::DollarSubstep);
    for (int b = '0'; b <= '9'; ++b) c[b] = bit(LexerEntry::NumberToken);
    c['('] = bit(LexerEntry::LeftParen);
    c[')'] = bit(LexerEntry::RightParen);
    c['*'] = bit(LexerEntry::Star);
    c['+'] = bit(LexerEntry::Plus);
    c['-'] = bit(LexerEntry::Minus);
    c['/'] = bit(LexerEntry::Slash);
    for (int b = 0x09; b <= 0x0D; ++b) c[b] = bit(LexerEntry::Whitespace);
    c[' '] = bit(LexerEntry::Whitespace);
    // Lead bytes of multi-byte characters: other scripts' digits, and white space.
    for (int b = 0xC2; b <= 0xF4; ++b) c[b] = bit(LexerEntry::NumberToken) | bit(LexerEntry::Whitespace);
    return c;
}();

}  // namespace

std::size_t match_length(LexerEntry entry, std::string_view text, std::size_t pos) noexcept {
    switch (entry) {
        case LexerEntry::DoubleQuotedName: return match_quoted('"', text, pos);
        case LexerEntry::HashSubstep: return match_substep('#', text, pos);
        case LexerEntry::SingleQuotedName: return match_quoted('\'', text, pos);
        case LexerEntry::Name: return match_name(text, pos);
        case LexerEntry::DollarSubstep: return match_substep('$', text, pos);
        case LexerEntry::NumberToken: return match_number(text, pos);
        case LexerEntry::LeftParen: return match_char('(', text, pos);
        case LexerEntry::RightParen: return match_char(')', text, pos);
        case LexerEntry::Star: return match_char('*', text, pos);
        case LexerEntry::Plus: return match_char('+', text, pos);
        case LexerEntry::Minus: return match_char('-', text, pos);
        case LexerEntry::Slash: return match_char('/', text, pos);
        case LexerEntry::Whitespace: return match_white_space(text, pos);
    }
    return 0;
}

LexStep Lexer::next() noexcept {
    while (pos_ < text_.size()) {
        LexerEntry winner = LexerEntry::Whitespace;
        std::size_t longest = 0;
        const std::uint16_t candidates = kCandidates[static_cast<unsigned char>(text_[pos_])];
        for (int e = 0; e < kLexerEntryCount; ++e) {
            if ((candidates & (1u << e)) == 0) continue;
            const auto entry = static_cast<LexerEntry>(e);
            const std::size_t length = match_length(entry, text_, pos_);
            if (length > 0 && length >= longest) winner = entry, longest = length;  // ties go to the later entry
        }
        if (longest == 0) return LexStep{LexStep::Kind::Invalid, {}, pos_};
        const Token token{pos_, winner, pos_ + longest};
        pos_ = token.end;
        if (winner != LexerEntry::Whitespace) return LexStep{LexStep::Kind::Token, token, 0};
    }
    return LexStep{LexStep::Kind::End, {}, 0};
}

}  // namespace varnel
