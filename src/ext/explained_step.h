// The Python form of an explained step, shared by Program.explain and the
// methods that show steps of explanations (Program.compare).
#pragma once

#include "ext/ref.h"

#include "core/explain.h"

namespace varnel::ext {

// The step's signature as a dict, in the order explain() lists its keys:
// "index", "kind" and the details, less what reports the outcome or the
// layout ("result", "reason", "level", "steps", "omitted", "truncated"),
// except that a constant keeps its "result" and an undefined step its
// "reason": those are what the procedures are.
[[nodiscard]] Ref step_signature(const ExplainedStep& step);

}  // namespace varnel::ext
