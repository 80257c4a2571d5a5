// Notes on parse errors: the offending line with a caret, and the words.
#include "core/formula/parse_note.h"

#include <algorithm>
#include <vector>

#include "core/formula/parser_tables.h"
#include "core/text/unicode.h"

namespace varnel {
namespace {

constexpr std::size_t kContext = 40;     // characters shown on each side of the position
constexpr std::size_t kTokenShown = 40;  // bytes of a token's text shown

// The expected terminals as a reader names them: operands first, one phrase
// for the three forms of a name and for the two forms of a sub-step.
std::string expected_words(std::uint16_t expected) {
    auto has = [&](int terminal) { return (expected & (1u << terminal)) != 0; };
    std::vector<std::string> words;
    if (has(11)) words.emplace_back("a number");
    if (has(6) || has(8) || has(9)) words.emplace_back("a name");
    if (has(7) || has(10)) words.emplace_back("a sub-step such as #1");
    for (int t = 0; t <= 5; ++t) {
        if (has(t)) words.emplace_back(formula_tables::kTerminalNames[static_cast<std::size_t>(t)]);
    }
    if (words.empty()) return "expected the end of the formula";
    std::string out = "expected ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
        out += words[i];
    }
    return out;
}

// The token's text as a quoted string; a long one is cut, "..." inside the quotes.
std::string shown_token(std::string_view token) {
    std::string out;
    if (token.size() <= kTokenShown) {
        append_quoted(out, token);
        return out;
    }
    std::size_t end = kTokenShown;
    while (end > 0 && (static_cast<unsigned char>(token[end]) & 0xC0) == 0x80) --end;
    append_quoted(out, token.substr(0, end));
    out.insert(out.size() - 1, "...");
    return out;
}

std::string what_was_found(const ParseError& error, std::string_view text) {
    const Token& token = error.token;
    const std::string shown = shown_token(text.substr(token.start, token.end - token.start));
    switch (token.entry) {
        case LexerEntry::NumberToken: return "unexpected number " + shown;
        case LexerEntry::Name:
        case LexerEntry::DoubleQuotedName:
        case LexerEntry::SingleQuotedName: return "unexpected name " + shown;
        case LexerEntry::HashSubstep:
        case LexerEntry::DollarSubstep: return "unexpected sub-step " + shown;
        default: return "unexpected " + shown;
    }
}

std::string invalid_character(std::string_view text, std::size_t at) {
    const text::Decoded d = text::decode_utf8(text, at);
    std::string out = "unexpected character ";
    append_quoted(out, text.substr(at, d.length == 0 ? 1 : d.length));
    switch (d.code_point) {
        case '"':
        case '\'': return out + ": a quoted name needs its closing quote";
        case '#':
        case '$': return out + ": a sub-step is # or $ and a number from 1, such as #1";
        case '.': return out + ": a number needs digits before and after its point, such as 0.5";
        default: return out;
    }
}

std::string words(const ParseError& error, std::string_view text) {
    switch (error.kind) {
        case ParseError::Kind::InvalidToken: return invalid_character(text, error.location);
        case ParseError::Kind::UnrecognizedEof: {
            const bool empty = error.location == 0;
            return std::string(empty ? "the formula is empty: " : "the formula ends too early: ") +
                   expected_words(error.expected);
        }
        case ParseError::Kind::UnrecognizedToken:
            // A parenthesis too many is found once the whole formula is reduced,
            // when nothing but the end can follow.
            if (error.expected == 0 && error.token.entry == LexerEntry::RightParen) {
                return what_was_found(error, text) + ": no \"(\" is open";
            }
            return what_was_found(error, text) + ": " + expected_words(error.expected);
        case ParseError::Kind::NonAsciiDigits: return "only the ASCII digits 0-9 can be used in numbers";
        case ParseError::Kind::SubstepOverflow: return "sub-step numbers cannot exceed 18446744073709551615";
    }
    return {};
}

struct Span {
    std::size_t start, end;  // bytes
};

// Where the caret goes and how many characters it covers.
Span marked(const ParseError& error) {
    switch (error.kind) {
        case ParseError::Kind::InvalidToken:
        case ParseError::Kind::UnrecognizedEof: return {error.location, error.location};
        default: return {error.token.start, error.token.end};
    }
}

std::size_t next_character(std::string_view text, std::size_t i) {
    const std::size_t length = text::decode_utf8(text, i).length;
    return i + (length == 0 ? 1 : length);
}

// Steps back over `count` characters from `i`, not before `floor`.
std::size_t back(std::string_view text, std::size_t i, std::size_t count, std::size_t floor) {
    for (; count > 0 && i > floor; --count) {
        do --i;
        while (i > floor && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80);
    }
    return i;
}

std::size_t forward(std::string_view text, std::size_t i, std::size_t count, std::size_t ceiling) {
    for (; count > 0 && i < ceiling; --count) i = next_character(text, i);
    return i < ceiling ? i : ceiling;
}

}  // namespace

std::string render_parse_note(const ParseError& error, std::string_view text) {
    const Span span = marked(error);
    // The line holding the position, cut to a window around it.
    const std::size_t newline_before = text.rfind('\n', span.start == 0 ? 0 : span.start - 1);
    const std::size_t line_start = span.start == 0 || newline_before == std::string_view::npos ? 0 : newline_before + 1;
    const std::size_t line_end = std::min(text.find('\n', span.start), text.size());
    const std::size_t line_number = static_cast<std::size_t>(std::count(text.begin(), text.begin() + line_start, '\n')) + 1;
    const std::size_t from = back(text, span.start, kContext, line_start);
    const std::size_t to = forward(text, std::max(span.end, span.start), kContext, line_end);

    std::string line = from > line_start ? "..." : "";
    std::string caret(line.size(), ' ');
    for (std::size_t i = from; i < to; i = next_character(text, i)) {
        const text::Decoded d = text::decode_utf8(text, i);
        const bool tab = d.code_point == '\t';
        // Control characters would move the caret; they are shown as spaces.
        if (tab || (d.length > 0 && (d.code_point >= 0x20 && d.code_point != 0x7F))) {
            line.append(text.substr(i, d.length));
        } else {
            line += ' ';
        }
        if (i < span.start) caret += tab ? '\t' : ' ';
        else if (i < span.end) caret += '^';
    }
    if (to < line_end) line += "...";
    if (caret.find('^') == std::string::npos) caret += '^';

    std::string note = line + "\n" + caret + " ";
    if (line_start > 0 || line_end < text.size()) note += "line " + std::to_string(line_number) + ": ";
    return note + words(error, text);
}

}  // namespace varnel
