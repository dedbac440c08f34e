// Path expressions as attribute values hold them: relative patterns anchored at the holding
// prim, operators written with OpenUSD's spacing, and what does not read refused.
#include "velmor/usd/path_expression.hpp"

#include <gtest/gtest.h>

namespace velmor::usd {
namespace {

TEST(PathExpression, RelativePatternsAreAnchoredAndTheRestKept) {
  struct Case {
    const char* anchor;
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/Prop/Inner", "//foo ../anim//*bar", "//foo /Prop/anim//*bar"},
      {"/Prop/Inner", "child", "/Prop/Inner/child"},
      {"/Prop/Inner", "*_geom", "/Prop/Inner/*_geom"},
      {"/Prop/Inner", ".", "/Prop/Inner"},
      {"/Prop/Inner", "../x.*", "/Prop/x.*"},
      {"/Prop/Inner", "//*.points", "//*.points"},
      {"/A", "..//*", "//*"},
      {"/A", "../*", "/*"},
      {"/A", "x//{isa:Mesh}", "/A/x//{isa:Mesh}"},
      {"/A", "~(a+/b)&c  -  %_", "~(/A/a + /b) & /A/c - %_"},
      {"/A", "  ", ""},
      // Not expressions: "./rel" is no path, ".." climbs above the root, unbalanced groups.
      {"/Prop/Inner", "/abs/path ./rel", std::nullopt},
      {"/A", "../../x", std::nullopt},
      {"/A", "/a/[bc", std::nullopt},
      {"/A", "(/a", std::nullopt},
      {"/A", "/a)", std::nullopt},
      {"/A", "/a//b.c/d", std::nullopt},
      {"/A", "/a b$", std::nullopt},
      {"/A", "/1a", std::nullopt},
      // A property part ends a pattern, and a relative pattern climbs before it names one.
      {"/A/B/C", "../...L", "/A.L"},
      {"/A", "..//.x", "//.x"},
      {"/A", ".a", std::nullopt},
      {"/A", ".a//", std::nullopt},
      {"/A", ".m/x*", std::nullopt},
      {"/A", ".*/anim", std::nullopt},
      {"/A", "x.*/anim", std::nullopt},
      {"/A/B", "../...L", std::nullopt},
      {"/A", "/.x", std::nullopt},
      {"/A", "/a*/../b", std::nullopt},
      {"/A", "..x", std::nullopt},
      {"/A", "../", std::nullopt},
      // The "." after a climb starts the property part: no climb follows it, as in a path.
      {"/A/B/C", "....", std::nullopt},
      {"/A/B/C", "..../x", std::nullopt},
      {"/A/B/C", ".....x", std::nullopt},
      {"/A/B/C", "../....", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AnchorPathExpression(c.text, Path(c.anchor)), c.expected);
    // What is written is read back as it stands.
    if (c.expected) {
      EXPECT_EQ(AnchorPathExpression(*c.expected, Path(c.anchor)), c.expected);
    }
  }
}

TEST(PathExpression, DeepNestingIsRefusedNotFollowed) {
  EXPECT_EQ(AnchorPathExpression(std::string(100000, '(') + "/a" + std::string(100000, ')'), Path("/A")),
            std::nullopt);
  EXPECT_EQ(AnchorPathExpression(std::string(100000, '~') + "/a", Path("/A")), std::nullopt);
  EXPECT_EQ(AnchorPathExpression(std::string(200, '(') + "/a" + std::string(200, ')'), Path("/A")),
            std::string(200, '(') + "/a" + std::string(200, ')'));
}

}  // namespace
}  // namespace velmor::usd
