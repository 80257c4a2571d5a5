/*
 * Turns an outcome's title code into text when asked. The code also tells which union member to
 * read: a string the outcome points to, a number, or neither for the fixed titles.
 */
#include "core/plan/outcome.h"

#include "core/values/titles.h"

namespace varnel::plan {

std::optional<std::string> StepOutcome::render_title() const {
    switch (title) {
        case TitleKind::None: return std::nullopt;
        case TitleKind::Text: return *text;
        case TitleKind::MissingAttribute: return missing_attribute_title(*text);
        case TitleKind::WrongType: return wrong_type_title(*text);
        case TitleKind::MissingVariable: return missing_variable_title(*text);
        case TitleKind::IndexError: return index_error_title(title_number);
        case TitleKind::NoBranchMatched: return std::string(kNoBranchMatchedTitle);
        case TitleKind::NoMatchingBranch: return std::string(kNoMatchingBranchTitle);
        case TitleKind::NotMatchedRow: return std::string(kNotMatchedRowTitle);
        case TitleKind::TooDeep: return std::string(kTooDeepTitle);
        case TitleKind::Error: return std::string(kErrorTitle);
    }
    // Reached only if the title holds no listed enumerator, since every case above returns.
    return std::nullopt;
}

}  // namespace varnel::plan
