// Why a formula text failed to parse, and the message text of each failure.
// The texts of InvalidToken, UnrecognizedEof and UnrecognizedToken are part of
// the module's behaviour (users see them in ValueError messages), so they are
// produced byte for byte here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/formula/lexer.h"

namespace varnel {

struct ParseError {
    enum class Kind : std::uint8_t {
        InvalidToken,       // no lexer entry matches at `location`
        UnrecognizedEof,    // the text ends at `location` where more was required
        UnrecognizedToken,  // `token` cannot follow what precedes it
        // The token has the shape of a number but no value the engine can hold:
        NonAsciiDigits,   // a number token written with digits other than ASCII 0-9
        SubstepOverflow,  // a substep number above 18446744073709551615
    };
    Kind kind = Kind::InvalidToken;
    std::size_t location = 0;
    Token token;
    std::uint16_t expected = 0;  // bit t set: terminal t was expected
};

// The message of `error`; `text` is the formula the error was found in.
[[nodiscard]] std::string render_parse_error(const ParseError& error, std::string_view text);

// Appends `text` as a double-quoted string literal: backslash, quote, tab,
// carriage return, line feed and NUL escaped, other control characters,
// invisible characters and combining marks as \u{hex}. Malformed UTF-8 bytes
// are written as \u{fffd}.
void append_quoted(std::string& out, std::string_view text);

}  // namespace varnel
