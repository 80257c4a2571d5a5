// Compiling a registry into a plan. Slots are compiled in registration
// order, so every reference names a node compiled before it.
#include <bit>
#include <span>
#include <string>
#include <unordered_map>
#include <type_traits>

#include "core/plan/plan.h"

#include <algorithm>

namespace varnel::plan {
namespace {

// Inherits the call operator of each lambda it is given, so that std::visit picks the lambda by
// the type the variant holds.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// clang before 17 deduces no template arguments for an aggregate without it.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A matrix row's variables and defaults, when a formula is a row's, and the
// row's values its code reads, in the order it first reads them.
struct RowEnvironment {
    // Searched before defaults: a name found here never reaches the row's defaults or the frame's
    // environment.
    const Environment* variables;
    const Environment* defaults;
    // The whole matrix's values, to which its rows append in turn. Positions count from where this
    // row began, so no other row may append while this one is being compiled.
    std::vector<double>* values;
    std::vector<Symbol> names;  // of values, a variable's or a default's

    // Gives the position of a name's value, appending the value when the name is first read.
    // Positions follow reading order, not names: with row variables, `a * b` in one row and `c *
    // d` in another both read values 0 and 1 and so get the same code, while `a * a` reads value 0
    // twice.
    std::uint32_t value_of(Symbol name, double value) {
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (names[k] == name) return static_cast<std::uint32_t>(k);
        }
        names.push_back(name);
        values->push_back(value);
        return static_cast<std::uint32_t>(names.size() - 1);
    }
};

// What makes two compiled formulas the same code: every instruction's
// fields, a missing variable by its name (each formula has its own copy).
std::string code_key(const FormulaCode& f, const std::vector<std::string>& texts) {
    std::string key;
    // Fields are appended one at a time because an Instruction copied whole would bring padding
    // bytes, whose values are unspecified and could make equal code look different.
    auto put = [&key](const auto& v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
    for (const Instruction& in : f.code) {
        put(in.code), put(in.op), put(in.symbol), put(in.edge.node), put(in.edge.levels), put(in.edge.via), put(in.substep),
            put(in.row_value), put(std::bit_cast<std::uint64_t>(in.number));
        // The name's length goes first, so that the bytes of a name cannot run into those of the
        // next instruction and make two different formulas give one key.
        if (in.code == Code::Variable) {
            put(texts[in.text].size());
            key += texts[in.text];
        }
    }
    return key;
}

}  // namespace

class Compiler {
public:
    explicit Compiler(Plan& plan) : plan_(plan) {}

    void compile(const Registry& registry, ProcedureIndex entry) {
        const std::size_t n = registry.size();
        // One more than the slots, for the Missing node an unregistered entry point needs.
        plan_.nodes_.reserve(n + 1);
        plan_.next_identity_.assign(n, kNoIdentity);
        edges_.reserve(n);
        // Each slot reads the edges of the slots it refers to, so these must already be in edges_;
        // a reference to a later slot would index past its end.
        for (std::uint32_t slot = 0; slot < n; ++slot) add_slot(registry.at_slot(slot));
        // Taking the entry from edges_ means that an entry point which is an identity starts at
        // its target, with the skipped levels counted.
        if (std::optional<std::uint32_t> slot = registry.slot_of(entry)) {
            plan_.entry_ = edges_[*slot];
        } else {
            // An unregistered entry point still gets a node to enter, which yields an error when
            // run rather than failing the compilation.
            plan_.entry_ = Edge{static_cast<std::uint32_t>(plan_.nodes_.size()), 1};
            plan_.nodes_.push_back(Node{});  // Op::Missing
        }
        plan_.max_levels_ = levels_from(plan_.entry_);
    }

