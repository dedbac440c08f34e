#pragma once
// Where the tests find their data and the programs they start, and a check of a text's shape.
#include <algorithm>
#include <string>
#include <string_view>

namespace velmor::testkit {

std::string tests_dir();        // the source folder tests/
std::string conformance_dir();  // OpenUSD's reference answers for the USD layer
std::string tool_path(const std::string& name);  // a program built from tests/tools/
std::string fake_program();     // the program that plays docker, lsof, git, ...
                                // (put it on PATH with support/fake_programs.hpp)

// Whether `text` has the shape `shape`: each '#' one decimal digit, any other character itself.
// has_shape("run_20260305T1407", "run_########T####") is true.
inline bool has_shape(std::string_view text, std::string_view shape) {
  return std::equal(text.begin(), text.end(), shape.begin(), shape.end(),
                    [](char t, char s) { return s == '#' ? t >= '0' && t <= '9' : t == s; });
}

}  // namespace velmor::testkit
