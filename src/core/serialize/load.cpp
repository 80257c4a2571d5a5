// Reading the saved form (docs/format.md). Everything goes through the
// engine's own constructors: procedures through Program::add in saved order,
// formulas through the parser, environments and matrix rows through the
// constructors that sort them and build their indexes, so a loaded object is
// one that the add_ methods could have built.
#include <unordered_map>
#include <utility>

#include "core/serialize/encoding.h"
#include "core/serialize/saved.h"

namespace varnel::saved {
namespace {

// The fewest bytes one element of each list takes, which bounds every count.
constexpr std::size_t kMinProcedure = 3;       // index, kind, one byte of fields
// The smallest entry has an empty name: one byte for the length 0 and 8 for the number. With 20
// bytes left a count of 2 passes (18 bytes) and a count of 3 is refused (27). A minimum set above
// the true one would make `ByteReader::count` refuse valid lists near the end of the data.
constexpr std::size_t kMinEntry = 9;           // name length, f64
// Reached by an Otherwise predicate, which is a kind byte with no fields, followed by a one-byte
// index.
constexpr std::size_t kMinBranch = 2;          // predicate kind, index
constexpr std::size_t kMinIndex = 1;
// A row whose three lists are empty still writes their counts. The one byte of result is a
// formula's text length, as a price takes 8.
constexpr std::size_t kMinRow = 5;             // three counts, result kind, one byte of result
constexpr std::size_t kMinCondition = 4;       // kind, name length, value kind, one byte of value
constexpr std::size_t kMinAttribute = 3;       // name length, value kind, one byte of value

// Doubles as the validity test for a kind byte: header() refuses a kind for which this returns
// null. A new object kind therefore needs a case here as well as in object(), or its data is
// refused as unknown.
const char* object_name(std::uint8_t kind) noexcept {
    switch (static_cast<ObjectKind>(kind)) {
        case ObjectKind::Program: return "Program";
        case ObjectKind::UnitaryDemand: return "UnitaryDemand";
        case ObjectKind::NullDemand: return "NullDemand";
        case ObjectKind::ExternalObject: return "ExternalObject";
        case ObjectKind::MatrixProcedure: return "MatrixProcedure";
        case ObjectKind::MatrixRow: return "MatrixRow";
    }
    return nullptr;
}

// Turns a refusal by Program::add into the text the caller sees. A kind other than
// DuplicatedProcedure is worded as a missing index, and `index` is the one the registry complained
// about.
std::string registry_message(const RegistryError& error) {
    const char* what = error.kind == RegistryErrorKind::DuplicatedProcedure ? "Duplicated" : "Missing";
    return std::string(what) + " procedure index " + std::to_string(error.index);
}

// Reads one saved object from one piece of data and is then done. header() must run first, since
// it moves past the fixed prefix and sets `kind_at_` for expect(), and object() then reads the
// body. The read methods return placeholder values after an error, so a result counts only while
// `in_.ok()` holds; finish() makes that check for the whole object.
class Loader {
public:
    // Only a view is kept, so the bytes behind `data` must outlive the loader.
    explicit Loader(std::string_view data) : in_(data) {}

    // The object kind after the magic and the version, or 0 on failure.
    std::uint8_t header() {
        const std::string_view magic = in_.raw(sizeof kMagic, "the magic");
        if (in_.ok() && magic != std::string_view(kMagic, sizeof kMagic)) {
            in_.fail_at(0, "not saved varnel data: wrong magic");
        }
        // The version is stored low byte first: the bytes 2 and 1 give 2 | 1 << 8 = 258. The low
        // byte is read in a statement of its own because the operands of `|` have no fixed order
        // of evaluation, and two reads in one expression could swap the bytes.
        const std::uint8_t low = in_.u8("the format version");
        const std::uint16_t version = static_cast<std::uint16_t>(low | in_.u8("the format version") << 8);
        // A failed read also yields 0, so both version tests ask `ok()` first; a truncated header
        // is then not reported as version 0.
        if (in_.ok() && version > kFormatVersion) {
            in_.fail("format version " + std::to_string(version) + " is newer than this module reads (" +
                     std::to_string(kFormatVersion) + ")");
        } else if (in_.ok() && version == 0) {
            in_.fail("unknown format version 0");
        }
        kind_at_ = in_.offset();
        const std::uint8_t kind = in_.u8("the object kind");
        if (in_.ok() && object_name(kind) == nullptr) in_.fail_at(kind_at_, "unknown object kind " + std::to_string(kind));
        // 0 can stand for failure because object_name() knows no kind 0, so a successful header
        // never returns it.
        return in_.ok() ? kind : 0;
    }

