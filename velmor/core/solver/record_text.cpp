/*
 * Implements two shared helpers: list_contains scans by value equality, and format_message fills
 * placeholders left to right.
 */
#include "velmor/core/solver/record_text.hpp"

namespace velmor::solver {

bool list_contains(const Value& list, const Value& item) {
  if (!list.is_list()) return false;
  for (const Value& v : list.as_list()) {
    if (v == item) return true;
  }
  return false;
}

std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Placeholders beyond the arguments stay as written, so ("%s and %s", {"a"}) gives "a and %s".
    // Arguments beyond the placeholders are dropped.
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'r') &&
        next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace velmor::solver
