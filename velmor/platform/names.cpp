/*
 * Checks that a name can be exactly one path component, and raises ValueError when it cannot.
 */
#include "velmor/platform/names.hpp"

#include <string>

#include "velmor/support/errors.hpp"

namespace velmor::platform {

bool is_single_component(std::string_view name) {
  // The explicit length 2 keeps the NUL in the search set; built from "/\0" alone, the view would
  // stop at the NUL and look only for '/'.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

void require_single_component(std::string_view what, std::string_view name) {
  if (is_single_component(name)) return;
  throw ValueError("Invalid " + std::string(what) + " '" + std::string(name) +
                   "': it must be a single path component");
}

}  // namespace velmor::platform