    // Call it after header(). If the header failed, `found` is 0 and the first error stands.
    // Otherwise header() has already accepted `found`, so object_name() gives a name here and not
    // null, which could not be appended to the message.
    void expect(ObjectKind expected, std::uint8_t found) {
        if (in_.ok() && found != static_cast<std::uint8_t>(expected)) {
            in_.fail("the data at byte " + std::to_string(kind_at_) + " holds a " + object_name(found) + ", not a " +
                     object_name(static_cast<std::uint8_t>(expected)));
        }
    }

    // The object of `kind` (from header()), which must end the data.
    std::optional<Object> object(std::uint8_t kind) {
        // Each reader may hand back a partly filled value after an error, and finish() drops it. A
        // null demand has no fields, so its data must end right after the kind byte, 7 bytes in
        // all.
        switch (static_cast<ObjectKind>(kind)) {
            case ObjectKind::Program: return finish(program());
            case ObjectKind::UnitaryDemand: return finish(demand());
            case ObjectKind::NullDemand: return finish(std::optional(NullDemandValue{}));
            case ObjectKind::ExternalObject: return finish(external_object());
            case ObjectKind::MatrixProcedure: return finish(rows());
            case ObjectKind::MatrixRow: return finish(std::optional(row_parts()));
        }
        return std::nullopt;
    }

    std::optional<Program> program() {
        // The count is checked against the bytes left before with_capacity() uses it, so a corrupt
        // count cannot ask for more room than the data could fill at 3 bytes per procedure.
        const std::uint64_t count = in_.count("procedures", kMinProcedure);
        const std::size_t entry_at = in_.offset();
        // The entry point comes before the procedures but can only be compared once they are all
        // added, so its offset is kept for the error message.
        const ProcedureIndex entry = in_.uint("the entry point");
        std::optional<Program> program = Program::with_capacity(count);
        if (!program) return std::nullopt;  // count is bounded by the data: cannot happen
        for (std::uint64_t i = 0; i < count && in_.ok(); ++i) {
            const std::size_t at = in_.offset();
            const ProcedureIndex index = in_.uint("a procedure index");
            Procedure p = procedure();
            // After a failed read `p` is only a placeholder and must not reach the program, where
            // add() might report an error of its own.
            if (!in_.ok()) break;
            // The error points at the procedure's index, where its record starts. A recorded error
            // also ends the loop through its `ok()` condition.
            if (auto error = program->add(index, std::move(p))) in_.fail_at(at, registry_message(*error));
        }
        // The entry point is redundant in the data, as the program takes it from the procedures
        // added. Data with procedures 1, 2 and 5 in that order and entry point 2 is refused.
        if (in_.ok() && program->entry() != entry) {
            in_.fail_at(entry_at, "entry point " + std::to_string(entry),
                        " is not the last procedure's index " + std::to_string(program->entry()));
        }
        return program;
    }

    // Whatever follows the object is refused.
    template <class T>
    std::optional<Object> finish(std::optional<T> value) {
        if (in_.ok() && in_.left() != 0) in_.fail_at(in_.offset(), "unexpected data after the end");
        if (!in_.ok() || !value) return std::nullopt;
        return Object(std::move(*value));
    }

