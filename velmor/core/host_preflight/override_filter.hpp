#pragma once
// Removing solver-owned parameters from a run case: the top-level keys that the solver's
// contract lists under `overrides.reject` (the solver always uses its own values for them).
//
// Choices made here:
// - A key goes only when a rejected entry has the same kind and value: the number 1 or the
//   boolean true never matches the text "1" or "true", nor each other.
// - An `overrides` entry that is not a mapping, or a `reject` that is neither a list nor a text,
//   removes nothing; a single text names one parameter.
// - When something goes, the rest is written in its order in block style with every character
//   outside ASCII escaped inside double quotes (yaml::dump without allow_unicode); an empty rest
//   is "{}\n". Comments and layout are then not kept, nor anchors: a node the case shares
//   through aliases is written out whole at each use, so the text written may grow by what the
//   loader lets aliases repeat (alias_byte_budget, support/yaml.hpp).
#include <string>
#include <vector>

namespace velmor::host_preflight {

struct FilteredCase {
  std::string case_yaml;              // the input, byte for byte, when nothing was removed
  std::vector<std::string> warnings;  // one per removed key, in document order

  bool operator==(const FilteredCase&) const = default;
};

// Case text that does not parse, or whose top level is not a mapping, comes back unchanged with
// no warning; errors of the registry reach the caller. A case past the loader's limits (size,
// depth, what aliases repeat) is one that does not parse: it comes back unchanged, solver-owned
// keys and all, and the solver reads them as the case gives them.
FilteredCase filter_overrides(const std::string& solver, const std::string& case_yaml);

}  // namespace velmor::host_preflight
