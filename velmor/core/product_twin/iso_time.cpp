/*
 * Reads an ISO 8601 date-time in steps that hand a position along. read_date takes the date at the
 * front and reports where it stopped, parse_iso_datetime skips one separator character, and
 * read_time checks and drops any zone before read_clock reads the clock time to the end. Each step
 * answers std::nullopt at the first character out of place, and the whole text must be used.
 */
#include "velmor/core/product_twin/iso_time.hpp"

#include <array>

namespace velmor::product_twin {

namespace {

using namespace std::chrono;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `n` ASCII digits at `pos` as a number, or -1.
int number_at(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::optional<year_month_day> week_date(int y, int week, int day) {
  const sys_days jan1 = sys_days(year{y} / January / 1);
  const unsigned jan1_weekday = weekday(jan1).iso_encoding();  // Monday 1 ... Sunday 7
  // An ISO year has 53 weeks when it starts on a Thursday, or on a Wednesday in a leap year; 2026
  // starts on a Thursday, so W53 is accepted for it.
  const bool long_year = jan1_weekday == 4 || (jan1_weekday == 3 && year{y}.is_leap());
  if (week < 1 || week > (long_year ? 53 : 52) || day < 1 || day > 7) return std::nullopt;
  const sys_days jan4 = jan1 + days(3);
  // Week 1 starts on the Monday on or before 4 January. For 2026, 4 January is a Sunday, so week 1
  // starts on 2025-12-29, and W10-4 falls 9*7+3 = 66 days later, on 2026-03-05.
  const sys_days monday1 = jan4 - days(weekday(jan4).iso_encoding() - 1);
  return year_month_day(monday1 + days((week - 1) * 7 + (day - 1)));
}

// The date at the start of `s`; `pos` ends after it.
std::optional<year_month_day> read_date(std::string_view s, std::size_t& pos) {
  const int y = number_at(s, 0, 4);
  if (y < 1 || s.size() < 7) return std::nullopt;
  const bool dashed = s[4] == '-';
  std::size_t p = dashed ? 5 : 4;
  if (s[p] == 'W') {
    const int ww = number_at(s, p + 1, 2);
    if (ww < 0) return std::nullopt;
    p += 3;
    int wd = 1;
    // The weekday follows a dash only in the dashed form and comes directly in the compact one;
    // without it, day 1 (the Monday) is taken.
    if (p < s.size() && (dashed ? s[p] == '-' : is_digit(s[p]))) {
      p += dashed ? 1 : 0;
      wd = number_at(s, p, 1);
      if (wd < 0) return std::nullopt;
      ++p;
    }
    pos = p;
    return week_date(y, ww, wd);
  }
  const int mm = number_at(s, p, 2);
  p += 2;
  // The text must go on after the month, with a dash exactly when the year had one, so "2026-03"
  // alone and mixed forms such as "2026-0305" fail.
  if (mm < 0 || p >= s.size() || (s[p] == '-') != dashed) return std::nullopt;
  p += dashed ? 1 : 0;
  const int dd = number_at(s, p, 2);
  if (dd < 0) return std::nullopt;
  pos = p + 2;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mm)}, day{static_cast<unsigned>(dd)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// HH[:MM[:SS]] or HH[MM[SS]], then a fraction after the seconds; the whole of `s`.
std::optional<microseconds> read_clock(std::string_view s) {
  std::array<int, 3> parts = {0, 0, 0};
  std::size_t count = 0, pos = 0;
  bool colons = false;
  for (;;) {
    const int v = number_at(s, pos, 2);
    if (v < 0) return std::nullopt;
    parts[count++] = v;
    pos += 2;
    if (pos == s.size() || count == parts.size()) break;
    // What follows the hours fixes the style: "14:07" demands a colon before the seconds too, and
    // "1407" allows none.
    if (count == 1) colons = s[pos] == ':';
    if (colons) {
      if (s[pos] != ':') return std::nullopt;
      ++pos;
    }
  }
  long long micros = 0;
  if (pos < s.size()) {
    if (count != parts.size() || (s[pos] != '.' && s[pos] != ',') || pos + 1 == s.size()) return std::nullopt;
    long long scale = 100000;
    for (++pos; pos < s.size(); ++pos) {
      if (!is_digit(s[pos])) return std::nullopt;
      // Each digit weighs one place less, so ".25" gives 250000 microseconds; from the seventh
      // digit on the scale is 0, so extra digits are cut rather than rounded.
      micros += (s[pos] - '0') * scale;
      scale /= 10;
    }
  }
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return hours(parts[0]) + minutes(parts[1]) + seconds(parts[2]) + microseconds(micros);
}

// A time with an optional zone, the whole of `s`; the zone is checked and dropped.
std::optional<microseconds> read_time(std::string_view s) {
  // The zone starts at the first Z, + or -; "Z" must stand alone, and an offset must read as a
  // clock time, such as "+01:00" or "-0530".
  const std::size_t zone = s.find_first_of("Z+-");
  if (zone != std::string_view::npos) {
    std::string_view offset = s.substr(zone);
    if (offset != "Z" && (offset.size() < 2 || offset[0] == 'Z' || !read_clock(offset.substr(1))))
      return std::nullopt;
    s = s.substr(0, zone);
  }
  return read_clock(s);
}

// Bytes of the UTF-8 character that starts at `pos`.
std::size_t char_length(std::string_view s, std::size_t pos) {
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return pos + n <= s.size() ? n : 1;
}

}  // namespace

std::optional<local_time<microseconds>> parse_iso_datetime(std::string_view text) {
  std::size_t pos = 0;
  std::optional<year_month_day> date = read_date(text, pos);
  if (!date) return std::nullopt;
  local_time<microseconds> at{local_days(*date).time_since_epoch()};
  if (pos == text.size()) return at;
  // Any single character is skipped here, so "2026-03-05 14:07" reads like the T form, and a
  // multi-byte character is skipped whole.
  pos += char_length(text, pos);  // the separator, normally "T" or a space
  std::optional<microseconds> clock = read_time(text.substr(pos));
  if (!clock) return std::nullopt;
  return at + *clock;
}

}  // namespace velmor::product_twin
