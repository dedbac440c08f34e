/*
 * Decides which YAML core tag a plain scalar resolves to by trying pattern checks in a fixed
 * order. It also maps tags to and from their full and short names, and parses and checks
 * timestamps. resolve_plain runs the bool, float, int, merge, null, timestamp and equals checks in
 * turn and falls back to Str, so an earlier match wins. parse_timestamp only splits a text into
 * fields. is_real then checks the calendar, and timestamp_display chains the two and formats the
 * result, throwing when either step fails.
 */
#include "velmor/support/yaml/resolver.hpp"

#include "velmor/support/yaml.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velmor::yaml::detail {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool digit_or_sep(char c) { return digit(c) || c == '_'; }

template <typename Pred>
bool all(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

// (?::[0-5]?[0-9])+ up to the end of `s`.
bool sexagesimal_tail(std::string_view s) {
  // Each group is a colon plus one or two digits, and a two-digit group must start with 0 to 5:
  // ':30:07' passes, while ':60' and a bare ':' fail.
  if (s.empty()) return false;
  while (!s.empty()) {
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && digit(s[n])) ++n;
    if (n == 0 || n > 2 || (n == 2 && s[0] > '5')) return false;
    s.remove_prefix(n);
  }
  return true;
}

// (?:[eE][-+][0-9]+)? up to the end of `s`.
bool exponent_tail(std::string_view s) {
  // A present exponent needs the letter, a sign and at least one digit, so 'e+3' passes while 'e3'
  // and 'e+' fail.
  return s.empty() || (s.size() >= 3 && (s[0] == 'e' || s[0] == 'E') && (s[1] == '+' || s[1] == '-') &&
                       all(s.substr(2), digit));
}

