#pragma once
// Where the tests find their data and the programs they start.
#include <string>

namespace velmor::testkit {

std::string tests_dir();        // the source folder tests/
std::string conformance_dir();  // OpenUSD's reference answers for the USD layer
std::string tool_path(const std::string& name);  // a program built from tests/tools/
std::string fake_program();     // the program that plays docker, lsof, git, ...
                                // (put it on PATH with support/fake_programs.hpp)

}  // namespace velmor::testkit
