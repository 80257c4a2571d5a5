// The execution plan of a program: what pricing runs. Compiled once from a
// registry and its entry point, it owns everything it needs (so it may
// outlive the registry and be shared by copies of a program), and differs
// from the tree walk over the registry only in speed:
// - references are resolved to node numbers, identities are skipped (their
//   nesting level still counts against the depth bound);
// - formulas are straight-line code with constant operations folded;
// - undefined results carry a title code, rendered only when asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/demand/batch_attributes.h"
#include "core/demand/demand_view.h"
#include "core/model/branch_table.h"
#include "core/model/environment.h"
#include "core/model/matrix.h"
#include "core/model/predicates.h"
#include "core/model/registry.h"
#include "core/model/usage.h"
#include "core/plan/outcome.h"
#include "core/values/result.h"
#include "core/values/rounding.h"

namespace varnel::plan {

// A reference to a node: entering it costs `levels` nesting levels (one, plus
// one per identity procedure skipped on the way). `via`: the slot of the
// first identity skipped, whose next is in the plan's identity chain; only
// counting what ran looks at it.
inline constexpr std::uint32_t kNoIdentity = UINT32_MAX;
struct Edge {
    std::uint32_t node = 0;
    std::uint32_t levels = 1;
    std::uint32_t via = kNoIdentity;
};

// The batch executor prices a program whose deepest chain stays below this
// many levels; a deeper program is priced row by row throughout, as alone.
inline constexpr std::uint32_t kBatchLevels = 48;

// ORDER: the procedure kinds of procedures.h, but Identity (never a node of
// its own: edges skip it) and with Missing for an entry point that is not
// registered.
enum class Op : std::uint8_t {
    Constant,
    Undefined,
    Attribute,
    Variable,
    Round,
    Ceil,
    Floor,
    SetEnv,
    SetFallback,
    Branches,
    BacktrackingBranches,
    Formula,
    Matrix,
    Missing,
};

struct Node {
    Op op = Op::Missing;
    RoundingMethod method = RoundingMethod::UP;  // Round
    std::uint8_t digits = 0;                     // Round
    Symbol symbol = 0;                           // Attribute, Variable
    double number = 0.0;                         // Constant; Variable: the default
    Edge child;                                  // Round, Ceil, Floor, SetEnv, SetFallback
    std::uint32_t item = 0;                      // into the plan's table of the op's kind (texts, environments, ...)
};

enum class Code : std::uint8_t {
    Literal,
    Variable,           // from the frame's environment
    RowVariable,           // a matrix row's variable: its value `row_value` among the row's
    VariableOrRowDefault,  // from the frame's environment, else the row's value `row_value`
    Substep,
    MissingSubstep,
    Binary,  // op on the two values on top
    Negate,
};

struct Instruction {
    Code code = Code::Literal;
    BinaryOperator op = BinaryOperator::Add;  // Binary
    Symbol symbol = 0;       // Variable
    std::uint32_t text = 0;  // Variable: its name in texts
    Edge edge;               // Substep
    double number = 0.0;     // Literal
    std::uint64_t substep = 0;  // MissingSubstep: the number the formula used
    std::uint32_t row_value = 0;  // RowVariable, VariableOrRowDefault
};

// A formula as postfix code over a value stack.
struct FormulaCode {
    std::vector<Instruction> code;
};

// The branches' predicates with their index, shared with the registry's. A
// list without an index is scanned by the plan itself, which looks an
// attribute up once for the predicates that read it (docs/performance.md).
struct BranchList {
    BranchTable table;
    std::vector<Edge> targets;
};

// A matrix row's formula reads the row's variables, and the row's defaults
// where the environment lacks a name, from the row's values, so that rows
// whose formulas differ only in those values share one code: a batch runs
// it once for all the rows that chose any of them. A row's result by row
// position, apart from the rows, so that a row whose conditions the table's
// index settled is priced without reading the row.
struct RowResultPlan {
    double literal = 0.0;
    std::uint32_t formula = 0;  // its code in formulas, for a row with a formula
    std::uint32_t values = 0;   // where its values start in the matrix's values
    bool has_formula = false;
};
// A matrix without an index is scanned by the plan itself, as a branch list
// is.
struct MatrixPlan {
    MatrixTable table;
    std::vector<RowResultPlan> rows;
    std::vector<double> values;  // the rows' variables and defaults their formulas read
};

class Plan {
public:
    // May throw std::bad_alloc.
    [[nodiscard]] static std::shared_ptr<const Plan> compile(const Registry& registry, ProcedureIndex entry);

    // Prices one demand. Any number of executions may run at once. May throw
    // std::bad_alloc (formula values live on a per-thread stack).
    [[nodiscard]] StepOutcome run(const DemandView& demand) const;
    // The same, with the title rendered; may throw std::bad_alloc.
    [[nodiscard]] ProcessResult execute(const DemandView& demand) const;
    // Prices a batch of demands together: out[i] is what run(demands[i])
    // gives. With `columns`, attributes are read through it, many rows at a
    // time. May throw std::bad_alloc.
    void run_batch(std::span<const DemandView> demands, StepOutcome* out, const ColumnSource* columns = nullptr) const;

    // The most nesting levels a demand can take, the entry point's included.
    [[nodiscard]] std::uint32_t max_levels() const noexcept { return max_levels_; }
    // run_batch, also adding what ran to `uses` (by registry slot) as the
    // reference walk would count its steps. Only for a plan whose
    // max_levels() is below kBatchLevels. May throw std::bad_alloc.
    void count_batch(std::span<const DemandView> demands, StepOutcome* out, const ColumnSource* columns,
                     std::vector<ProcedureUse>& uses) const;

private:
    friend class Compiler;
    friend class Executor;
    template <bool>
    friend class BatchExecutor;

    std::vector<Node> nodes_;  // by registry slot
    Edge entry_;
    std::vector<std::string> texts_;
    std::vector<Environment> environments_;
    std::vector<BranchList> branch_lists_;
    std::vector<FormulaCode> formulas_;
    std::vector<MatrixPlan> matrices_;
    std::vector<Symbol> attributes_;  // every name a step reads, the most read first
    std::vector<std::uint32_t> next_identity_;  // by slot of an identity: the identity its target edge skips first
    std::uint32_t max_levels_ = 0;

    [[nodiscard]] std::vector<Symbol> attributes_read() const;
};

}  // namespace varnel::plan