    // The most levels a demand entering `e` takes: children are compiled
    // before their parents, so the nodes' own depths fill in slot order.
    std::uint32_t levels_from(Edge e) {
        // A constant takes 0 levels below it, a Round over it 1, and an entry edge of one level
        // into that Round gives 2. Had the Round referred to the constant through one identity,
        // its edge would cost 2 and the total would be 3.
        std::vector<std::uint32_t> below(plan_.nodes_.size(), 0);  // levels a node's deepest child edge takes
        auto deepest = [&](Edge child, std::uint32_t& at) { at = std::max(at, saturated(child.levels, below[child.node])); };
        for (std::size_t i = 0; i < plan_.nodes_.size(); ++i) {
            const Node& node = plan_.nodes_[i];
            std::uint32_t& at = below[i];
            switch (node.op) {
                case Op::Round:
                case Op::Ceil:
                case Op::Floor:
                case Op::SetEnv:
                case Op::SetFallback: deepest(node.child, at); break;
                case Op::Branches:
                case Op::BacktrackingBranches:
                    for (const Edge& t : plan_.branch_lists_[node.item].targets) deepest(t, at);
                    break;
                case Op::Formula:
                    // A missing substep enters no node and costs no level, so only resolved
                    // substeps count.
                    for (const Instruction& in : plan_.formulas_[node.item].code) {
                        if (in.code == Code::Substep) deepest(in.edge, at);
                    }
                    break;
                // Matrices stay at 0 along with the leaves: their row formulas are compiled
                // without procedures and so hold no Substep.
                default: break;
            }
        }
        return saturated(e.levels, below[e.node]);
    }
    // Stops at UINT32_MAX instead of wrapping, since a wrapped sum would make a very deep plan
    // look shallow enough for the batch executor.
    static std::uint32_t saturated(std::uint32_t a, std::uint32_t b) noexcept {
        return a > UINT32_MAX - b ? UINT32_MAX : a + b;
    }

private:
    // The edge a reference to `ref` becomes: identities are followed through.
    [[nodiscard]] Edge edge(const ProcRef& ref) const noexcept { return edges_[ref.slot]; }

    // Adds a copy at each call, equal texts included. Callers keep the index because growing
    // texts_ may move the strings while compiling.
    std::uint32_t text(const std::string& s) {
        plan_.texts_.push_back(s);
        return static_cast<std::uint32_t>(plan_.texts_.size() - 1);
    }

    void add_slot(const Procedure& procedure) {
        // Equals the registry slot only because every call pushes exactly one node and one edge,
        // for identities too.
        const auto slot = static_cast<std::uint32_t>(plan_.nodes_.size());
        Node node;
        Edge own{slot, 1};
        // Every kind must be handled: a kind without a case does not compile.
        std::visit(Overloaded{
                       [&](const ReturnConstant& p) { node.op = Op::Constant, node.number = p.value; },
                       [&](const ReturnUndefined& p) {
                           // Stored shifted by one, so that the title at index 0 becomes 1 and
                           // differs from no title; the executor subtracts the one again.
                           node.op = Op::Undefined;
                           node.item = p.title ? text(*p.title) + 1 : 0;  // 0: no title
                       },
                       [&](const GetAttribute& p) { node.op = Op::Attribute, node.symbol = p.symbol, node.item = text(p.name); },
                       [&](const GetVariable& p) { node.op = Op::Variable, node.symbol = p.name, node.number = p.default_value; },
                       [&](const Round& p) {
                           node.op = Op::Round, node.method = p.method, node.digits = p.digits, node.child = edge(p.proc);
                       },
                       [&](const Ceil& p) { node.op = Op::Ceil, node.child = edge(p.proc); },
                       [&](const Floor& p) { node.op = Op::Floor, node.child = edge(p.proc); },
                       [&](const SetEnv& p) { node.op = Op::SetEnv, node.child = edge(p.proc), node.item = environment(p.env); },
                       [&](const SetFallback& p) {
                           node.op = Op::SetFallback, node.child = edge(p.proc), node.item = environment(p.env);
                       },
                       [&](const MatchBranch& p) { node.op = Op::Branches, node.item = branches(p.branches); },
                       [&](const MatchBacktrackingBranch& p) {
                           node.op = Op::BacktrackingBranches, node.item = branches(p.branches);
                       },
                       [&](const FormulaProcedure& p) { node.op = Op::Formula, node.item = formula(p.formula.ast(), p.procedures); },
                       [&](const Identity& p) {
                           // Never entered: references to it go to its target, one level deeper.
                           const Edge target = edge(p.proc);
                           // Say slot 3 is an identity of the constant in slot 2, and slot 4 an
                           // identity of slot 3. Slot 3 gets the edge {2, 2, 3}, slot 4 gets {2,
                           // 3, 4}, and next_identity_[4] is 3, so the skipped identities can be
                           // followed from `via` until kNoIdentity.
                           own = Edge{target.node, target.levels + 1, slot};
                           plan_.next_identity_[slot] = target.via;
                       },
                       [&](const Matrix& p) { node.op = Op::Matrix, node.item = matrix(p.table); },
                   },
                   procedure);
        // For an identity this is a default node that no edge names; it keeps later node numbers
        // in step with the slots.
        plan_.nodes_.push_back(node);
        edges_.push_back(own);
    }

