/*
 * Returns paths fixed at build time by macros. tool_path joins the tools folder and a name with a
 * slash.
 */
#include "support/testkit.hpp"

namespace velmor::testkit {

std::string tests_dir() { return VELMOR_TESTS_DIR; }
std::string conformance_dir() { return VELMOR_CONFORMANCE_DIR; }
std::string tool_path(const std::string& name) { return std::string(VELMOR_TOOLS_BIN_DIR) + "/" + name; }
std::string fake_program() { return VELMOR_FAKE_PROGRAM; }

}  // namespace velmor::testkit