bool any_of_words(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

bool is_bool(std::string_view s) {
  return any_of_words(s, {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False",
                          "FALSE", "on", "On", "ON", "off", "Off", "OFF"});
}

bool is_null(std::string_view s) { return any_of_words(s, {"", "~", "null", "Null", "NULL"}); }

bool is_int(std::string_view s) {
  std::string_view r = without_sign(s);
  // Prefixed forms are checked on the unsigned rest, so '-0x1F' and '+0b1_0' are ints, while a
  // bare '0b' or '0x' is not.
  if (r.starts_with("0b")) return r.size() > 2 && all(r.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  if (r.starts_with("0x"))
    return r.size() > 2 && all(r.substr(2), [](char c) {
             return digit_or_sep(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
  if (r == "0") return true;
  // A leading zero followed by more characters is only ever an octal form: '017' is an int, while
  // '08' fails here and never reaches the decimal check.
  if (r.size() >= 2 && r[0] == '0') return all(r.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  if (r.empty() || r[0] < '1' || r[0] > '9') return false;
  size_t j = 1;
  while (j < r.size() && digit_or_sep(r[j])) ++j;
  // Decimal digits may be followed by base-60 groups, so '1:30' is an int; any other trailing
  // character makes the text not an int.
  return j == r.size() || sexagesimal_tail(r.substr(j));
}

bool is_float(std::string_view s) {
  // NaN words are matched on the whole text, so '-.nan' is not a float, while the infinity words
  // below may carry a sign.
  if (any_of_words(s, {".nan", ".NaN", ".NAN"})) return true;
  std::string_view r = without_sign(s);
  if (any_of_words(r, {".inf", ".Inf", ".INF"})) return true;
  // The leading-dot form is taken only when no sign was stripped: '.5' and '.5e-1' are floats,
  // while '-.5' falls through and fails the digit check below.
  if (r.size() == s.size() && r.size() >= 2 && r[0] == '.' && digit(r[1])) {
    size_t j = 2;
    while (j < r.size() && digit_or_sep(r[j])) ++j;
    return exponent_tail(r.substr(j));
  }
  if (r.empty() || !digit(r[0])) return false;
  size_t j = 1;
  while (j < r.size() && digit_or_sep(r[j])) ++j;
  // Digits, a dot, then optional digits and exponent: '1.' and '1_0.5e+3' both match, while '1e5'
  // has no dot and is not a float.
  if (j < r.size() && r[j] == '.') {
    size_t k = j + 1;
    while (k < r.size() && digit_or_sep(r[k])) ++k;
    return exponent_tail(r.substr(k));
  }
  // The groups up to the first dot must form a valid base-60 tail and everything after the dot
  // must be digits, so '190:20:30.15' matches while '1:30' (no dot) is left to is_int.
  if (j < r.size() && r[j] == ':') {
    size_t dot = r.find('.', j);
    return dot != std::string_view::npos && sexagesimal_tail(r.substr(j, dot - j)) &&
           all(r.substr(dot + 1), digit_or_sep);
  }
  return false;
}

// Reads 1..max_digits digits (at least min_digits) as a number.
bool read_number(std::string_view s, size_t& i, size_t min_digits, size_t max_digits, int& out) {
  size_t start = i;
  out = 0;
  while (i < s.size() && i - start < max_digits && digit(s[i])) out = out * 10 + (s[i++] - '0');
  return i - start >= min_digits;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Tag resolve_plain(std::string_view s) {
  if (is_bool(s)) return Tag::Bool;
  if (is_float(s)) return Tag::Float;
  if (is_int(s)) return Tag::Int;
  if (s == "<<") return Tag::Merge;
  if (is_null(s)) return Tag::Null;
  // A date alone types as a timestamp only with two-digit month and day: '2001-12-14' does,
  // '2001-1-5' stays Str, and '2001-1-5 10:00:00' is a timestamp again.
  if (auto t = parse_timestamp(s); t && (t->has_time || !t->short_date)) return Tag::Timestamp;
  if (s == "=") return Tag::Equals;
  return Tag::Str;
}

namespace {
constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
constexpr std::array<std::pair<Tag, std::string_view>, 14> kNames{{{Tag::Null, "null"},
                                                                   {Tag::Bool, "bool"},
                                                                   {Tag::Int, "int"},
                                                                   {Tag::Float, "float"},
                                                                   {Tag::Str, "str"},
                                                                   {Tag::Timestamp, "timestamp"},
                                                                   {Tag::Binary, "binary"},
                                                                   {Tag::Omap, "omap"},
                                                                   {Tag::Pairs, "pairs"},
                                                                   {Tag::Set, "set"},
                                                                   {Tag::Seq, "seq"},
                                                                   {Tag::Map, "map"},
                                                                   {Tag::Merge, "merge"},
                                                                   {Tag::Equals, "value"}}};
}  // namespace

std::optional<Tag> standard_tag(std::string_view tag) {
  // Only the YAML core prefix is recognised; the remainder is looked up by short name, where
  // Equals is stored as 'value'.
  if (!tag.starts_with(kPrefix)) return std::nullopt;
  tag.remove_prefix(kPrefix.size());
  for (const auto& [t, name] : kNames)
    if (name == tag) return t;
  return std::nullopt;
}

std::string short_tag(Tag tag) {
  for (const auto& [t, name] : kNames)
    if (t == tag) return "!!" + std::string(name);
  return "!!str";
}

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  Timestamp t;
  size_t i = 0;
  // month_start can be fixed at 5 because the year is always exactly four digits plus a dash.
  size_t month_start = 5, day_start = 0;
  if (!read_number(s, i, 4, 4, t.year) || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (!read_number(s, i, 1, 2, t.month) || i >= s.size() || s[i++] != '-') return std::nullopt;
  day_start = i;
  if (!read_number(s, i, 1, 2, t.day)) return std::nullopt;
  // A two-digit month spans three characters with its dash, and a two-digit day spans two: in
  // '2001-12-14' day_start is 8 and i ends at 10, so short_date is false; in '2001-1-14' day_start
  // is 7, so it is true.
  t.short_date = day_start - month_start != 3 || i - day_start != 2;
  // A date alone ends here with has_time false; otherwise a single T or t, or one or more blanks,
  // must separate the time.
  if (i == s.size()) return t;
  // (?:[Tt]|[ \t]+) hour : minute : second
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (blank(s[i])) {
    while (i < s.size() && blank(s[i])) ++i;
  } else {
    return std::nullopt;
  }
  t.has_time = true;
  // The hour may have one or two digits, while the minute and second need exactly two.
  if (!read_number(s, i, 1, 2, t.hour) || i >= s.size() || s[i++] != ':') return std::nullopt;
  if (!read_number(s, i, 2, 2, t.minute) || i >= s.size() || s[i++] != ':') return std::nullopt;
  if (!read_number(s, i, 2, 2, t.second)) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    // Only the first six fraction digits are kept and shorter fractions are scaled up: '.5' gives
    // 500000, and '.1234567' gives 123456.
    while (i < s.size() && digit(s[i])) {
      if (digits++ < 6) t.microsecond = t.microsecond * 10 + (s[i] - '0');
      ++i;
    }
    for (; digits < 6; ++digits) t.microsecond *= 10;
  }
  if (i == s.size()) return t;
  while (i < s.size() && blank(s[i])) ++i;
  // Blanks may come before a zone but may not end the text, so trailing blanks after the time make
  // the parse fail.
  if (i == s.size()) return std::nullopt;
  t.has_zone = true;
  // 'Z' must be the last character and leaves offset_minutes at 0.
  if (s[i] == 'Z') return i + 1 == s.size() ? std::optional(t) : std::nullopt;
  if (s[i] != '+' && s[i] != '-') return std::nullopt;
  const int sign = s[i++] == '-' ? -1 : 1;
  int hours = 0, minutes = 0;
  if (!read_number(s, i, 1, 2, hours)) return std::nullopt;
  // Zone minutes are optional, but after a colon they need exactly two digits; '+0530' fails
  // because the hour read stops at '05' and '3' is not the end.
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!read_number(s, i, 2, 2, minutes)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // '-05:30' gives -(5*60+30) = -330.
  t.offset_minutes = sign * (hours * 60 + minutes);
  return t;
}

bool is_real(const Timestamp& t) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1) return false;
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  // The bool adds one day to February in leap years: 2000 and 2024 allow day 29, while 1900 does
  // not.
  if (t.day > kDays[t.month - 1] + (t.month == 2 && leap)) return false;
  // The offset must lie strictly within one day either way; the fraction needs no check because
  // parsing keeps at most six digits.
  return t.hour < 24 && t.minute < 60 && t.second < 60 && t.offset_minutes > -24 * 60 &&
         t.offset_minutes < 24 * 60;
}

}  // namespace velmor::yaml::detail

namespace velmor::yaml {

std::string timestamp_display(const Value& v) {
  const std::string& text = v.timestamp_text();
  auto t = detail::parse_timestamp(text);
  // Throws for any text that does not parse or that names an impossible date, such as
  // '2001-02-30'.
  if (!t || !detail::is_real(*t)) throw ValueError("not a valid timestamp: '" + text + "'");
  char buf[64];
  // The output is normalised: '2001-1-5t1:02:03Z' prints as '2001-01-05 01:02:03+00:00'.
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t->year, t->month, t->day);
  if (t->has_time) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), " %02d:%02d:%02d", t->hour, t->minute, t->second);
    // A zero fraction is left out entirely rather than printed as six zeros.
    if (t->microsecond) n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%06d", t->microsecond);
    if (t->has_zone) {
      const int offset = std::abs(t->offset_minutes);
      std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%c%02d:%02d", t->offset_minutes < 0 ? '-' : '+',
                    offset / 60, offset % 60);
    }
  }
  return buf;
}

}  // namespace velmor::yaml
