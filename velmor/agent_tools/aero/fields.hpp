#pragma once
// What the tools read as it comes: the arguments of a model's tool call, and the values of a
// record that a report line shows with decimals. A value that does not fit is refused before it
// is used, so nothing a model sends reaches a conversion whose result is undefined.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "velmor/support/value.hpp"

namespace velmor::aero {

// TypeError "<tool>() got an unexpected argument 'x'" for the first argument not in `names`.
void check_argument_names(const Mapping& arguments, std::string_view tool, std::initializer_list<std::string_view> names);

// The text argument `name`; "" when absent. TypeError naming it for any other kind.
std::string text_argument(const Mapping& arguments, std::string_view name);

// The integer argument `name`: an integer of 64 bits, or a finite float truncated toward zero
// that fits in 64 bits; 0 when absent. TypeError naming it for any other value.
int64_t integer_argument(const Mapping& arguments, std::string_view name);

// A number (a truth value as 1 or 0) as a double, for a line that shows it with decimals;
// ValueError naming `field` for any other kind.
double decimal_field(const Value& v, std::string_view field);

}  // namespace velmor::aero
