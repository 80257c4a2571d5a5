// The saved form of programs, demands, external objects and matrix builders:
// a magic, a format version, the kind of object and its content, laid out as
// docs/format.md describes field by field. Names are written as text, never
// as this process's symbols, so saved data loads in any process.
//
// Loading trusts nothing: every count is checked against the bytes left
// before anything is allocated for it, every procedure is added through
// Program::add in saved order (so references to indices not added yet and
// duplicated indices are refused as the add_ methods refuse them), formulas
// are parsed, and text must be valid UTF-8. Bad data gives an error message,
// never an exception (only std::bad_alloc may escape).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/demand/demand.h"
#include "core/model/matrix.h"
#include "core/program.h"
#include "core/values/values.h"

namespace varnel::saved {

// The version this module writes, and the newest it reads.
inline constexpr std::uint16_t kFormatVersion = 1;

struct NullDemandValue {};

// ORDER: the object kinds of docs/format.md, 1 to 6.
// A matrix row builder is saved as its parts, each list in the order of the calls.
using Object = std::variant<Program, UnitaryDemand, NullDemandValue, ExternalObject, std::vector<MatrixRowData>,
                            MatrixRowParts>;

[[nodiscard]] std::string save(const Program& program);
[[nodiscard]] std::string save(const UnitaryDemand& demand);
[[nodiscard]] std::string save(NullDemandValue);
[[nodiscard]] std::string save(const ExternalObject& object);
[[nodiscard]] std::string save(std::span<const MatrixRowData> matrix);
[[nodiscard]] std::string save(const MatrixRowParts& row);
[[nodiscard]] std::string save(const Object& object);

template <class T>
struct [[nodiscard]] Loaded {
    std::optional<T> value;
    std::string error;  // when !value: what is wrong and at which byte
};

// Any saved object.
[[nodiscard]] Loaded<Object> load(std::string_view data);
// A saved program; other objects are refused.
[[nodiscard]] Loaded<Program> load_program(std::string_view data);

}  // namespace varnel::saved
