/*
 * Tests the helpers that place a twin's layers. Layer and product names are taken from paths, and
 * path text is cleaned. ensure_canonical_layer_order rewrites a root file's sublayer list and
 * saves only when the order changes. On an opened stage, find_layer_by_name, sublayer_file and
 * layer_to_write choose the layer to read or write by its name. Each test writes its files through
 * TwinFixture.
 */
#include "velmor/core/product_twin/layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/product_twin_testing.hpp"
#include "support/log_capture.hpp"
#include "velmor/support/errors.hpp"

namespace velmor::product_twin {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// Directory dots do not count, a leading dot gives an empty name, a name with no dot is kept
// whole, and case is kept.
TEST(LayerName, IsTheLastComponentUpToItsFirstDot) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"layers/prototype.usda", "prototype"}, {"layers/twin.backup.usda", "twin"},
      {"layers/.hidden.usda", ""},           {"/abs/dir.d/benchmark.usda", "benchmark"},
      {"prototype", "prototype"},            {"layers/Prototype.usda", "Prototype"},
  };
  for (const Case& c : cases) EXPECT_EQ(layer_name(c.path), c.name) << c.path;
}

// The name is the parent directory of the cleaned path, so a bare file name gives "". Cleaning
// drops "." parts, doubled slashes and a trailing slash but leaves ".." unresolved, and "./"
// becomes ".".
TEST(ProductName, IsTheDirectoryHoldingTheFile) {
  EXPECT_EQ(product_name_from_path("products/car/car.usda"), "car");
  EXPECT_EQ(product_name_from_path("/p/products/van/van.usda"), "van");
  EXPECT_EQ(product_name_from_path("products/./car//car.usda"), "car");
  EXPECT_EQ(product_name_from_path("car.usda"), "");
  EXPECT_EQ(clean_path_text("products/./demo//demo.usda"), "products/demo/demo.usda");
  EXPECT_EQ(clean_path_text("/a/../b/"), "/a/../b");
  EXPECT_EQ(clean_path_text("./"), ".");
}

TEST(CanonicalOrder, RewritesTheSublayerListAndSavesOnlyOnChange) {
  using Paths = std::vector<std::string>;
  struct Case {
    Paths stored;
    Paths expected;  // empty: already canonical
  } cases[] = {
      {{"layers/design_intent.usda", "layers/prototype.usda"}, {"layers/prototype.usda", "layers/design_intent.usda"}},
      {{"layers/twin.usda", "layers/manufacturing.usda", "layers/prototype.usda", "layers/benchmark.usda",
        "layers/session/a.usda", "layers/design_intent.usda", "layers/imported/acme.usda"},
       {}},
      {{"layers/session/alice.usda", "layers/benchmark.usda", "layers/design_intent.usda"},
       {"layers/benchmark.usda", "layers/session/alice.usda", "layers/design_intent.usda"}},
      // No "/" before "session": an unknown layer.
      {{"session/edit.usda", "layers/design_intent.usda"}, {"layers/design_intent.usda", "session/edit.usda"}},
      // Named like a canonical layer inside a session directory: that canonical layer.
      {{"layers/benchmark.usda", "layers/session/prototype.usda"}, {"layers/session/prototype.usda", "layers/benchmark.usda"}},
      // Names compare case included.
      {{"layers/Prototype.usda", "layers/design_intent.usda"}, {"layers/design_intent.usda", "layers/Prototype.usda"}},
      {{"layers/imported/acme.usda", "layers/session/b.usda", "x/u.usda", "layers/session/a.usda", "layers/twin.usda"},
       {"layers/twin.usda", "layers/session/b.usda", "layers/session/a.usda", "layers/imported/acme.usda", "x/u.usda"}},
      // A second layer of a canonical name is kept, among the other layers, in its order.
      {{"layers/imported/prototype.usda", "peer/x.usda", "layers/prototype.usda", "layers/design_intent.usda"},
       {"layers/imported/prototype.usda", "layers/design_intent.usda", "peer/x.usda", "layers/prototype.usda"}},
  };
  for (const Case& c : cases) {
    TwinFixture twin;
    const fs::path root = twin.write("car/car.usda", usda("def \"car\"\n{\n}", c.stored));
    const std::string before = files::read(root);
    const Paths expected = c.expected.empty() ? c.stored : c.expected;

    // Returns true only when the list was rewritten.
    EXPECT_EQ(ensure_canonical_layer_order(root), !c.expected.empty()) << c.stored[0];
    EXPECT_EQ(usd::Layer::FindOrOpen(root.string())->GetSubLayerPaths(), expected);
    // An already canonical file is left byte for byte untouched.
    if (c.expected.empty()) {
      EXPECT_EQ(files::read(root), before);
    }
    const std::string after = files::read(root);
    // A second call finds the order canonical and changes nothing.
    EXPECT_FALSE(ensure_canonical_layer_order(root));
    EXPECT_EQ(files::read(root), after);
  }
}

