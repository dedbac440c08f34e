#pragma once
// Small helpers the solver module shares for reading records and wording its messages.
//
//   log::solver.warning(fmt("Invalid solver.yaml in %s: %s", image, e.what()));
//   std::string version = text_form(doc.get("version"));      // 2 -> "2", true -> "True"
//
// `fmt` fills each "%s" or "%r" of a log pattern, in order, with the given texts (a "%r"
// argument is passed already quoted, pytext::repr); the patterns read as the messages do.
#include <initializer_list>
#include <string>
#include <string_view>

#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/value.hpp"

namespace velmor::solver {

// A value's plain text form: text unchanged, numbers in their shortest form, True/False/None,
// lists and mappings in literal form.
inline std::string text_form(const Value& v) { return pytext::str(v); }

// True when `list` is a list holding a value equal to `item`.
bool list_contains(const Value& list, const Value& item);

std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args);

template <typename... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  return format_message(pattern, {std::string_view(args)...});
}

}  // namespace velmor::solver
