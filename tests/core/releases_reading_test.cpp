/*
 * Tests list_releases and read_release against release files placed with write_release, without
 * freezing. The fixture gives each test a product root and the releases folder beside it, and
 * listed() reduces a listing to "version filename" strings. Tests cover ordering, metadata read
 * into records, path and version handling, composed snapshots, files rewritten while a layer is
 * held, files without a default prim, and entries that cannot be read, which raise usd::Error
 * naming the entry.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/releases_testing.hpp"
#include "velmor/core/releases.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/usd/error.hpp"
#include "velmor/usd/layer.hpp"

namespace velmor::releases {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ReleaseReadingTest : public ReleaseTest {
 protected:
  // Members initialise in declaration order, so root exists before dir is derived from it.
  fs::path root = product();
  fs::path dir = root.parent_path() / "releases";

  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const ReleaseRecord& r : list_releases(root))
      out.push_back(r.metadata->version + " " + fs::path(r.path).filename().string());
    return out;
  }
};

TEST_F(ReleaseReadingTest, NoReleasesListNothing) {
  EXPECT_TRUE(list_releases(root).empty());
  // An empty releases folder lists nothing, the same as a missing one.
  fs::create_directories(dir);
  EXPECT_TRUE(list_releases(root).empty());
  EXPECT_FALSE(read_release(root, "1.0"));
}

TEST_F(ReleaseReadingTest, ListsByTimestampTextThenFileName) {
  write_release(root, "b.usda", release_usda("b", "2026-01-02T00:00:00+00:00"));
  write_release(root, "a.usda", release_usda("a", "2026-01-03T00:00:00+00:00"));
  write_release(root, "c.usda", release_usda("c", "2026-01-01T00:00:00+00:00"));
  write_release(root, "e.usda", release_usda("e", "2026-01-01T00:00:00+00:00"));
  write_release(root, ".hidden.usda", release_usda("h", "2026-01-04T00:00:00+00:00"));
  write_release(root, "moved.usda", release_usda("9.9", ""));
  write_release(root, "flat.usda", usda("def Xform \"car\"\n{\n}", {}, ""));  // no default prim
  write_release(root, "notes.txt", "not a release");
  // Ordering uses the timestamp text, not a parsed time, so the empty timestamp comes first and
  // the file name breaks ties (c before e). Files not ending in .usda and layers without a default
  // prim are skipped; hidden files are listed.
  EXPECT_THAT(listed(), ElementsAre("9.9 moved.usda", "c c.usda", "e e.usda", "b b.usda", "a a.usda", "h .hidden.usda"));
  // A moved file is found under its new name, and keeps the version stored in it.
  EXPECT_EQ(read_release(root, "moved")->metadata.metadata->version, "9.9");
}

TEST_F(ReleaseReadingTest, RecordsReadTheMetadataAttributes) {
  write_release(root, "1.0.usda", release_usda("1.0", "2026-01-01T00:00:00+00:00", R"(
    custom string velmor:release:notes = ""
    custom string velmor:release:source = "products/car/car.usda"
    custom string velmor:release:validation_summary = ""
    custom string[] velmor:release:layers = ["design_intent", "prototype"])"));
  write_release(root, "1.1.usda", release_usda("1.1", "2026-01-02T00:00:00+00:00", R"(
    custom string velmor:release:git_commit = "a1b2c3d"
    custom string velmor:release:validation_summary = "aero 2/2 pass")"));
  // Absent attributes read as empty notes, source or layers and as None for git_commit, and an
  // empty validation_summary also reads as None.
  std::vector<std::string> shown;
  for (const ReleaseRecord& r : list_releases(root)) shown.push_back(pytext::repr(r.to_value()));
  const std::string dir_text = dir.string();
  EXPECT_THAT(shown, ElementsAre("{'version': '1.0', 'timestamp': '2026-01-01T00:00:00+00:00', 'notes': '', 'git_commit': None, "
                                 "'source': 'products/car/car.usda', 'validation_summary': None, "
                                 "'layers': ['design_intent', 'prototype'], 'path': '" + dir_text + "/1.0.usda'}",
                                 "{'version': '1.1', 'timestamp': '2026-01-02T00:00:00+00:00', 'notes': '', 'git_commit': 'a1b2c3d', "
                                 "'source': '', 'validation_summary': 'aero 2/2 pass', 'layers': [], 'path': '" + dir_text + "/1.1.usda'}"));
}

TEST_F(ReleaseReadingTest, PathsAreAbsoluteAndVersionsSanitisedAsFrozen) {
  write_release(root, "beta_1.usda", release_usda("beta_1", "t"));
  // Relative roots resolve against this directory, yet the returned paths are absolute.
  CurrentDir here(root.parent_path());
  // " beta 1 " is trimmed and sanitised to beta_1, as a freeze would name it.
  ASSERT_TRUE(read_release("car.usda", " beta 1 "));
  EXPECT_EQ(read_release("car.usda", "beta 1")->metadata.path, (dir / "beta_1.usda").string());
  EXPECT_EQ(list_releases("./car.usda").at(0).path, (dir / "beta_1.usda").string());
}

TEST_F(ReleaseReadingTest, SnapshotHoldsComposedValuesAndLayerScopesInFileOrder) {
  write_release(root, "1.0.usda", release_usda("1.0", "2026-01-01T00:00:00+00:00", R"(
    custom double mass = 1500
    custom token visibility = "invisible"
    custom double velmor:current:cd = 0.3 (
        doc = "drag"
    )
    custom int declared_only
    custom string[] velmor:release:layers = ["prototype", "design_intent"]

    def "layers"
    {
        def Scope "prototype"
        {
            custom double velmor:current:cd = 0.3
            custom string velmor:release:odd = "kept in a layer"
        }

        def Scope "design_intent"
        {
            custom int[] sizes = [1, 2]
        }

        def Scope "benchmark"
        {
        }
    })"));
  const std::optional<ReleaseSnapshot> s = read_release(root, "1.0");
  ASSERT_TRUE(s);
  // Values compose schema fallbacks such as purpose and come sorted by name; doc metadata, the
  // valueless declared_only and the prim's own velmor:release: attributes are not shown.
  EXPECT_THAT(shown(s->attributes), ElementsAre("mass: 1500.0", "purpose: 'default'", "velmor:current:cd: 0.3", "visibility: 'invisible'"));
  std::vector<std::string> layers;
  // Scopes come in the order the file defines them, and a velmor:release: attribute inside a scope
  // is kept; even the empty benchmark scope shows fallbacks.
  for (const auto& [name, attributes] : s->layer_attributes)
    for (const std::string& line : shown(attributes.as_mapping())) layers.push_back(name.as_string() + " " + line);
  EXPECT_THAT(layers, ElementsAre("prototype purpose: 'default'", "prototype velmor:current:cd: 0.3",
                                  "prototype velmor:release:odd: 'kept in a layer'", "prototype visibility: 'inherited'",
                                  "design_intent purpose: 'default'", "design_intent sizes: [1, 2]",
                                  "design_intent visibility: 'inherited'", "benchmark purpose: 'default'",
                                  "benchmark visibility: 'inherited'"));
  EXPECT_THAT(pytext::repr(s->to_value()), StartsWith("{'metadata': {'version': '1.0', "));
}

// What a reading shows is the file as it is, whatever layer of it this process holds.
TEST_F(ReleaseReadingTest, AReleaseFileWrittenAgainIsReadAsItIsNow) {
  write_release(root, "1.0.usda", release_usda("1.0", "2026-01-01T00:00:00+00:00"));
  // The handle keeps a copy of the layer alive while the file is rewritten; both reads below must
  // still see the new timestamp.
  const usd::LayerHandle held = usd::Layer::FindOrOpen((dir / "1.0.usda").string());
  write_release(root, "1.0.usda", release_usda("1.0", "2026-01-02T00:00:00+00:00"));
  EXPECT_EQ(read_release(root, "1.0")->metadata.metadata->timestamp, "2026-01-02T00:00:00+00:00");
  EXPECT_EQ(list_releases(root).at(0).metadata->timestamp, "2026-01-02T00:00:00+00:00");
}

TEST_F(ReleaseReadingTest, FileWithoutDefaultPrimGivesOnlyItsPath) {
  write_release(root, "x.usda", usda("def Xform \"car\"\n{\n    double mass = 1\n}", {}, ""));
  const std::optional<ReleaseSnapshot> s = read_release(root, "x");
  ASSERT_TRUE(s);
  // read_release returns a snapshot holding only the path, while the listing skips the file.
  EXPECT_EQ(pytext::repr(s->to_value()),
            "{'metadata': {'path': '" + (dir / "x.usda").string() + "'}, 'attributes': {}, 'layer_attributes': {}}");
  EXPECT_TRUE(list_releases(root).empty());
}

// An entry named like a release that does not read stops the listing, naming it.
TEST_F(ReleaseReadingTest, UnreadableEntryRaisesNamingIt) {
  write_release(root, "1.0.usda", release_usda("1.0", "t"));
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  // An unterminated prim reports a line, content that is not text USD fails, and a directory named
  // like a release is refused.
  const std::vector<Case> cases = {
      {"damaged.usda", [](const fs::path& p) { files::replace_atomically(p, "#usda 1.0\ndef Xform \"car\" {\n"); },
       "damaged.usda: line"},
      {"foreign.usda", [](const fs::path& p) { files::replace_atomically(p, "PXR-USDC binary"); }, "foreign.usda"},
      {"dir.usda", [](const fs::path& p) { fs::create_directories(p); }, "dir.usda': it is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(dir / c.name);
    try {
      list_releases(root);
      ADD_FAILURE() << "no error";
    } catch (const usd::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // read_release raises too when the bad entry is looked up by its stem.
    EXPECT_THROW(read_release(root, fs::path(c.name).stem().string()), usd::Error);
    // Removed so the next case's listing meets only its own bad entry.
    fs::remove_all(dir / c.name);
  }
}

// A FIFO would block the reader for ever; the test's time limit turns a hang into a failure.
TEST_F(ReleaseReadingTest, FifoEntryRaisesInsteadOfHangingTimeLimited) {
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "x.usda").c_str(), 0600), 0);
  EXPECT_THROW(
      {
        try {
          list_releases(root);
        } catch (const usd::Error& e) {
          EXPECT_THAT(e.what(), HasSubstr("x.usda': it is not a regular file"));
          // Rethrown so EXPECT_THROW still sees the error after its message is checked.
          throw;
        }
      },
      usd::Error);
  EXPECT_THROW(read_release(root, "x"), usd::Error);
}

}  // namespace
}  // namespace velmor::releases
