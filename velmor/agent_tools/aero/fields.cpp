/*
 * Checks a model's tool-call arguments and converts record values before the tools use them. Each
 * helper either returns a plain C++ value or throws a TypeError or ValueError whose text names the
 * argument or field, so a bad value stops the tool before any product call.
 */
#include "velmor/agent_tools/aero/fields.hpp"

#include <algorithm>
#include <cmath>

#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::aero {

void check_argument_names(const Mapping& arguments, std::string_view tool, std::initializer_list<std::string_view> names) {
  for (const auto& [key, value] : arguments) {
    // A key that is not text can never be named, so it is refused as unexpected too; with an empty
    // `names` list every argument is refused.
    const bool named = key.is_string() && std::find(names.begin(), names.end(), key.as_string()) != names.end();
    if (!named) throw TypeError(std::string(tool) + "() got an unexpected argument " + pytext::repr(key));
  }
}

std::string text_argument(const Mapping& arguments, std::string_view name) {
  const Value* v = arguments.find(Value(name));
  if (!v) return "";
  if (!v->is_string()) throw TypeError("Argument '" + std::string(name) + "' must be text, not " + pytext::repr(*v));
  return v->as_string();
}

int64_t integer_argument(const Mapping& arguments, std::string_view name) {
  const Value* v = arguments.find(Value(name));
  if (!v) return 0;
  // A big integer is not a float, so it falls past the float test to the TypeError.
  if (v->is_int() && !v->is_big_int()) return v->as_int();
  if (v->is_float()) {
    // 2^63 is exact as a double; the truncation of anything in (-2^63 - 1, 2^63) fits.
    const double t = std::trunc(v->as_float());
    if (std::isfinite(t) && t >= -0x1p63 && t < 0x1p63) return static_cast<int64_t>(t);
  }
  throw TypeError("Argument '" + std::string(name) + "' must be an integer of 64 bits, not " + pytext::repr(*v));
}

double decimal_field(const Value& v, std::string_view field) {
  if (v.is_number() || v.is_bool()) return v.as_float();
  throw ValueError("'" + std::string(field) + "' is not a number: " + pytext::repr(v));
}

}  // namespace velmor::aero
