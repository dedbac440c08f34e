#pragma once
// Path expressions (OpenUSD's SdfPathExpression) as attribute values hold them: path patterns
// such as "/World//*_geom", "../anim//*bar" or "//{isa:Mesh}.points", expression references
// ("%/Other:name", "%_"), and the operators "~" (complement), "+" or blank (union), "&"
// (intersection) and "-" (difference), with parentheses.
//
//   AnchorPathExpression("//foo ../anim//*bar", Path("/Prop/Inner")) == "//foo /Prop/anim//*bar"
//   AnchorPathExpression("/abs/path ./rel", anchor) == std::nullopt   ("./rel" is no pattern)
//
// A relative pattern is anchored at the prim that holds the value and written absolute, as
// OpenUSD does when it reads one, so the written text reads back as it stands. A pattern's
// property part ("*.points") ends it, and a relative pattern is "." alone, or starts with climbs
// ("../..", which a property part may follow: "...x") or with a prim: ".x", "./x", ".x//" and,
// at "/A", "...x" (the root's property) are no patterns. The text is written again with one
// blank around each binary operator and between the terms of a blank union; patterns and
// references stay as written.
// Choice: a pattern's glob characters ("*", "?", "[...]") and predicates ("{...}") are checked
// for balance and allowed characters only; their meaning is not interpreted.
#include <optional>
#include <string>
#include <string_view>

#include "velmor/usd/path.hpp"

namespace velmor::usd {

// `text` with its relative patterns anchored at the absolute prim path `anchor`, or
// std::nullopt when it is not a path expression. The empty text is the empty expression.
std::optional<std::string> AnchorPathExpression(std::string_view text, const Path& anchor);

}  // namespace velmor::usd
