// Writing the saved form (docs/format.md).
#include <algorithm>
#include <utility>

#include "core/serialize/encoding.h"
#include "core/serialize/saved.h"

namespace varnel::saved {
namespace {

// Round writes its method as the enumerator's own number, so these values are part of the saved
// form. Reordering the enum would change the meaning of existing data, and the loader's range
// check counts on HALF_UP being the last.
static_assert(static_cast<int>(RoundingMethod::UP) == 0 && static_cast<int>(RoundingMethod::DOWN) == 1 &&
              static_cast<int>(RoundingMethod::HALF_UP) == 2);

// Builds one saved object in `out_`: header() first, then the one body method that fits the kind,
// then take(). Nothing checks that order. Each method writes its fields in the sequence in which
// the Loader method for the same data reads them, so a change on one side needs the same change on
// the other.
class Writer {
public:
    void header(ObjectKind kind) {
        for (char c : kMagic) out_.u8(static_cast<std::uint8_t>(c));
        // Low byte first, as the loader puts it together: version 258 would be written as 2, then
        // 1. With the magic and the kind the header takes 7 bytes.
        out_.u8(kFormatVersion & 0xFF);
        out_.u8(kFormatVersion >> 8);
        out_.u8(static_cast<std::uint8_t>(kind));
    }

    void program(const Program& program) {
        const Registry& registry = program.registry();
        out_.uint(registry.size());
        out_.uint(program.entry());
        // Slot order is kept because the loader adds the procedures in the order it reads them and
        // checks the entry point against the last one. Each procedure is written with its index,
        // not its slot, since references between procedures are saved as indexes.
        for (std::uint32_t slot = 0; slot < registry.size(); ++slot) {
            out_.uint(registry.index_at(slot));
            procedure(registry.at_slot(slot));
        }
    }

