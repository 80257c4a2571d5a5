// The closed set of procedure kinds a program is made of. A procedure refers
// to others by caller-chosen index; the registry resolves each reference to
// the slot of the referred procedure when it registers the procedure, so
// execution never hashes an index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/formula/ast.h"
#include "core/model/branch_table.h"
#include "core/model/environment.h"
#include "core/model/matrix.h"
#include "core/model/predicates.h"
#include "core/model/proc_ref.h"
#include "core/values/rounding.h"
#include "core/values/symbols.h"

namespace varnel {

// Payloads, in the order of the kinds.
struct ReturnConstant {
    double value;
};
struct ReturnUndefined {
    std::optional<std::string> title;
};
struct GetAttribute {
    std::string name;
    Symbol symbol;
    explicit GetAttribute(std::string n) : name(std::move(n)), symbol(intern(name)) {}
};
struct GetVariable {
    Symbol name;
    double default_value;
};
struct Round {
    std::uint8_t digits;
    RoundingMethod method;
    ProcRef proc;
};
struct Ceil {
    ProcRef proc;
};
struct Floor {
    ProcRef proc;
};
struct SetEnv {
    Environment env;
    ProcRef proc;
};
struct SetFallback {
    Environment env;
    ProcRef proc;
};
struct MatchBranch {
    BranchTable branches;
};
struct MatchBacktrackingBranch {
    BranchTable branches;
};
struct FormulaProcedure {
    Formula formula;
    std::vector<ProcRef> procedures;
};
struct Identity {
    ProcRef proc;
};
struct Matrix {
    MatrixTable table;
};

using Procedure = std::variant<ReturnConstant, ReturnUndefined, GetAttribute, GetVariable, Round, Ceil, Floor, SetEnv,
                               SetFallback, MatchBranch, MatchBacktrackingBranch, FormulaProcedure, Identity, Matrix>;

// Calls f(ProcRef&) for each sub-procedure reference, in the kind's order:
// the single index; branch targets in branch order; the formula's list in order.
template <class P, class F>
void for_each_subprocedure(P& procedure, F&& f) {
    std::visit(
        [&](auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (requires { payload.proc; }) {
                f(payload.proc);
            } else if constexpr (requires { payload.branches; }) {
                for (std::size_t i = 0; i < payload.branches.size(); ++i) f(payload.branches.target(i));
            } else if constexpr (std::is_same_v<T, FormulaProcedure>) {
                for (auto& p : payload.procedures) f(p);
            }
        },
        procedure);
}

}  // namespace varnel
