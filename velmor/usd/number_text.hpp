#pragma once
// Numbers as the .usda format writes them, and the half type's rounding.
//
//   AppendDouble(out, 0.31) -> 0.31;  1e-7 -> 1e-7;  1e15 -> 1e15
//   AppendFloat(out, 0.1f) -> 0.1      (shortest text that reads back as the same float)
//   AppendHalf(out, RoundToHalf(3.1416)) -> 3.14258   (halves print with six significant digits)
//   AppendNumberLiteral(out, "10.0") -> 10;  "007" -> 7;  "1e400" -> inf
//
// The shortest round-trip digits are written in positional form while the decimal exponent
// lies in [-6, 15), else as d.ddde<exp> with no "+" and no padding; the infinities and
// not-a-number are "inf", "-inf" and "nan"; negative zero keeps its sign ("-0").
#include <string>
#include <string_view>

namespace velmor::usd {

void AppendDouble(std::string& out, double value);
void AppendFloat(std::string& out, float value);
void AppendHalf(std::string& out, double half_value);

// A number literal of a layer as the value it reads as, where no type says which: an integer
// literal (no point, no exponent) within -2^63 .. 2^64-1 is that integer, anything else a
// double, written as AppendDouble writes it; "-0" is the double negative zero, its sign kept.
void AppendNumberLiteral(std::string& out, std::string_view literal);

// A number literal as a double; beyond the double's range an infinity, or zero when too small.
double ReadDouble(std::string_view literal);

// The nearest half-precision value (ties to even), as a double; overflow gives an infinity.
double RoundToHalf(double value);

}  // namespace velmor::usd
