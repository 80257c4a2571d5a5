// Notes on parse errors: the line, the caret and the words, whole.
#include <gtest/gtest.h>

#include <string>

#include "core/formula/ast.h"

namespace varnel {
namespace {

// Returns the note for code that must fail to parse. EXPECT does not stop the test, so if the code
// parses after all, the caller's comparison still runs.
std::string note_of(const std::string& code) {
    const Formula::Parsed parsed = Formula::from_code(code);
    EXPECT_FALSE(parsed.ok) << code;
    return parsed.note;
}

// Shared ending of the notes raised where an operand should start; the wording has to match the
// parser's exactly.
const std::string kOperand = "a number, a name, a sub-step such as #1, \"(\" or \"-\"";

struct NoteCase {
    std::string code, note;
};

TEST(ParseNote, EachKindOfError) {
    // Each expected note is the source line, then padding and carets, then the message. In "2 **
    // 3" the first star is a valid operator, so the caret stands under the second. Names and
    // sub-steps get one caret per character, 11 for 'net price' with its quotes. The last number
    // is 2^64, one more than 64 unsigned bits can hold.
    const NoteCase cases[] = {
        {"2 ** 3", "2 ** 3\n   ^ unexpected \"*\": expected " + kOperand},
        {"(1 +", "(1 +\n    ^ the formula ends too early: expected " + kOperand},
        {"", "\n^ the formula is empty: expected " + kOperand},
        {"1 2", "1 2\n  ^ unexpected number \"2\": expected \"*\", \"+\", \"-\" or \"/\""},
        {"(1)) ", "(1)) \n   ^ unexpected \")\": no \"(\" is open"},
        {"x 'net price'", "x 'net price'\n  ^^^^^^^^^^^ unexpected name \"'net price'\": expected \"*\", \"+\", \"-\" or \"/\""},
        {"1 #2", "1 #2\n  ^^ unexpected sub-step \"#2\": expected \"*\", \"+\", \"-\" or \"/\""},
        {"1.5.2", "1.5.2\n   ^ unexpected character \".\": a number needs digits before and after its point, such as 0.5"},
        {"#0", "#0\n^ unexpected character \"#\": a sub-step is # or $ and a number from 1, such as #1"},
        {"a + \"b", "a + \"b\n    ^ unexpected character \"\\\"\": a quoted name needs its closing quote"},
        {"_x", "_x\n^ unexpected character \"_\""},
        {"\xd9\xa3", "\xd9\xa3\n^ only the ASCII digits 0-9 can be used in numbers"},
        {"$18446744073709551616", "$18446744073709551616\n^^^^^^^^^^^^^^^^^^^^^ sub-step numbers cannot exceed 18446744073709551615"},
    };
    for (const NoteCase& c : cases) EXPECT_EQ(note_of(c.code), c.note) << c.code;
}

TEST(ParseNote, CaretCountsCharactersAndKeepsTabs) {
    // Each accented letter takes two bytes but one column, so the padding is 5 characters, not 7.
    EXPECT_EQ(note_of("'\xc3\xa9\xc3\xa9' ) 1"), "'\xc3\xa9\xc3\xa9' ) 1\n     ^ unexpected \")\": no \"(\" is open");
    // The tab is repeated in the padding, which keeps the caret aligned at any tab width.
    EXPECT_EQ(note_of("1 +\t*"), "1 +\t*\n   \t^ unexpected \"*\": expected " + kOperand);
    // The carriage return is shown as a space, since a raw one could send the cursor back to the
    // line's start.
    EXPECT_EQ(note_of("1 +\r*"), "1 + *\n    ^ unexpected \"*\": expected " + kOperand);
}

TEST(ParseNote, ShowsOnlyTheLineOfTheError) {
    EXPECT_EQ(note_of("a +\n b c\n + d"), " b c\n   ^ line 2: unexpected name \"c\": expected \"*\", \"+\", \"-\" or \"/\"");
    EXPECT_EQ(note_of("a +\n"), "a +\n   ^ line 1: the formula ends too early: expected " + kOperand);
}

TEST(ParseNote, LongLinesAndTokensAreCut) {
    const std::string left(200, 'x'), right(200, 'y');
    // The cut keeps 40 characters before the star: 37 x's and " + ". The leading "..." adds 3,
    // hence 43 spaces before the caret.
    EXPECT_EQ(note_of(left + " + * " + right),
              "..." + std::string(37, 'x') + " + * " + std::string(39, 'y') + "...\n" + std::string(43, ' ') +
                  "^ unexpected \"*\": expected " + kOperand);
    const std::string name = "'" + std::string(100, 'q') + "'";
    const std::string note = note_of("1 " + name);
    // Skips the source line and carets to compare only the message, where the token is cut to 40
    // characters, its opening quote included.
    EXPECT_EQ(note.substr(note.find(" unexpected")), " unexpected name \"'" + std::string(39, 'q') +
                                                          "...\": expected \"*\", \"+\", \"-\" or \"/\"");
    EXPECT_LT(note.size(), 400u);
}

}  // namespace
}  // namespace varnel
