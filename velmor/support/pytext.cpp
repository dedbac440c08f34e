/*
 * Formats and parses numbers and values the way the dynamic-language tools print and read them.
 * float_repr gives the shortest round-trip text of a double in the tools' layout. str and repr
 * recurse through Values, and repr quotes strings with quote. fixed, exponent and general wrap
 * std::to_chars and write non-finite values as nan, inf or -inf. The parsers first bring text to
 * ASCII and remove blanks and sign, then read digits into a clean string for strtod_l or
 * Value::integer.
 */
#include "velmor/support/pytext.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "velmor/support/text.hpp"

namespace velmor::pytext {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Accepts the ASCII blank and the control characters tab through carriage return (\t..\r).
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// "nan", "inf" or "-inf" for a non-finite value; nullopt otherwise.
std::optional<std::string> non_finite(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  return std::nullopt;
}

// Writes d with the given format and precision. The buffer leaves 340 bytes beyond the precision,
// enough for the widest fixed form of a finite double.
std::string to_chars_text(double d, std::chars_format format, int precision) {
  // Fixed notation of 1e308 needs 309 digits before the point.
  std::string buf(static_cast<size_t>(precision) + 340, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, format, precision);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

// Reads digits, with single underscores between them where `underscores` allows, into `clean`;
// false when no digit starts at `i`.
bool read_digits(std::string_view s, size_t& i, std::string& clean, bool underscores = true) {
  if (i >= s.size() || !is_digit(s[i])) return false;
  clean += s[i++];
  while (i < s.size()) {
    if (is_digit(s[i])) {
      clean += s[i++];
    } else if (underscores && s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return true;
}

// Numbers are read as the tools read them: decimal digits of any script count as their ASCII
// digit and white space beyond ASCII as a blank; any other character outside ASCII makes the
// text no number.
std::optional<std::string> ascii_form(std::string_view in) {
  // Text that text::decode_utf8 does not return unchanged is refused before any conversion.
  if (text::decode_utf8(in) != in) return std::nullopt;
  std::string out;
  for (char32_t c : text::to_utf32(in)) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else if (text::is_space(c))
      out += ' ';
    else if (text::is_decimal_digit(c))
      out += static_cast<char>('0' + text::decimal_digit_value(c));
    else
      return std::nullopt;
  }
  return out;
}

bool equals_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if ((s[i] >= 'A' && s[i] <= 'Z' ? s[i] + 32 : s[i]) != lower[i]) return false;
  return true;
}

}  // namespace

std::string float_repr(double d) {
  if (auto special = non_finite(d)) return *special;
  char buf[64];
  // Produces the shortest round-trip digits in scientific form. For example, 1234.5 gives
  // 1.2345e+03, which is split below into the digits 12345 and the exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));  // e.g. -1.2345e+02
  std::string out;
  if (s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // Exponents from -4 through 15 are written positionally, and all others in scientific form.
  if (exp >= -4 && exp < 16) {
    // 0.001 (1e-03) is written as "0." plus two zeros plus 1.
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
      out += digits;
      out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      // When the point falls inside the digits, 12345 with exponent 3 gives 1234.5.
      out += digits.substr(0, static_cast<size_t>(exp) + 1);
      out += '.';
      out += digits.substr(static_cast<size_t>(exp) + 1);
    }
    return out;
  }
  // Scientific form keeps at least two exponent digits: 1e16 gives 1e+16 and 1.5e-7 gives 1.5e-07.
  out += digits[0];
  if (digits.size() > 1) out.append(".").append(digits, 1);
  out += exp < 0 ? "e-" : "e+";
  if (std::abs(exp) < 10) out += '0';
  out += std::to_string(std::abs(exp));
  return out;
}

std::string str(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "None";
    case Value::Kind::Bool: return v.as_bool() ? "True" : "False";
    case Value::Kind::Int: return v.int_text();
    case Value::Kind::Float: return float_repr(v.as_float());
    case Value::Kind::String: return v.as_string();
    case Value::Kind::Timestamp: return v.timestamp_text();
    case Value::Kind::List:
    case Value::Kind::Mapping: return repr(v);
  }
  return {};
}

std::string repr(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String: return quote(v.as_string());
    case Value::Kind::List: {
      std::string out = "[";
      // out.size() > 1 means an item already follows the bracket, so ", " goes only between items.
      for (const auto& item : v.as_list()) out += (out.size() > 1 ? ", " : "") + repr(item);
      return out + "]";
    }
    case Value::Kind::Mapping: {
      std::string out = "{";
      // Entries come in the mapping's own iteration order, with keys written through repr so that
      // string keys are quoted.
      for (const auto& [key, value] : v.as_mapping())
        out += (out.size() > 1 ? ", " : "") + repr(key) + ": " + repr(value);
      return out + "}";
    }
    default: return str(v);
  }
}

