// A peer's layer imported as the weakest sublayer, and a peer's history lines merged by identity.
#include "velmor/core/product_twin/peer_import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/twin_write_testing.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::product_twin {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Peer text that overrides /car with a cd the host also authors and a noise_db it does not. It is
// built with the same usda helper, so reading back the imported file compares equal to it byte for
// byte.
const std::string kPeerText = usda("over \"car\"\n{\n    double velmor:current:cd = 0.1\n    double velmor:current:noise_db = 61\n}", {}, "");

// Each test starts from the layered car twin made by car(). root is its root file, and dir is the
// folder that holds root and its layers/ subfolder.
class PeerImport : public TwinWriteTest {
 protected:
  void SetUp() override {
    TwinWriteTest::SetUp();
    root = car();
    dir = root.parent_path();
  }
  // Reads the root's sublayer list as authored strings, so two spellings of one path stay two
  // entries.
  std::vector<std::string> sublayers() const { return usd::Layer::FindOrOpen(root.string())->GetSubLayerPaths(); }
  // The history lines this layer holds.
  static std::vector<std::string> held(const fs::path& layer) {
    std::vector<std::string> out;
    // A layer without a history, or with a value that is not a list, yields an empty list instead
    // of an error.
    Value lines = layer_value(layer, "resultsHistory");
    if (lines.is_list())
      for (const Value& line : lines.as_list()) out.push_back(line.as_string());
    return out;
  }

  fs::path root, dir;
};