    [[nodiscard]] const std::string& error() const noexcept { return in_.error(); }

private:
    // Reads the kind byte and then the fields in the order in which the matching Writer::fields
    // wrote them; the two must change together. Where several fields are read, earlier ones go
    // into locals or stand first in a braced list, because the order of the reads is the order of
    // the bytes.
    Procedure procedure() {
        const std::size_t at = in_.offset();
        const std::uint8_t kind = in_.u8("a procedure kind");
        // A failed read yields 0, which is also the number of Constant, so the failure has to be
        // told apart by `ok()`. The constant returned is a placeholder that program() discards.
        if (!in_.ok()) return ReturnConstant{0};
        switch (static_cast<ProcedureKind>(kind)) {
            case ProcedureKind::Constant: return ReturnConstant{in_.f64("a number")};
            case ProcedureKind::Undefined: {
                std::optional<std::string> title;
                // The flag keeps a procedure without a title apart from one whose title is empty.
                // The text is copied, since string() returns a view into the data.
                if (in_.flag()) title = std::string(in_.string("a title"));
                return ReturnUndefined{std::move(title)};
            }
            case ProcedureKind::Attribute: return GetAttribute(std::string(in_.string("a name")));
            case ProcedureKind::Variable: {
                const Symbol name = symbol();
                return GetVariable{name, in_.f64("a number")};
            }
            case ProcedureKind::Round: {
                const std::uint8_t digits = in_.u8("rounding digits");
                const RoundingMethod method = rounding_method();
                return Round{digits, method, index()};
            }
            case ProcedureKind::Ceil: return Ceil{index()};
            case ProcedureKind::Floor: return Floor{index()};
            case ProcedureKind::SetEnv: {
                Environment env = environment();
                return SetEnv{std::move(env), index()};
            }
            case ProcedureKind::SetFallback: {
                Environment env = environment();
                return SetFallback{std::move(env), index()};
            }
            case ProcedureKind::Branching: return MatchBranch{branches()};
            case ProcedureKind::BacktrackingBranching: return MatchBacktrackingBranch{branches()};
            case ProcedureKind::Formula: {
                Formula formula = parsed_formula();
                return FormulaProcedure{std::move(formula), indices()};
            }
            case ProcedureKind::Identity: return Identity{index()};
            case ProcedureKind::Matrix: {
                std::optional<std::vector<MatrixRowData>> table = rows();
                // rows() returns nothing only when an error is recorded, so the empty table here
                // is a placeholder and is not added to a program.
                return Matrix{table ? MatrixTable(std::move(*table)) : MatrixTable()};
            }
        }
        // Only a number outside ProcedureKind gets here, as every case returns. The offset is that
        // of the kind byte.
        in_.fail_at(at, "unknown procedure kind " + std::to_string(kind));
        return ReturnConstant{0};
    }

    ProcRef index() { return ProcRef(in_.uint("a procedure index")); }

    // A list: its count, checked against the bytes left before anything is
    // reserved for it, then its elements as `read` takes them. Stops at the
    // first error.
    template <class T, class Read>
    std::vector<T> list(const char* elements, std::size_t min_size, Read read) {
        std::vector<T> out;
        const std::uint64_t count = in_.count(elements, min_size);
        out.reserve(count);
        // When `read` fails, its placeholder is still appended before the loop stops, so after an
        // error the list may be short and end in a value that was not in the data. Callers must
        // check `ok()` or leave it to finish().
        for (std::uint64_t i = 0; i < count && in_.ok(); ++i) out.push_back(read());
        return out;
    }

    std::vector<ProcRef> indices() { return list<ProcRef>("procedure indices", kMinIndex, [&] { return index(); }); }

    Symbol symbol() {
        const std::string_view name = in_.string("a name");
        // Interning only after a successful read keeps the empty text of a failed one out of the
        // symbol table. The 0 is a placeholder.
        return in_.ok() ? intern(name) : 0;
    }

    RoundingMethod rounding_method() {
        const std::size_t at = in_.offset();
        const std::uint8_t method = in_.u8("a rounding method");
        // Relies on HALF_UP being the highest method and on the numbers having no gaps, which
        // save.cpp asserts as 0, 1 and 2. A byte of 3 is refused before it can be cast to a method
        // that does not exist.
        if (method > static_cast<std::uint8_t>(RoundingMethod::HALF_UP)) {
            in_.fail_at(at, "unknown rounding method " + std::to_string(method));
        }
        return in_.ok() ? static_cast<RoundingMethod>(method) : RoundingMethod::UP;
    }

    // Braced initialisation reads its elements left to right.
    std::vector<std::pair<Symbol, double>> entries() {
        return list<std::pair<Symbol, double>>("environment entries", kMinEntry, [&] {
            return std::pair<Symbol, double>{symbol(), in_.f64("a number")};
        });
    }

    Environment environment() { return Environment(entries()); }