std::string quote(std::string_view in) {
  // Uses single quotes unless the text holds a single quote and no double one: it's becomes
  // "it's". A text with both kinds keeps single quotes and escapes them.
  const bool single = in.find('\'') != std::string_view::npos;
  const bool dbl = in.find('"') != std::string_view::npos;
  const char q = single && !dbl ? '"' : '\'';
  std::string out(1, q);
  for (char32_t c : text::to_utf32(text::decode_utf8(in))) {
    if (c == static_cast<char32_t>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && text::is_printable(c)) {
      text::append_utf8(out, c);
    } else {
      text::append_escape(out, c);
    }
  }
  return out + q;
}

std::string fixed(double d, int decimals) {
  if (auto special = non_finite(d)) return *special;
  return to_chars_text(d, std::chars_format::fixed, decimals);
}

std::string exponent(double d, int decimals) {
  if (auto special = non_finite(d)) return *special;
  return to_chars_text(d, std::chars_format::scientific, decimals);
}

std::string general(double d, int precision, bool sign) {
  std::string body;
  if (auto special = non_finite(d))
    body = *special;
  else
    body = to_chars_text(d, std::chars_format::general, precision < 1 ? 1 : precision);
  // A result that is not already negative gets "+", so inf becomes +inf and nan becomes +nan.
  if (sign && body[0] != '-') body.insert(body.begin(), '+');
  return body;
}

double round_to(double d, int decimals) {
  if (!std::isfinite(d)) return d;
  // Rounds by way of the decimal text: the fixed form is read back, and when that read fails d is
  // returned unchanged.
  std::string text = fixed(d, decimals);
  double out = d;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

namespace {

// A number's text without its sign, which starts `clean` ("-" or nothing).
std::string_view without_sign(std::string_view s, std::string& clean) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') clean += '-';
    s.remove_prefix(1);
  }
  return s;
}

// A number's text in ASCII without the white space around it and without its sign, which
// starts `clean` ("-" or nothing).
std::optional<std::string> unsigned_text(std::string_view text, std::string& clean) {
  std::optional<std::string> ascii = ascii_form(text);
  if (!ascii) return std::nullopt;
  return std::string(without_sign(strip(*ascii), clean));
}

// The float of a number's text without its sign (`clean` holds "-" or nothing).
std::optional<double> unsigned_float(std::string_view s, std::string clean, bool underscores) {
  const bool negative = !clean.empty();
  // The sign is already removed, so "-Infinity" arrives as Infinity with clean holding "-".
  // Matching ignores ASCII case.
  if (equals_lower(s, "inf") || equals_lower(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // The sign is ignored here, so "-nan" also gives a quiet NaN.
  if (equals_lower(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0;
  bool whole = read_digits(s, i, clean, underscores);
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    clean += s[i++];
    fraction = read_digits(s, i, clean, underscores);
  }
  // A text with no digits on either side of the point, or no digits at all, is no number. ".5" and
  // "5." are both accepted.
  if (!whole && !fraction) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (!read_digits(s, i, clean, underscores)) return std::nullopt;
  }
  // Anything left after the exponent, as in "1.5x", rejects the whole text.
  if (i != s.size()) return std::nullopt;
  // strtod with the C locale rounds correctly and, unlike from_chars, gives inf or 0 for
  // magnitudes beyond the range of a double.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(clean.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> parse_float(std::string_view text) {
  std::string clean;
  std::optional<std::string> rest = unsigned_text(text, clean);
  if (!rest) return std::nullopt;
  // Accepts white space around the number, non-ASCII digits and spaces, and underscores between
  // digits, so " 1_000.5 " reads as 1000.5.
  return unsigned_float(*rest, std::move(clean), true);
}

std::optional<double> parse_plain_float(std::string_view text) {
  std::string clean;
  // Apart from the inf and nan names, the text must be exactly a sign, digits, a point and an
  // exponent, with no stripping, no ASCII conversion and no underscores.
  const std::string_view rest = without_sign(text, clean);
  return unsigned_float(rest, std::move(clean), false);
}

std::optional<Value> parse_int(std::string_view text) {
  std::string clean;
  std::optional<std::string> rest = unsigned_text(text, clean);
  size_t i = 0;
  // Only decimal digits with single underscores between them may follow the sign, so " -1_000 "
  // gives clean "-1000".
  if (!rest || !read_digits(*rest, i, clean) || i != rest->size()) return std::nullopt;
  return Value::integer(clean);
}

}  // namespace velmor::pytext
