// Evaluation of a formula's postfix nodes inside a walk.
#pragma once

#include <span>

#include "core/walk/tree_walk.h"

namespace varnel {

class FormulaEvaluator {
public:
    // Substep n runs procedures[n - 1] in `frame`; variables are read from `frame`.
    static Outcome execute_in_frame(const Formula& formula, TreeWalk& walk, const WalkFrame& frame,
                                    const DemandView& demand, std::span<const ProcRef> procedures);

    // Evaluation with a row's variables over the frame's environment, over the
    // row's defaults.
    static Outcome execute_with_envs(const Formula& formula, const Environment& variables, const Environment& defaults,
                                     TreeWalk& walk, const WalkFrame& frame, const DemandView& demand,
                                     std::span<const ProcRef> procedures);

private:
    [[gnu::noinline]] static void trace_variable(TreeWalk& walk, const WalkFrame& frame, Symbol name);
};

}  // namespace varnel