// Each character that is not a letter, digit, underscore or dash becomes one underscore, so
// '../etc' gives three underscores and the result holds no dot or slash. Non-ASCII letters and
// numeric characters survive. An empty name becomes 'peer', and a byte that is not valid UTF-8
// becomes one underscore.
TEST(PeerSafeName, KeepsLettersNumbersUnderscoreAndDash) {
  const std::pair<const char*, const char*> cases[] = {
      {"ACME Peer#1", "ACME_Peer_1"}, {"../etc", "___etc"}, {"", "peer"},
      {"Фабрика-2_б", "Фабрика-2_б"}, {"x²½", "x²½"},     {"a.b/c\\d", "a_b_c_d"},
      {"\xff", "_"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(peer_safe_name(name), safe) << name;
}

// A first import writes the text to layers/imported/<safe name>.usda and appends that path after
// the twin's three own sublayers. The last sublayer is the weakest, so any opinion a twin layer
// already holds wins.
TEST_F(PeerImport, FirstImportAppendsTheWeakestSublayer) {
  EXPECT_TRUE(import_layer_weaker(root, "ACME Peer#1", kPeerText));
  EXPECT_EQ(files::read(dir / "layers/imported/ACME_Peer_1.usda"), kPeerText);
  EXPECT_THAT(sublayers(), ElementsAre("layers/prototype.usda", "layers/benchmark.usda", "layers/design_intent.usda",
                                       "layers/imported/ACME_Peer_1.usda"));
  expect_reads(root);
  // The host's own value wins; what only the peer authors is gained.
  usd::Prim car = usd::Stage::Open(root.string())->GetDefaultPrim();
  // 0.31 comes from a stronger twin layer and hides the peer's 0.1, while noise_db, which only the
  // peer authors, composes through.
  EXPECT_EQ(record_value(car.GetAttribute("velmor:current:cd").Get()), Value(0.31));
  EXPECT_EQ(record_value(car.GetAttribute("velmor:current:noise_db").Get()), Value(61.0));
}

// The return value reports whether anything changed. An unchanged text must rewrite neither the
// peer file nor the root.
TEST_F(PeerImport, RepeatsChangeOnlyWhatDiffers) {
  ASSERT_TRUE(import_layer_weaker(root, "acme", kPeerText));
  const std::string root_text = files::read(root);
  const auto root_time = fs::last_write_time(root);

  EXPECT_FALSE(import_layer_weaker(root, "acme", kPeerText));  // same text: no change, root not saved
  EXPECT_EQ(fs::last_write_time(root), root_time);

  // The stored file is rewritten with CRLF and lone CR line ends. The comparison normalises them,
  // so the same content in LF form counts as unchanged and returns false.
  files::replace_atomically(dir / "layers/imported/acme.usda", "#usda 1.0\r\n\r\nover \"car\"\r{\r\n}\r\n");
  EXPECT_FALSE(import_layer_weaker(root, "acme", "#usda 1.0\n\nover \"car\"\n{\n}\n"));  // line ends read as "\n"
  // A differing text replaces the peer file but leaves the root's bytes alone, since its sublayer
  // is already listed.
  EXPECT_TRUE(import_layer_weaker(root, "acme", kPeerText));                             // new text
  EXPECT_EQ(files::read(dir / "layers/imported/acme.usda"), kPeerText);
  EXPECT_EQ(files::read(root), root_text);
}

// The root already lists the peer file as ./layers/imported/acme.usda. The check matches the exact
// string, so the plain spelling is appended as a second entry.
TEST_F(PeerImport, SublayerListIsComparedByExactText) {
  write("car/car.usda", usda("def \"car\"\n{\n}", {"./layers/imported/acme.usda"}));
  EXPECT_TRUE(import_layer_weaker(root, "acme", kPeerText));
  EXPECT_THAT(sublayers(), ElementsAre("./layers/imported/acme.usda", "layers/imported/acme.usda"));
}

// With no root file, both entry points return their nothing-done values and create no folder for
// the product.
TEST_F(PeerImport, MissingRootCreatesNothing) {
  EXPECT_FALSE(import_layer_weaker(products() / "none/none.usda", "acme", kPeerText));
  EXPECT_EQ(import_history_entries(products() / "none/none.usda", {"a|run=1"}), 0);
  EXPECT_FALSE(fs::exists(products() / "none"));
}

// The import as 'a.b' claims layers/imported/a_b.usda first, so the 'a/b' case below collides with
// it. Each refusal must throw before any file under the twin is written. The twin's own layer
// names are checked against the safe name, which is why 'design.intent' is refused as
// 'design_intent'.
TEST_F(PeerImport, RefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(import_layer_weaker(root, "a.b", kPeerText));
  const auto before = files_below(dir);
  struct Case {
    std::string name, text, message;
  } cases[] = {
      {"prototype", kPeerText, "Cannot import the layer of peer 'prototype': 'prototype' is the name of one of the twin's own layers"},
      {"session", kPeerText, "'session' is the name of one of the twin's own layers"},
      {"design.intent", kPeerText, "'design_intent' is the name of one of the twin's own layers"},
      {"acme", "#usda 1.0\nover \"car\" {", "Cannot import the layer of peer 'acme': its text is not a valid USD layer: "},
      {"acme", "not usd at all", "its text is not a valid USD layer: "},
      {"a/b", kPeerText, "Cannot import the layer of peer 'a/b': its file layers/imported/a_b.usda belongs to peer 'a.b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { import_layer_weaker(root, c.name, c.text); }, ThrowsMessage<ValueError>(HasSubstr(c.message)));
    EXPECT_EQ(files_below(dir), before);
  }
  // Names compare case included: "Prototype" is no layer of the twin.
  EXPECT_TRUE(import_layer_weaker(root, "Prototype", kPeerText));
}

// An existing peer file that cannot be read as UTF-8 makes the import throw and leaves that file
// untouched.
TEST_F(PeerImport, StoredPeerFileThatIsNotUtf8) {
  write("car/layers/imported/acme.usda", "#usda 1.0\n\xff\n");
  EXPECT_THROW(import_layer_weaker(root, "acme", kPeerText), ValueError);
  EXPECT_EQ(files::read(dir / "layers/imported/acme.usda"), "#usda 1.0\n\xff\n");
}

// Each incoming line's identity is its run= pin when present, otherwise its first '|' field, which
// for a line without '|' is the whole line. Lines whose identity is already held are skipped, an
// empty line is not added, and new lines are appended in incoming order. Traced: the third case
// adds '   ' and 'solo line', while 'solo line|x=1' shares the identity 'solo line'.
TEST_F(PeerImport, HistoryLinesMergeByIdentity) {
  const fs::path proto = dir / "layers/prototype.usda";
  const std::string host = held(proto).at(0);  // ...|run=0123456789ab
  struct Case {
    std::vector<std::string> incoming;
    std::int64_t added;
  } cases[] = {
      {{"2026-02-01T00:00:00+00:00|domain=aero|run=0123456789ab"}, 0},  // same pin, another time
      {{"2026-02-01T00:00:00+00:00|run=aaaaaaaaaaaa", "2026-02-02T00:00:00+00:00|run=0123456789ab"}, 1},
      {{"", "   ", "   ", "solo line", "solo line|x=1"}, 2},  // spaces and the whole line are identities
      {{"2026-02-03T00:00:00+00:00|x=1", "2026-02-03T00:00:00+00:00|x=2"}, 1},  // no pin: the UTC time
      {{"2026-02-01T00:00:00+00:00|run=aaaaaaaaaaaa"}, 0},
  };
  std::vector<std::string> expected = {host};
  for (const Case& c : cases) {
    const auto time = fs::last_write_time(proto);
    EXPECT_EQ(import_history_entries(root, c.incoming), c.added);
    // When nothing is merged, the prototype layer must not be saved at all, which the unchanged
    // write time shows.
    if (c.added == 0) {
      EXPECT_EQ(fs::last_write_time(proto), time);  // nothing saved
    }
  }
  EXPECT_THAT(held(proto), ElementsAre(host, "2026-02-01T00:00:00+00:00|run=aaaaaaaaaaaa", "   ", "solo line",
                                       "2026-02-03T00:00:00+00:00|x=1"));
  expect_reads(proto);
}

// A flat twin, whose root lists no sublayers, takes the history in its root file.
TEST_F(PeerImport, HistoryGoesToTheRootOfAFlatTwinOnly) {
  fs::path flat = write("flat/flat.usda", usda("def \"car\"\n{\n}"));
  EXPECT_EQ(import_history_entries(flat, {"a|run=1"}), 1);
  EXPECT_THAT(held(flat), ElementsAre("a|run=1"));

  // A prototype layer without the product's spec takes nothing, even when the root has one.
  write("car/layers/prototype.usda", usda("over \"other\"\n{\n}", {}, ""));
  // Once the twin has a prototype layer, history goes there only. Without a /car spec in that
  // layer nothing is merged, and nothing falls back to the root.
  const auto before = files_below(dir);
  EXPECT_EQ(import_history_entries(root, {"a|run=1"}), 0);
  EXPECT_EQ(files_below(dir), before);
}

}  // namespace
}  // namespace velmor::product_twin