    void demand(const UnitaryDemand& demand) {
        out_.i64(demand.date().micros);
        out_.f64(demand.quantity());
        out_.i64(demand.start_date().micros);
        std::vector<std::pair<std::string_view, ValueView>> attributes;
        attributes.reserve(demand.size());
        demand.for_each_attribute([&](Symbol symbol, const ValueView& value) {
            attributes.emplace_back(symbol_name(symbol), value);
        });
        // Sorting by name makes the bytes independent of the order in which the demand visits its
        // attributes. Names compare byte by byte, so "Zone" comes before "area" ('Z' is 90, 'a' is
        // 97).
        std::sort(attributes.begin(), attributes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out_.uint(attributes.size());
        for (const auto& [name, value] : attributes) {
            out_.string(name);
            out_.typed_value(value);
        }
    }

    void external_object(const ExternalObject& object) {
        out_.string(object.name);
        out_.uint(object.id);
    }

    // Used both for a matrix saved on its own and for the table inside a Matrix procedure, so the
    // two share one layout.
    void rows(std::span<const MatrixRowData> rows) {
        out_.uint(rows.size());
        for (const MatrixRowData& row : rows) {
            conditions(row.conditions);
            environment(row.variables);
            environment(row.defaults);
            if (const auto* price = std::get_if<double>(&row.result)) {
                kind(RowResultKind::Price);
                out_.f64(*price);
            } else {
                kind(RowResultKind::Formula);
                // A formula is saved as its source text, and the loader parses that text again.
                out_.string(std::get<Formula>(row.result).code());
            }
        }
    }

    void conditions(std::span<const MatrixCondition> conditions) {
        out_.uint(conditions.size());
        for (const MatrixCondition& c : conditions) condition(c);
    }

    // Has the same layout as environment() but keeps the order it is given, so two rows with the
    // same entries in a different order give different bytes. The loader reads both forms with one
    // method.
    void entries(std::span<const std::pair<Symbol, double>> entries) {
        out_.uint(entries.size());
        for (const auto& [name, value] : entries) {
            out_.string(symbol_name(name));
            out_.f64(value);
        }
    }

    // Callable only on an rvalue, as in `std::move(w).take()`, because it moves the buffer out and
    // leaves the writer with nothing to go on from.
    [[nodiscard]] std::string take() && { return std::move(out_).take(); }

private:
    void procedure(const Procedure& p) {
        // The overload of fields() is picked by the type held in the variant. A new kind of
        // procedure needs an overload here and a case in Loader::procedure.
        std::visit([this](const auto& payload) { fields(payload); }, p);
    }

    // Accepts any of the kind enums, all one byte wide, so the compiler does not notice one passed
    // in place of another. PredicateKind::QuantityInRange is 2, which a condition would be read
    // back as StartDateInRange.
    template <class Kind>
    void kind(Kind k) {
        out_.u8(static_cast<std::uint8_t>(k));
    }

    void fields(const ReturnConstant& p) {
        kind(ProcedureKind::Constant);
        out_.f64(p.value);
    }
    void fields(const ReturnUndefined& p) {
        kind(ProcedureKind::Undefined);
        // The flag is written even without a title, so that an absent title and an empty one stay
        // distinct.
        out_.flag(p.title.has_value());
        if (p.title) out_.string(*p.title);
    }
    void fields(const GetAttribute& p) {
        kind(ProcedureKind::Attribute);
        out_.string(p.name);
    }
    void fields(const GetVariable& p) {
        kind(ProcedureKind::Variable);
        out_.string(symbol_name(p.name));
        out_.f64(p.default_value);
    }
    void fields(const Round& p) {
        kind(ProcedureKind::Round);
        out_.u8(p.digits);
        out_.u8(static_cast<std::uint8_t>(p.method));
        out_.uint(p.proc.index);
    }
    void fields(const Ceil& p) { wrapping(ProcedureKind::Ceil, p.proc); }
    void fields(const Floor& p) { wrapping(ProcedureKind::Floor, p.proc); }
    void fields(const Identity& p) { wrapping(ProcedureKind::Identity, p.proc); }
    void fields(const SetEnv& p) {
        kind(ProcedureKind::SetEnv);
        environment(p.env);
        out_.uint(p.proc.index);
    }
    void fields(const SetFallback& p) {
        kind(ProcedureKind::SetFallback);
        environment(p.env);
        out_.uint(p.proc.index);
    }
    void fields(const MatchBranch& p) {
        kind(ProcedureKind::Branching);
        branches(p.branches);
    }
    void fields(const MatchBacktrackingBranch& p) {
        kind(ProcedureKind::BacktrackingBranching);
        branches(p.branches);
    }
    // The procedure references follow the text in their own order, which must not be sorted, since
    // a formula refers to its sub-procedures by number.
    void fields(const FormulaProcedure& p) {
        kind(ProcedureKind::Formula);
        out_.string(p.formula.code());
        out_.uint(p.procedures.size());
        for (const ProcRef& ref : p.procedures) out_.uint(ref.index);
    }
    void fields(const Matrix& p) {
        kind(ProcedureKind::Matrix);
        rows(p.table.rows());
    }
    // For the procedures whose only field is the one they wrap; their bytes differ in nothing but
    // the kind.
    void wrapping(ProcedureKind k, const ProcRef& proc) {
        kind(k);
        out_.uint(proc.index);
    }

    // Sorted by name, so that the bytes do not depend on this process's symbols.
    void environment(const Environment& env) {
        std::vector<std::pair<std::string_view, double>> entries;
        entries.reserve(env.entries().size());
        for (const auto& [symbol, value] : env.entries()) entries.emplace_back(symbol_name(symbol), value);
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out_.uint(entries.size());
        for (const auto& [name, value] : entries) {
            out_.string(name);
            out_.f64(value);
        }
    }

    // Branches go out in the order of the table, without the sorting that environment entries get.
    void branches(const BranchTable& branches) {
        out_.uint(branches.size());
        for (const Branch& b : branches) {
            predicate(b.predicate);
            out_.uint(b.proc.index);
        }
    }

    // An absent bound takes one byte, the flag 0. A bound of 0.0 takes nine, the flag 1 and 8
    // bytes of number, so it is not mistaken for an open end.
    void optional_number(const std::optional<double>& value) {
        out_.flag(value.has_value());
        if (value) out_.f64(*value);
    }
    void optional_date(const std::optional<BareDateTime>& date) {
        out_.flag(date.has_value());
        if (date) out_.i64(date->micros);
    }
    void optional_value(const std::optional<TypedValue>& value) {
        out_.flag(value.has_value());
        if (value) out_.typed_value(*value);
    }

    // The visitor is a local class of a member function and so may call the private methods of
    // Writer. Each overload writes the kind, then the lower bound before the upper one, as
    // Loader::predicate reads them.
    void predicate(const Predicate& p) {
        struct Visitor {
            Writer& w;
            ByteWriter& out;
            void operator()(const ValidityPredicate& v) const {
                w.kind(PredicateKind::DemandDateInRange);
                w.optional_date(v.start);
                w.optional_date(v.end);
            }
            void operator()(const StartDatePredicate& v) const {
                w.kind(PredicateKind::StartDateInRange);
                w.optional_date(v.start);
                w.optional_date(v.end);
            }
            void operator()(const QuantityPredicate& v) const {
                w.kind(PredicateKind::QuantityInRange);
                w.optional_number(v.minimum);
                w.optional_number(v.maximum);
            }
            void operator()(const AttributeInRangePredicate& v) const {
                w.kind(PredicateKind::AttributeInRange);
                out.string(symbol_name(v.attr));
                w.optional_value(v.lower);
                w.optional_value(v.upper);
            }
            void operator()(const MatchesAttributesPredicate& v) const {
                w.kind(PredicateKind::AttributeEquals);
                out.string(symbol_name(v.attr));
                out.typed_value(v.value);
            }
            void operator()(const OtherwisePredicate&) const { w.kind(PredicateKind::Otherwise); }
        };
        std::visit(Visitor{*this, out_}, p);
    }

    // Similar to predicate(), but with numbers from ConditionKind and with bounds that are always
    // present, hence no flags. Adding a flag here would shift every later field for the loader.
    void condition(const MatrixCondition& c) {
        struct Visitor {
            Writer& w;
            ByteWriter& out;
            void operator()(const DemandDateInRange& v) const {
                w.kind(ConditionKind::DemandDateInRange);
                out.i64(v.start.micros);
                out.i64(v.end.micros);
            }
            void operator()(const DemandDateIs& v) const {
                w.kind(ConditionKind::DemandDateIs);
                out.i64(v.date.micros);
            }
            void operator()(const StartDateInRange& v) const {
                w.kind(ConditionKind::StartDateInRange);
                out.i64(v.start.micros);
                out.i64(v.end.micros);
            }
            void operator()(const StartDateIs& v) const {
                w.kind(ConditionKind::StartDateIs);
                out.i64(v.date.micros);
            }
            void operator()(const QuantityInRange& v) const {
                w.kind(ConditionKind::QuantityInRange);
                out.f64(v.minimum);
                out.f64(v.maximum);
            }
            void operator()(const QuantityIs& v) const {
                w.kind(ConditionKind::QuantityIs);
                out.f64(v.quantity);
            }
            void operator()(const AttributeInRange& v) const {
                w.kind(ConditionKind::AttributeInRange);
                out.string(symbol_name(v.attr));
                out.typed_value(v.lower);
                out.typed_value(v.upper);
            }
            void operator()(const AttributeIs& v) const {
                w.kind(ConditionKind::AttributeEquals);
                out.string(symbol_name(v.attr));
                out.typed_value(v.value);
            }
        };
        std::visit(Visitor{*this, out_}, c);
    }

    ByteWriter out_;
};

}  // namespace

std::string save(const Program& program) {
    Writer w;
    w.header(ObjectKind::Program);
    w.program(program);
    return std::move(w).take();
}

std::string save(const UnitaryDemand& demand) {
    Writer w;
    w.header(ObjectKind::UnitaryDemand);
    w.demand(demand);
    return std::move(w).take();
}

// The header is the whole of the saved form; the loader refuses even one byte after it.
std::string save(NullDemandValue) {
    Writer w;
    w.header(ObjectKind::NullDemand);
    return std::move(w).take();
}

std::string save(const ExternalObject& object) {
    Writer w;
    w.header(ObjectKind::ExternalObject);
    w.external_object(object);
    return std::move(w).take();
}

std::string save(std::span<const MatrixRowData> matrix) {
    Writer w;
    w.header(ObjectKind::MatrixProcedure);
    w.rows(matrix);
    return std::move(w).take();
}

// Writes the parts in the order of Loader::row_parts, with no result. The entries are not sorted
// here, so their order is kept in the bytes.
std::string save(const MatrixRowParts& row) {
    Writer w;
    w.header(ObjectKind::MatrixRow);
    w.conditions(row.conditions);
    w.entries(row.variables);
    w.entries(row.defaults);
    return std::move(w).take();
}

// Passes each alternative to its own overload, which writes the matching kind, so load() can tell
// from the header what to build.
std::string save(const Object& object) {
    struct Visitor {
        std::string operator()(const Program& p) const { return save(p); }
        std::string operator()(const UnitaryDemand& d) const { return save(d); }
        std::string operator()(NullDemandValue n) const { return save(n); }
        std::string operator()(const ExternalObject& o) const { return save(o); }
        // The explicit span selects the matrix overload exactly. A plain vector could convert
        // either to a span or to an Object, which would leave the call ambiguous.
        std::string operator()(const std::vector<MatrixRowData>& rows) const { return save(std::span(rows)); }
        std::string operator()(const MatrixRowParts& row) const {
            return save(row);
        }
    };
    return std::visit(Visitor{}, object);
}

}  // namespace varnel::saved