    // Matrices repeat a few formula texts over many rows: each distinct text
    // is parsed once per load, and its other rows get copies of that tree.
    Formula parsed_formula() {
        const std::size_t at = in_.offset();
        const std::string_view code = in_.string("a formula");
        if (!in_.ok()) return {};
        // The lookup uses the view itself, so a repeated text costs no string copy and no parse:
        // 1000 rows sharing 3 texts are parsed 3 times.
        if (auto known = formulas_.find(code); known != formulas_.end()) return known->second;
        Formula::Parsed parsed = Formula::from_code(code);
        if (!parsed.ok) {
            in_.fail_at(at, "formula", " does not parse: " + parsed.error);
            return {};
        }
        // The map takes its copy before the next line moves the formula out. Texts that fail to
        // parse are not stored, because the recorded error ends the load anyway.
        formulas_.emplace(code, parsed.formula);
        return std::move(parsed.formula);
    }

    // One flag byte, then the value only if the flag is set. A range with no start but an end is
    // thus read as flag 0, flag 1, date.
    std::optional<BareDateTime> optional_date() {
        if (!in_.flag()) return std::nullopt;
        return in_.datetime();
    }
    std::optional<double> optional_number() {
        if (!in_.flag()) return std::nullopt;
        return in_.f64("a number");
    }
    std::optional<TypedValue> optional_value() {
        if (!in_.flag()) return std::nullopt;
        return in_.typed_value();
    }

    // The kinds here are numbered by PredicateKind, which differs from ConditionKind: 2 is a
    // quantity range here but a start date range in condition(). Range bounds are optional and
    // each carries its own flag, and the lower bound is read into a local first.
    Predicate predicate() {
        const std::size_t at = in_.offset();
        const std::uint8_t kind = in_.u8("a predicate kind");
        if (!in_.ok()) return OtherwisePredicate{};
        switch (static_cast<PredicateKind>(kind)) {
            case PredicateKind::DemandDateInRange: {
                std::optional<BareDateTime> start = optional_date();
                return ValidityPredicate{start, optional_date()};
            }
            case PredicateKind::StartDateInRange: {
                std::optional<BareDateTime> start = optional_date();
                return StartDatePredicate{start, optional_date()};
            }
            case PredicateKind::QuantityInRange: {
                std::optional<double> minimum = optional_number();
                return QuantityPredicate{minimum, optional_number()};
            }
            case PredicateKind::AttributeInRange: {
                const Symbol attr = symbol();
                std::optional<TypedValue> lower = optional_value();
                return AttributeInRangePredicate{attr, std::move(lower), optional_value()};
            }
            case PredicateKind::AttributeEquals: {
                const Symbol attr = symbol();
                return MatchesAttributesPredicate{attr, in_.typed_value()};
            }
            case PredicateKind::Otherwise: return OtherwisePredicate{};
        }
        in_.fail_at(at, "unknown predicate kind " + std::to_string(kind));
        return OtherwisePredicate{};
    }

    std::vector<Branch> branches() {
        return list<Branch>("branches", kMinBranch, [&] { return Branch{predicate(), index()}; });
    }

    // Unlike those of predicate(), range bounds here are both required, so they follow one another
    // without flags.
    MatrixCondition condition() {
        const std::size_t at = in_.offset();
        const std::uint8_t kind = in_.u8("a condition kind");
        if (!in_.ok()) return QuantityIs{0};
        switch (static_cast<ConditionKind>(kind)) {
            case ConditionKind::DemandDateInRange: {
                const BareDateTime start = in_.datetime();
                return DemandDateInRange{start, in_.datetime()};
            }
            case ConditionKind::DemandDateIs: return DemandDateIs{in_.datetime()};
            case ConditionKind::StartDateInRange: {
                const BareDateTime start = in_.datetime();
                return StartDateInRange{start, in_.datetime()};
            }
            case ConditionKind::StartDateIs: return StartDateIs{in_.datetime()};
            case ConditionKind::QuantityInRange: {
                const double minimum = in_.f64("a number");
                return QuantityInRange{minimum, in_.f64("a number")};
            }
            case ConditionKind::QuantityIs: return QuantityIs{in_.f64("a number")};
            case ConditionKind::AttributeInRange: {
                const Symbol attr = symbol();
                TypedValue lower = in_.typed_value();
                return AttributeInRange{attr, std::move(lower), in_.typed_value()};
            }
            case ConditionKind::AttributeEquals: {
                const Symbol attr = symbol();
                return AttributeIs{attr, in_.typed_value()};
            }
        }
        in_.fail_at(at, "unknown condition kind " + std::to_string(kind));
        return QuantityIs{0};
    }

