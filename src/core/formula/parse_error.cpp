// Message texts of parse errors.
#include "core/formula/parse_error.h"

#include <charconv>

#include "core/formula/parser_tables.h"
#include "core/text/unicode.h"

namespace varnel {
namespace {

// The 24-byte buffer exceeds the 20 digits of the largest 64-bit value, so the conversion cannot
// run out of room and its error code needs no check.
void append_number(std::string& out, std::uint64_t n) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out.append(buffer, result.ptr);
}

void append_code_point_escape(std::string& out, char32_t c) {
    char buffer[8];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint32_t>(c), 16);
    out += "\\u{";
    out.append(buffer, result.ptr);
    out += '}';
}

// Lists the set bits in ascending terminal order, whatever the input; a mask of 0 gives "expected:
// []".
void append_expected(std::string& out, std::uint16_t expected) {
    out += "expected: [";
    bool first = true;
    for (int t = 0; t < formula_tables::kTerminalCount; ++t) {
        if ((expected & (1u << t)) == 0) continue;
        if (!first) out += ", ";
        first = false;
        append_quoted(out, formula_tables::kTerminalNames[static_cast<std::size_t>(t)]);
    }
    out += ']';
}

// For the second star of "2 ** 3" this writes token: (3, Token(8, "*"), 4), where 3 and 4 are byte
// offsets, the end exclusive, and 8 is the numeric value of the lexer entry.
void append_token(std::string& out, const Token& token, std::string_view text) {
    out += "token: (";
    append_number(out, token.start);
    out += ", Token(";
    append_number(out, static_cast<std::uint64_t>(token.entry));
    out += ", ";
    append_quoted(out, text.substr(token.start, token.end - token.start));
    out += "), ";
    append_number(out, token.end);
    out += ')';
}

}  // namespace

// The closing quote must stay the last byte written: shown_token inserts its "..." just before it.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const text::Decoded d = text::decode_utf8(text, i);
        if (d.length == 0) {
            append_code_point_escape(out, 0xFFFD);
            // Stepping a single byte keeps the loop moving and gives each malformed byte its own
            // escape.
            ++i;
            continue;
        }
        switch (d.code_point) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (text::is_escaped_in_messages(d.code_point)) {
                    append_code_point_escape(out, d.code_point);
                } else {
                    out.append(text.substr(i, d.length));
                }
        }
        i += d.length;
    }
    out += '"';
}

// The kind decides which fields are read, and token offsets index into `text`, so it must be the
// very text that was parsed.
std::string render_parse_error(const ParseError& error, std::string_view text) {
    std::string out;
    switch (error.kind) {
        case ParseError::Kind::InvalidToken:
            out += "InvalidToken { location: ";
            append_number(out, error.location);
            out += " }";
            break;
        case ParseError::Kind::UnrecognizedEof:
            out += "UnrecognizedEof { location: ";
            // The parser sets this to the end of the last token it shifted, so trailing white
            // space does not count: "1 + " reports 3, and a blank formula 0.
            append_number(out, error.location);
            out += ", ";
            append_expected(out, error.expected);
            out += " }";
            break;
        case ParseError::Kind::UnrecognizedToken:
            out += "UnrecognizedToken { ";
            append_token(out, error.token, text);
            out += ", ";
            append_expected(out, error.expected);
            out += " }";
            break;
        // This kind and the next arise while shifting a token the grammar had already accepted, so
        // they carry a reason instead of a list of expected terminals.
        case ParseError::Kind::NonAsciiDigits:
            out += "UnsupportedNumber { ";
            append_token(out, error.token, text);
            out += ", reason: \"only the ASCII digits 0-9 can be used in numbers\" }";
            break;
        case ParseError::Kind::SubstepOverflow:
            out += "UnsupportedNumber { ";
            append_token(out, error.token, text);
            out += ", reason: \"substep numbers cannot exceed 18446744073709551615\" }";
            break;
    }
    return out;
}

}  // namespace varnel
