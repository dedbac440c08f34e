#include "velmor/core/provenance.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <regex>

#include "velmor/support/errors.hpp"
#include "velmor/support/pyjson.hpp"

namespace velmor::provenance {
namespace {

// The date or date-time that a YAML timestamp's source text denotes, written as the
// dynamic-language tools display it.
std::string timestamp_display(const std::string& text) {
  static const std::regex pattern(
      R"(^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2}))"
      R"((?:(?:[Tt]|[ \t]+)([0-9]{1,2}):([0-9]{2}):([0-9]{2})(?:\.([0-9]*))?)"
      R"((?:[ \t]*(Z|([-+])([0-9]{1,2})(?::([0-9]{2}))?))?)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return text;
  auto num = [&](int group) { return std::stoi(m[group].str()); };
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", num(1), num(2), num(3));
  std::string out = buf;
  if (!m[4].matched) return out;
  std::snprintf(buf, sizeof buf, " %02d:%02d:%02d", num(4), num(5), num(6));
  out += buf;
  std::string fraction = m[7].str().substr(0, 6);
  if (!fraction.empty() && fraction.find_first_not_of('0') != std::string::npos)
    out += "." + fraction + std::string(6 - fraction.size(), '0');
  if (m[8].matched) {
    int minutes = m[9].matched ? num(10) * 60 + (m[11].matched ? num(11) : 0) : 0;
    bool negative = m[9].matched && m[9].str() == "-" && minutes != 0;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", negative ? '-' : '+', minutes / 60, minutes % 60);
    out += buf;
  }
  return out;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return "0";
  char buf[400];  // the largest double has 309 integer digits
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  s = s.substr(0, s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

std::string timestamp_text(const Value& ts) { return timestamp_display(ts.timestamp_text()); }

std::string key_text(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::String: return key.as_string();
    case Value::Kind::Int: return key.int_text();
    case Value::Kind::Float: return pyjson::float_repr(key.as_float());
    case Value::Kind::Bool: return key.as_bool() ? "True" : "False";
    case Value::Kind::Null: return "None";
    case Value::Kind::Timestamp: return timestamp_text(key);
    default: throw TypeError("a list or mapping cannot be a key");
  }
}

}  // namespace

std::string canonical_json(const Value& value) {
  return pyjson::dumps_as(value, pyjson::Dialect{.sort_keys = true, .float_text = float_text,
                                              .key_text = key_text,
                                              .timestamp_text = timestamp_text});
}

}  // namespace velmor::provenance
