#pragma once
// Reading the .usda text format into layer content: the whole grammar OpenUSD 24 accepts, and
// a refusal with a message naming the line for what it refuses.
//
//   LayerContent c = ReadUsda(text, "car.usda");   // raises usd::Error("car.usda:12: ...")
//
// An attribute of a type name the registry does not know keeps its type name, and its values
// as text (numbers, strings and lists as written, blanks between items normalised) to be
// written back; they are no values to any reader. Nesting deeper than 256 levels (prims,
// dictionaries, values) is refused, so hostile input cannot exhaust the stack.
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/usd/arcs.hpp"
#include "velmor/usd/prim_spec.hpp"

namespace velmor::usd {

struct LayerContent {
  PrimSpecHandle pseudo_root;
  std::vector<SubLayer> sublayers;
};

LayerContent ReadUsda(std::string_view text, const std::string& source_name);
// The same from a stream, which is read as it goes: the whole text is never held at once.
LayerContent ReadUsda(std::istream& in, const std::string& source_name);

}  // namespace velmor::usd