TEST(CanonicalOrder, LogsTheNewListUnderTheRootFileName) {
  TwinFixture twin;
  const fs::path root =
      twin.write("car/car.usda", usda("def \"car\"\n{\n}", {"layers/design_intent.usda", "layers/prototype.usda"}));
  testkit::LogCapture logs;
  ASSERT_TRUE(ensure_canonical_layer_order(root));
  EXPECT_FALSE(ensure_canonical_layer_order(root));
  // One info record, naming only the file and giving the list in Python text. The second call adds
  // none.
  EXPECT_THAT(logs.records(),
              ElementsAre(testkit::LogRecord{
                  "velmor.core.product_twin", log::Level::info,
                  "Reordered sublayers of car.usda: ['layers/prototype.usda', 'layers/design_intent.usda']"}));
}

// A root without sublayers, a missing file and a directory all give false.
TEST(CanonicalOrder, AnswersFalseForNoFileAndNoSublayers) {
  TwinFixture twin;
  const fs::path flat = twin.write("car/car.usda", usda("def \"car\"\n{\n}"));
  EXPECT_FALSE(ensure_canonical_layer_order(flat));
  EXPECT_FALSE(ensure_canonical_layer_order(twin.products() / "van" / "van.usda"));
  EXPECT_FALSE(ensure_canonical_layer_order(twin.products()));
}

class LayerLookup : public ::testing::Test {
 protected:
  fs::path write_twin(const std::vector<std::string>& sublayers) {
    return twin_.write("car/car.usda", usda("def \"car\"\n{\n}", sublayers));
  }
  void write_layer(const std::string& rel) { twin_.write("car/" + rel, usda("over \"car\"\n{\n}", {}, "")); }
  TwinFixture twin_;
};

// The first listed sublayer whose layer_name matches wins, and layer_to_write returns that same
// handle. A name no layer has gives nullptr.
TEST_F(LayerLookup, TakesTheFirstListedLayerOfThatName) {
  write_layer("layers/prototype.usda");
  write_layer("archive/prototype.usda");
  const fs::path root = write_twin({"layers/prototype.usda", "archive/prototype.usda"});
  auto stage = usd::Stage::Open(root.string());
  usd::LayerHandle found = find_layer_by_name(*stage, "prototype");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GetRealPath(), (twin_.products() / "car/layers/prototype.usda").string());
  EXPECT_EQ(layer_to_write(*stage, "prototype"), found);
  EXPECT_EQ(find_layer_by_name(*stage, "benchmark"), nullptr);
}

// The working directory is the products folder, yet the relative path resolves under car/. The
// absolute path is used as written.
TEST_F(LayerLookup, ResolvesAgainstTheRootDirectoryAndTakesAbsolutePathsAsTheyAre) {
  write_layer("layers/prototype.usda");
  const fs::path elsewhere = twin_.write("shared/benchmark.usda", usda("over \"car\"\n{\n}", {}, ""));
  const fs::path root = write_twin({"layers/prototype.usda", elsewhere.string()});
  CurrentDir cwd(twin_.products());
  auto stage = usd::Stage::Open(root.string());
  ASSERT_TRUE(find_layer_by_name(*stage, "prototype"));
  EXPECT_EQ(find_layer_by_name(*stage, "prototype")->GetRealPath(), (twin_.products() / "car/layers/prototype.usda").string());
  ASSERT_TRUE(find_layer_by_name(*stage, "benchmark"));
  EXPECT_EQ(find_layer_by_name(*stage, "benchmark")->GetRealPath(), elsewhere.string());
}

// sublayer_file returns nullopt when no sublayer has the name, and layer_to_write then uses the
// root layer. When the name is listed but the file is missing, sublayer_file returns the resolved
// path, find_layer_by_name returns nullptr, and layer_to_write throws FileNotFoundError naming
// that path.
TEST_F(LayerLookup, TellsAFlatTwinFromAListedLayerThatIsMissing) {
  const fs::path flat = twin_.write("van/van.usda", usda("def \"van\"\n{\n}", {}, "van"));
  auto flat_stage = usd::Stage::Open(flat.string());
  EXPECT_EQ(sublayer_file(*flat_stage, "prototype"), std::nullopt);
  EXPECT_EQ(layer_to_write(*flat_stage, "prototype"), flat_stage->GetRootLayer());

  const fs::path root = write_twin({"layers/prototype.usda"});
  auto stage = usd::Stage::Open(root.string());
  const std::string missing = (twin_.products() / "car/layers/prototype.usda").string();
  EXPECT_EQ(sublayer_file(*stage, "prototype"), missing);
  EXPECT_EQ(find_layer_by_name(*stage, "prototype"), nullptr);
  try {
    layer_to_write(*stage, "prototype");
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(missing));
  }
}

}  // namespace
}  // namespace velmor::product_twin
