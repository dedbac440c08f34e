#pragma once
// Names that become one directory or file name below a directory the platform owns
// (a product, a solver's run directory). A name that could leave that directory is refused.
//
//   platform::require_single_component("product name", name);   // ValueError otherwise
//
// A single component is not empty, is neither "." nor "..", and holds no "/" and no NUL.
#include <string_view>

namespace velmor::platform {

bool is_single_component(std::string_view name);

// ValueError "Invalid <what> '<name>': it must be a single path component" unless
// is_single_component(name).
void require_single_component(std::string_view what, std::string_view name);

}  // namespace velmor::platform