    std::uint32_t environment(const Environment& env) {
        plan_.environments_.push_back(env);
        return static_cast<std::uint32_t>(plan_.environments_.size() - 1);
    }

    std::uint32_t branches(const BranchTable& branches) {
        // Targets must stay in the table's order, because the executor uses the position of the
        // branch that holds as the index into them.
        BranchList list{branches, {}};
        list.targets.reserve(branches.size());
        for (const Branch& b : branches) list.targets.push_back(edge(b.proc));
        plan_.branch_lists_.push_back(std::move(list));
        return static_cast<std::uint32_t>(plan_.branch_lists_.size() - 1);
    }

    // Postfix code for the tree, folding operations on two literals and
    // negations of literals (bit for bit what evaluation would give).
    std::uint32_t formula(const Ast& ast, std::span<const ProcRef> procedures) {
        plan_.formulas_.push_back(code(ast, procedures, nullptr));
        return static_cast<std::uint32_t>(plan_.formulas_.size() - 1);
    }

    // Emits one instruction per tree node in the order the tree stores them, so operands must come
    // before their operator there. `row` is null for a formula that is a procedure of its own, and
    // then every variable is left to the environment.
    FormulaCode code(const Ast& ast, std::span<const ProcRef> procedures, RowEnvironment* row) {
        FormulaCode f;
        f.code.reserve(ast.nodes().size());
        for (const AstNode& node : ast.nodes()) {
            Instruction in;
            switch (node.tag) {
                case AstTag::Variable:
                    // A row variable is settled here, whatever the environment says. A default
                    // must wait for execution, because the frame's environment may have the name
                    // and then wins.
                    if (const double* v = row ? row->variables->find(node.symbol) : nullptr) {
                        in.code = Code::RowVariable, in.row_value = row->value_of(node.symbol, *v);
                    } else if (const double* d = row ? row->defaults->find(node.symbol) : nullptr) {
                        in.code = Code::VariableOrRowDefault, in.symbol = node.symbol;
                        in.row_value = row->value_of(node.symbol, *d);
                    } else {
                        in.code = Code::Variable, in.symbol = node.symbol, in.text = text(ast.names()[node.name]);
                    }
                    break;
                case AstTag::Substep:
                    // Substeps count from 1: with two procedures, 1 and 2 become edges, while 0
                    // and 3 become MissingSubstep, which gives an undefined result only if it is
                    // executed.
                    if (node.substep >= 1 && node.substep - 1 < procedures.size()) {
                        in.code = Code::Substep, in.edge = edge(procedures[node.substep - 1]);
                    } else {
                        in.code = Code::MissingSubstep, in.substep = node.substep;
                    }
                    break;
                case AstTag::LiteralNumber: in.code = Code::Literal, in.number = node.literal; break;
                case AstTag::BinaryOperation: {
                    in.code = Code::Binary, in.op = node.op;
                    const std::size_t n = f.code.size();
                    // A literal is a whole operand, so two at the end are exactly this operator's.
                    // `2 * 3 + x` becomes 6, x, add. `x + 2 + 3` is not folded, as the code before
                    // the 3 ends in an addition, not a literal.
                    if (n >= 2 && f.code[n - 1].code == Code::Literal && f.code[n - 2].code == Code::Literal) {
                        f.code[n - 2].number = apply_operator(node.op, f.code[n - 2].number, f.code[n - 1].number);
                        f.code.pop_back();
                        continue;
                    }
                    break;
                }
                case AstTag::Negation:
                    // Sees literals that were folded just before as well: `-(2 + 3)` first becomes
                    // 5 and then -5. The `continue` skips the push below, as no instruction is
                    // needed.
                    if (!f.code.empty() && f.code.back().code == Code::Literal) {
                        f.code.back().number = -f.code.back().number;
                        continue;
                    }
                    in.code = Code::Negate;
                    break;
            }
            f.code.push_back(in);
        }
        return f;
    }

