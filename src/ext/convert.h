// Conversions of plain Python scalars to engine values: procedure indices,
// small unsigned integers, floats and strings. Each raises the interpreter's
// exception (or the binding's TypeError for a wrong type) and throws
// PyErrorSet; callers add the argument prefix with convert_arg.
#pragma once

#include "core/values/symbols.h"

#include "ext/ref.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::ext {

// Through the index protocol: a float is refused, True is 1; a negative value
// or one of 2**64 and more raises OverflowError.
[[nodiscard]] std::uint64_t to_u64(PyObject* o);
// 0 to 255 through the index protocol; OverflowError outside.
[[nodiscard]] std::uint8_t to_u8(PyObject* o);
// Through the float protocol (then the index protocol): float, int, bool, ...
[[nodiscard]] double to_f64(PyObject* o);
// A str (or subclass) as UTF-8; a lone surrogate raises UnicodeEncodeError.
[[nodiscard]] std::string to_string(PyObject* o);
// The same, borrowed from the object's cached UTF-8: valid while `o` lives.
[[nodiscard]] std::string_view to_string_view(PyObject* o);
// The interned symbol of a name given as a str. Plain str objects are looked
// up in a cache first, so building many demands does not re-hash their names
// in the engine's symbol table.
[[nodiscard]] Symbol to_symbol(PyObject* o);
// Attribute `name` of `o`, or null with the exception set. The name goes in
// as the interned str: the interpreter's attribute cache keeps a reference to
// the name object it was given, so a fresh str per look-up would linger there
// until evicted, as memory that comes and goes.
[[nodiscard]] Ref get_attribute(PyObject* o, const char* name);
// Exactly True or False.
[[nodiscard]] bool to_bool(PyObject* o);

// TypeError "'TYPE' object cannot be converted to 'EXPECTED'".
[[noreturn]] void raise_wrong_type(PyObject* o, const char* expected);

}  // namespace varnel::ext
