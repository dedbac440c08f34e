#include "velmor/usd/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace velmor::usd {
namespace {

// Lays out shortest round-trip digits the way the .usda writer does.
void append_shortest(std::string& out, const char* sci, std::size_t len) {
  // `sci` is "[-]d[.ddd]e[+-]xx" as std::to_chars writes it in scientific form.
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  std::string digits;
  std::size_t e = pos;
  for (; e < len && sci[e] != 'e'; ++e) {
    if (sci[e] != '.') digits.push_back(sci[e]);
  }
  int exponent = 0;
  std::from_chars(sci + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci + len, exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") {
    out.push_back('0');
    return;
  }
  int count = static_cast<int>(digits.size());
  if (exponent >= -6 && exponent < 15) {
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits);
    } else if (point >= count) {
      out.append(digits);
      out.append(static_cast<std::size_t>(point - count), '0');
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, exponent);
  out.append(buf, r.ptr);
}

bool append_special(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("nan");
    return true;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return true;
  }
  return false;
}

}  // namespace

void AppendDouble(std::string& out, double value) {
  if (append_special(out, value)) return;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  append_shortest(out, buf, static_cast<std::size_t>(r.ptr - buf));
}

void AppendFloat(std::string& out, float value) {
  if (append_special(out, value)) return;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  append_shortest(out, buf, static_cast<std::size_t>(r.ptr - buf));
}

void AppendHalf(std::string& out, double half_value) {
  if (append_special(out, half_value)) return;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%g", half_value);
  out.append(buf, static_cast<std::size_t>(n));
}

void AppendNumberLiteral(std::string& out, std::string_view literal) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  if (literal.find_first_not_of("-0123456789") == std::string_view::npos) {
    char buf[24];
    std::to_chars_result written{};
    if (literal.starts_with('-')) {
      std::int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      // A negative zero keeps its sign as a double.
      if (r.ec == std::errc() && r.ptr == last && v != 0) written = std::to_chars(buf, buf + sizeof buf, v);
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) written = std::to_chars(buf, buf + sizeof buf, v);
    }
    if (written.ptr) {
      out.append(buf, written.ptr);
      return;
    }
  }
  AppendDouble(out, ReadDouble(literal));
}

double ReadDouble(std::string_view literal) {
  double v = 0;  // from_chars reads "-inf" too
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (r.ec == std::errc::result_out_of_range) return std::strtod(std::string(literal).c_str(), nullptr);
  return v;
}

double RoundToHalf(double value) {
  float f = static_cast<float>(value);
  if (std::isnan(f) || std::isinf(f)) return f;
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  std::uint32_t sign = bits & 0x80000000u;
  float magnitude = std::fabs(f);
  // Above the largest half (65504) plus half a unit in its last place, the result overflows.
  if (magnitude >= 65520.0f) return sign ? -std::numeric_limits<double>::infinity()
                                         : std::numeric_limits<double>::infinity();
  // Round the magnitude to a multiple of the half's spacing at its binade (ties to even):
  // normal halves have 10 fraction bits; below 2^-14 the spacing is fixed at 2^-24.
  int exp = 0;
  std::frexp(magnitude, &exp);  // magnitude = m * 2^exp with m in [0.5, 1)
  int unit_exp = exp - 11;
  if (unit_exp < -24) unit_exp = -24;
  double unit = std::ldexp(1.0, unit_exp);
  double rounded = std::nearbyint(static_cast<double>(magnitude) / unit) * unit;
  return sign ? -rounded : rounded;
}

}  // namespace velmor::usd
