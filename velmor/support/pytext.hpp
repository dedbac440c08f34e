#pragma once
// Number and value texts in the forms the files, messages and fingerprints of this system use
// (the forms of the dynamic-language tools that share these files), and number parsing that
// reads back exactly what those tools read. Nothing here depends on the locale.
//
//   pytext::float_repr(5.0)             -> "5.0"     (1e-05, 1e+16, 0.30000000000000004, inf)
//   pytext::str(Value(true))            -> "True"    (None, 42, text unchanged)
//   pytext::repr(List{"a", 1})          -> "['a', 1]"
//   pytext::quote("it's")               -> "\"it's\""
//   pytext::fixed(0.03125, 4)           -> "0.0312"  (correctly rounded, ties to even)
//   pytext::exponent(2450000, 6)        -> "2.450000e+06"
//   pytext::general(123.4567, 6, true)  -> "+123.457"
//   pytext::parse_float(" 1_000.5 ")    -> 1000.5    (std::nullopt when not a number)
//   pytext::parse_int("-12")            -> Value(-12), of any size
//
// Parsing reads decimal digits of any script as digits and white space beyond ASCII as blanks,
// as the tools do ("\u0661\u0662" is 12). A timestamp's text form is its source text. Bytes
// that are not UTF-8 show in quoted form as U+FFFD; text that is not UTF-8 is never a number.
#include <optional>
#include <string>
#include <string_view>

#include "velmor/support/value.hpp"

namespace velmor::pytext {

// Shortest text that reads back as the same double: positional with at least one digit after
// the point while the decimal exponent is from -4 to 15, else d[.ddd]e+XX; "inf", "-inf",
// "nan" (whatever the sign bit of a NaN), "-0.0".
std::string float_repr(double d);

// Plain text form: a text unchanged, an integer in decimal, a float as float_repr, True, False,
// None, a timestamp as written, a list or mapping as repr().
std::string str(const Value& v);

// Literal form: like str() but texts quoted (quote()) at every level: "['a', 1]", "{'a': 1.5}".
std::string repr(const Value& v);

// A text between single quotes, or double quotes when it holds a single quote and no double
// quote; backslash, the enclosing quote and characters that are not printable but the space
// (text::is_printable) escaped (\n, \t, \r, else text::append_escape: \xNN, \uNNNN,
// \UNNNNNNNN).
std::string quote(std::string_view text);

// Fixed point with exactly `decimals` digits after the point ("%.4f"); no point for 0. The
// exact binary value is rounded, ties to even. "nan", "inf", "-inf" for non-finite values; a
// negative value that rounds to zero keeps its "-".
std::string fixed(double d, int decimals);

// One digit, the point, `decimals` digits, "e", the exponent's sign and at least two digits
// ("%.6e"); "nan", "inf", "-inf" for non-finite values.
std::string exponent(double d, int decimals);

// "%g": `precision` significant digits, positional when the exponent after rounding is from -4
// to precision-1, trailing zeros dropped. With `sign`, "+" before values that are not negative
// (NaN included: "+nan").
std::string general(double d, int precision = 6, bool sign = false);

// The double nearest to `d` correctly rounded to `decimals` digits after the point, ties to
// even on the exact binary value (119.988 -> 120.0, 0.125 -> 0.12 at 2 digits).
double round_to(double d, int decimals);

// A float read from text: optional white space around, optional sign, digits with an optional
// point and fraction (".5" and "5." count) and an optional exponent, or inf, infinity or nan in
// any letter case. One "_" may stand between two digits. The nearest double; out-of-range
// magnitudes give inf or 0.
std::optional<double> parse_float(std::string_view text);
// A float in the plain grammar alone: parse_float's forms in ASCII digits, with no white space
// around and no "_" ("1_0" and "\u0661.5" are not numbers here).
std::optional<double> parse_plain_float(std::string_view text);

// A decimal integer of any size read from text: optional white space around, optional sign,
// digits with single "_" between digits. Leading zeros are allowed.
std::optional<Value> parse_int(std::string_view text);

}  // namespace velmor::pytext
