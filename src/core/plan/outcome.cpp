#include "core/plan/outcome.h"

#include "core/process.h"

namespace varnel::plan {

std::optional<std::string> StepOutcome::render_title() const {
    switch (title) {
        case TitleKind::None: return std::nullopt;
        case TitleKind::Text: return *text;
        case TitleKind::MissingAttribute: return "Missing attribute " + *text;
        case TitleKind::WrongType: return "Attribute " + *text + " had the wrong type";
        case TitleKind::MissingVariable: return "Varible " + *text + " is missing";
        case TitleKind::IndexError: return "IndexError " + std::to_string(title_number);
        case TitleKind::NoBranchMatched: return std::string(kNoBranchMatchedTitle);
        case TitleKind::NoMatchingBranch: return std::string(kNoMatchingBranchTitle);
        case TitleKind::NotMatchedRow: return std::string(kNotMatchedRowTitle);
        case TitleKind::TooDeep: return std::string(kTooDeepTitle);
        case TitleKind::Error: return std::string(kErrorTitle);
    }
    return std::nullopt;
}

}  // namespace varnel::plan