    std::vector<MatrixCondition> conditions() {
        return list<MatrixCondition>("conditions", kMinCondition, [&] { return condition(); });
    }

    // A matrix row's formula has no sub-procedures to refer to.
    RowResult row_result() {
        const std::size_t at = in_.offset();
        const std::uint8_t kind = in_.u8("a matrix result kind");
        if (!in_.ok()) return 0.0;
        switch (static_cast<RowResultKind>(kind)) {
            case RowResultKind::Price: return in_.f64("a number");
            case RowResultKind::Formula: {
                const std::size_t formula_at = in_.offset();
                Formula formula = parsed_formula();
                // The formula is checked after parsing, even when it came from `formulas_`,
                // because the same text may be valid in a formula procedure that has
                // sub-procedures. If parsing failed, that earlier error is the one kept.
                if (const std::uint64_t n = formula.max_substep_index(); n > 0) {
                    in_.fail_at(formula_at, "matrix row formula", " refers to sub-procedure " + std::to_string(n));
                }
                return formula;
            }
        }
        in_.fail_at(at, "unknown matrix result kind " + std::to_string(kind));
        return 0.0;
    }

    MatrixRowData row() {
        // Parts and result are read in separate statements because the order in which function
        // arguments are evaluated is not fixed. Nested in the from_parts() call, the result could
        // be read before the conditions.
        const MatrixRowParts parts = row_parts();
        RowResult result = row_result();
        return MatrixRowData::from_parts(parts, std::move(result));
    }

    // Shared by the Matrix procedure and the saved matrix object. Nothing is returned after an
    // error, so no table is built from a partly read list.
    std::optional<std::vector<MatrixRowData>> rows() {
        std::vector<MatrixRowData> out = list<MatrixRowData>("matrix rows", kMinRow, [&] { return row(); });
        if (!in_.ok()) return std::nullopt;
        return out;
    }

    // In the order written: conditions, variables, defaults.
    MatrixRowParts row_parts() {
        MatrixRowParts row;
        row.conditions = conditions();
        row.variables = entries();
        row.defaults = entries();
        return row;
    }

    std::optional<UnitaryDemand> demand() {
        // The fields go into locals first, as the constructor call below would not fix the order
        // of reads inside its parentheses. The constructor runs only if all of them were read.
        const BareDateTime date = in_.datetime();
        const double quantity = in_.f64("a number");
        const BareDateTime start_date = in_.datetime();
        const std::vector<UnitaryDemand::Attribute> attributes = list<UnitaryDemand::Attribute>(
            "attributes", kMinAttribute, [&] { return UnitaryDemand::Attribute{symbol(), in_.typed_value()}; });
        if (!in_.ok()) return std::nullopt;
        return UnitaryDemand(date, quantity, start_date, attributes);
    }

    std::optional<ExternalObject> external_object() {
        ExternalObject object;
        object.name = in_.string("a name");
        object.id = in_.uint("an id");
        return object;
    }

    ByteReader in_;
    // Offset of the object kind byte, set by header() and used in the messages of expect().
    std::size_t kind_at_ = 0;
    std::unordered_map<std::string_view, Formula> formulas_;  // keys view the data
};

}  // namespace

Loaded<Object> load(std::string_view data) {
    Loader loader(data);
    const std::uint8_t kind = loader.header();
    // When the header fails the body is not touched, and the header's error is returned.
    std::optional<Object> object = kind != 0 ? loader.object(kind) : std::nullopt;
    if (!object) return {std::nullopt, loader.error()};
    return {std::move(object), {}};
}

Loaded<Program> load_program(std::string_view data) {
    Loader loader(data);
    const std::uint8_t kind = loader.header();
    loader.expect(ObjectKind::Program, kind);
    // On another kind of object the body is left unread and expect()'s message is returned. The
    // Program taken out below is certain to be there, because object() builds nothing else for
    // this kind.
    std::optional<Object> object = kind == static_cast<std::uint8_t>(ObjectKind::Program) ? loader.object(kind)
                                                                                        : std::nullopt;
    if (!object) return {std::nullopt, loader.error()};
    return {std::move(std::get<Program>(*object)), {}};
}

}  // namespace varnel::saved
