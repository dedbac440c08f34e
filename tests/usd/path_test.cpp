// Paths: what each form answers, plain prim paths beside the forms with properties, variant
// selections, targets and relative parts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmor/usd/error.hpp"
#include "velmor/usd/path.hpp"

namespace velmor::usd {
namespace {

// One row per path text: the five flags answer, in order, IsPrimPath,
// IsPrimOrPrimVariantSelectionPath, IsPropertyPath, IsPrimPropertyPath and
// ContainsPrimVariantSelection; the rest are the expected name, parent, prim path and prim names.
struct Case {
  const char* text;
  bool prim, prim_or_variant, property, prim_property, variant;
  const char* name;
  const char* parent;
  const char* prim_path;
  std::vector<std::string> prim_names;
};

// A target path such as "/A.rel[/B].a" is a property path but not a prim property path; its parent
// is "/A.rel" and its prim path "/A", so the target part counts for neither.
TEST(PathTest, WhatEachFormAnswers) {
  const Case cases[] = {
      {"/", false, false, false, false, false, "", "", "/", {}},
      {"/A", true, true, false, false, false, "A", "/", "/A", {"A"}},
      {"/A/B_2/C", true, true, false, false, false, "C", "/A/B_2", "/A/B_2/C", {"A", "B_2", "C"}},
      {"/Süß/情報", true, true, false, false, false, "情報", "/Süß", "/Süß/情報", {"Süß", "情報"}},
      {"/A/B.x:y", false, false, true, true, false, "x:y", "/A/B", "/A/B", {"A", "B"}},
      {"/A.a", false, false, true, true, false, "a", "/A", "/A", {"A"}},
      {"/A{v=x}", false, true, false, false, true, "", "/A", "/A{v=x}", {"A"}},
      {"/A{v=x}B", true, true, false, false, true, "B", "/A{v=x}", "/A{v=x}B", {"A", "B"}},
      {"/A{v=x}B.p", false, false, true, true, true, "p", "/A{v=x}B", "/A{v=x}B", {"A", "B"}},
      {"/A.rel[/B].a", false, false, true, false, false, "a", "/A.rel", "/A", {"A"}},
      {"A/B", true, true, false, false, false, "B", "A", "A/B", {"A", "B"}},
      {"../B", true, true, false, false, false, "B", "..", "../B", {"B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Path p(c.text);
    // The text is read back unchanged, so every case must already be written in canonical form.
    EXPECT_EQ(p.GetString(), c.text);
    EXPECT_EQ(p.IsPrimPath(), c.prim);
    EXPECT_EQ(p.IsPrimOrPrimVariantSelectionPath(), c.prim_or_variant);
    EXPECT_EQ(p.IsPropertyPath(), c.property);
    EXPECT_EQ(p.IsPrimPropertyPath(), c.prim_property);
    EXPECT_EQ(p.ContainsPrimVariantSelection(), c.variant);
    EXPECT_EQ(p.GetName(), c.name);
    // Parents of relative paths stay relative: "../B" gives "..", and "A/B" gives "A".
    EXPECT_EQ(p.GetParentPath().GetString(), c.parent);
    EXPECT_EQ(p.GetPrimPath().GetString(), c.prim_path);
    EXPECT_EQ(p.GetPrimNames(), c.prim_names);
  }
}

TEST(PathTest, AppendingNamesKeepsTheCanonicalForm) {
  EXPECT_EQ(Path::AbsoluteRoot().AppendChild("A").GetString(), "/A");
  EXPECT_EQ(Path("/A").AppendChild("Süß").GetString(), "/A/Süß");
  // Below a variant selection a child is joined without a slash, as the parser reads it.
  EXPECT_EQ(Path("/A{v=x}").AppendChild("B").GetString(), "/A{v=x}B");
  EXPECT_EQ(Path("A").AppendChild("B").GetString(), "A/B");
  EXPECT_EQ(Path("/A/B").AppendProperty("velmor:cd").GetString(), "/A/B.velmor:cd");
  EXPECT_EQ(Path("/A{v=x}").AppendProperty("p").GetString(), "/A{v=x}.p");
  // Each call below must throw Error: a child under a property, a name with a blank, a property on
  // the absolute root, and a property on a property.
  EXPECT_THROW(Path("/A.p").AppendChild("B"), Error);
  EXPECT_THROW(Path("/A").AppendChild("bad name"), Error);
  EXPECT_THROW(Path::AbsoluteRoot().AppendProperty("p"), Error);
  EXPECT_THROW(Path("/A.p").AppendProperty("q"), Error);
}

}  // namespace
}  // namespace velmor::usd