    // Rows whose formulas compile to the same code share it.
    std::uint32_t matrix(const MatrixTable& table) {
        MatrixPlan m{table, {}, {}};
        m.rows.resize(table.rows().size());
        std::unordered_map<std::string, std::uint32_t> shared;
        for (std::size_t i = 0; i < table.rows().size(); ++i) {
            const MatrixRowData& row = table.rows()[i];
            if (const auto* f = std::get_if<Formula>(&row.result)) {
                // Must be taken before code() appends this row's values, or the row would read
                // from the wrong place.
                m.rows[i].values = static_cast<std::uint32_t>(m.values.size());
                RowEnvironment env{&row.variables, &row.defaults, &m.values, {}};
                FormulaCode compiled = code(f->ast(), {}, &env);
                // If two rows have `base * 2` with the row variable base at 10 and 20, both give
                // one key: the second row reuses the first's code and adds only its 20 to the
                // values. The index offered here is right only because new code is pushed straight
                // after.
                auto [at, added] = shared.try_emplace(code_key(compiled, plan_.texts_),
                                                      static_cast<std::uint32_t>(plan_.formulas_.size()));
                if (added) plan_.formulas_.push_back(std::move(compiled));
                m.rows[i].formula = at->second;
                m.rows[i].has_formula = true;
            } else {
                m.rows[i].literal = std::get<double>(row.result);
            }
        }
        plan_.matrices_.push_back(std::move(m));
        return static_cast<std::uint32_t>(plan_.matrices_.size() - 1);
    }

    Plan& plan_;
    std::vector<Edge> edges_;  // by slot: where a reference to the slot goes
};

std::shared_ptr<const Plan> Plan::compile(const Registry& registry, ProcedureIndex entry) {
    auto plan = std::make_shared<Plan>();
    Compiler(*plan).compile(registry, entry);
    // Walks the finished tables, so it has to follow the compilation.
    plan->attributes_ = plan->attributes_read();
    return plan;
}

std::vector<Symbol> Plan::attributes_read() const {
    std::vector<Symbol> names;
    // Predicates and conditions that name no attribute give nullopt and add nothing.
    auto add = [&](std::optional<Symbol> name) {
        if (name) names.push_back(*name);
    };
    for (const Node& n : nodes_) {
        if (n.op == Op::Attribute) names.push_back(n.symbol);
    }
    for (const BranchList& list : branch_lists_) {
        for (std::size_t i = 0; i < list.table.size(); ++i) add(attribute_read_by(list.table[i].predicate));
    }
    for (const MatrixPlan& m : matrices_) {
        for (const MatrixRowData& row : m.table.rows()) {
            for (const MatrixCondition& c : row.conditions) add(attribute_read_by(c));
        }
    }
    // Most read first: the batch keeps the first few as columns.
    std::sort(names.begin(), names.end());
    // Counts places in the plan that read a name, not how often they run. Names 7, 3, 7 sort to 3,
    // 7, 7, are counted as (1, 3) and (2, 7), and come out as 7, 3.
    std::vector<std::pair<std::size_t, Symbol>> counted;
    for (std::size_t b = 0; b < names.size();) {
        std::size_t e = b;
        while (e < names.size() && names[e] == names[b]) ++e;
        counted.emplace_back(e - b, names[b]);
        b = e;
    }
    // Stable, so that names read equally often stay in symbol order.
    std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    names.clear();
    for (const auto& [count, name] : counted) names.push_back(name);
    return names;
}

}  // namespace varnel::plan
