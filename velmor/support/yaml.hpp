#pragma once
// YAML in and out, on libyaml, with the YAML 1.1 typing of the widespread safe loaders.
//
//   Value doc = yaml::load(text);                  // yaml::ParseError on malformed input
//   std::string out = yaml::dump(doc, {.sort_keys = true});
//
// (Contract only for now: the implementation lands with the YAML module.)
#include <cstddef>
#include <string>
#include <string_view>

#include "velmor/support/errors.hpp"
#include "velmor/support/value.hpp"

namespace velmor::yaml {

// Malformed YAML, or a document beyond the loader's limits. The message names the line.
class ParseError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The first document of `text` as a Value; an empty document is null.
Value load(std::string_view text);

struct DumpOptions {
  bool sort_keys = false;  // else insertion order
};

// Block style, Unicode written as is, texts that would read back as another kind quoted.
std::string dump(const Value& value, const DumpOptions& options = {});

}  // namespace velmor::yaml
