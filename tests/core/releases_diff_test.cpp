/*
 * Checks diff_releases and render_release_diff. ReleaseDiffTest writes two release files beside
 * the product root through the ReleaseTest helpers, and diff_releases reads them back into
 * composed changes, per-layer changes and keys found on one side only. lines_of flattens a diff
 * into lines, so each case states its whole expected result. The rendering tests build a
 * ReleaseDiff directly with report() and record(). The golden tests freeze real releases and
 * compare the rendered text with stored files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/releases_testing.hpp"
#include "core/solver_fixture.hpp"
#include "support/fake_programs.hpp"
#include "velmor/core/releases.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/usd/error.hpp"

namespace velmor::releases {
namespace {

using namespace testing;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
namespace chr = std::chrono;

// The "layers" prim of a release body: one Scope per (name, attribute lines).
std::string scopes(const std::vector<std::pair<std::string, std::string>>& layers) {
  // Builds a "layers" prim with one Scope per pair. The attribute lines of each pair are placed
  // inside that layer's Scope, at the indentation these tests use.
  std::string out = "    def \"layers\"\n    {\n";
  for (const auto& [name, body] : layers) out += "        def Scope \"" + name + "\"\n        {\n" + body + "\n        }\n";
  return out + "    }";
}

// An absent delta prints as None; otherwise the float prints in Python repr form, such as -100.0.
std::string optional_text(const std::optional<double>& d) { return d ? pytext::float_repr(*d) : "None"; }

// An entry line reads "key: a -> b (delta) [layers]", with both values in Python repr.
std::string entry_text(const DiffEntry& e) {
  return e.key + ": " + pytext::repr(e.a) + " -> " + pytext::repr(e.b) + " (" + optional_text(e.delta) + ") " +
         pytext::repr(Value(List(e.layers.begin(), e.layers.end())));
}

// A diff as lines: "composed <entry>", "layer <name> <entry>", "only_in_a [...]", "only_in_b [...]".
std::vector<std::string> lines_of(const ReleaseDiff& d) {
  // Composed entries come first, then each layer's entries in the map's key order. The only_in
  // lines are added only when not empty.
  std::vector<std::string> out;
  for (const DiffEntry& e : d.composed) out.push_back("composed " + entry_text(e));
  for (const auto& [name, entries] : d.layers)
    for (const DiffEntry& e : entries) out.push_back("layer " + name + " " + entry_text(e));
  if (!d.only_in_a.empty()) out.push_back("only_in_a " + pytext::repr(Value(List(d.only_in_a.begin(), d.only_in_a.end()))));
  if (!d.only_in_b.empty()) out.push_back("only_in_b " + pytext::repr(Value(List(d.only_in_b.begin(), d.only_in_b.end()))));
  return out;
}

class ReleaseDiffTest : public ReleaseTest {
 protected:
  // product() from ReleaseTest writes the car product and returns its root file; every release in
  // the fixture sits beside it.
  fs::path root = product();

  void release(const std::string& version, const std::string& body) const {
    // Every release gets the same timestamp, so two releases differ only in their bodies.
    write_release(root, version + ".usda", release_usda(version, "2026-01-01T00:00:00+00:00", body));
  }
};

// Traced values: the delta is b minus a as a double, so 0.32 - 0.35 gives -0.02999999999999997.
// Numbers compare by value, so int 3 equals double 3.0 and float3 equals double3. nan never equals
// nan. Integers beyond 2^53 compare exactly. false to true has delta 1.0, and text has none. A
// Scope that appears only in B also reports its purpose and visibility. Composed keys ascend by
// code point: B, b, é.
TEST_F(ReleaseDiffTest, ComposedAndPerLayerChanges) {
  struct Case {
    std::string name, a, b;
    std::vector<std::string> expected;
  };
  const std::string cd_a = "double velmor:current:cd = 0.35", cd_b = "double velmor:current:cd = 0.32";
  const std::vector<Case> cases = {
      {"composed value only", "double mass = 1500", "double mass = 1400",
       {"composed mass: 1500.0 -> 1400.0 (-100.0) []"}},
      {"one layer only", "double velmor:current:cd = 0.3\n" + scopes({{"design_intent", cd_a}}),
       "double velmor:current:cd = 0.3\n" + scopes({{"design_intent", cd_b}}),
       {"layer design_intent velmor:current:cd: 0.35 -> 0.32 (-0.02999999999999997) ['design_intent']"}},
      {"key only in A, vanished from its layer", "double x = 1\n" + scopes({{"prototype", "double x = 1"}}),
       scopes({{"prototype", ""}}),
       {"layer prototype x: 1.0 -> None (None) ['prototype']", "only_in_a ['x']"}},
      {"layer captured by B only", "", scopes({{"benchmark", "double b = 2"}}),
       {"layer benchmark b: None -> 2.0 (None) ['benchmark']",
        "layer benchmark purpose: None -> 'default' (None) ['benchmark']",
        "layer benchmark visibility: None -> 'inherited' (None) ['benchmark']"}},
      {"numbers by value", "int n = 3\nbool t = 1\nfloat3 v = (1, 2, 3)", "double n = 3.0\nint t = 1\ndouble3 v = (1, 2, 3)", {}},
      {"NaN on both sides", "double x = nan\ndouble[] l = [1, nan]", "double x = nan\ndouble[] l = [1, nan]",
       {"composed l: [1.0, nan] -> [1.0, nan] (None) []", "composed x: nan -> nan (nan) []"}},
      {"false to true, a changed text", "bool flag = false\nstring s = \"a\"", "bool flag = true\nstring s = \"b\"",
       {"composed flag: False -> True (1.0) []", "composed s: 'a' -> 'b' (None) []"}},
      {"integers beyond 2^53 differ exactly", "int64 n = 9007199254740993\nuint64 u = 18446744073709551615",
       "int64 n = 9007199254740995\nuint64 u = 18446744073709551615",
       {"composed n: 9007199254740993 -> 9007199254740995 (2.0) []"}},
      {"key moved from design_intent to prototype",
       "double k = 1\n" + scopes({{"design_intent", "double k = 1"}, {"prototype", "double p = 1"}}),
       "double k = 2\n" + scopes({{"design_intent", ""}, {"prototype", "double k = 2\ndouble p = 1"}}),
       {"composed k: 1.0 -> 2.0 (1.0) ['design_intent', 'prototype']",
        "layer design_intent k: 1.0 -> None (None) ['design_intent']",
        "layer prototype k: None -> 2.0 (None) ['prototype']"}},
      {"layer order A's then B's only", "double k = 1\n" + scopes({{"prototype", "double k = 1"}}),
       "double k = 2\n" + scopes({{"design_intent", "double k = 2"}, {"prototype", "double k = 2"}}),
       {"composed k: 1.0 -> 2.0 (1.0) ['prototype', 'design_intent']",
        "layer design_intent k: None -> 2.0 (None) ['design_intent']",
        "layer design_intent purpose: None -> 'default' (None) ['design_intent']",
        "layer design_intent visibility: None -> 'inherited' (None) ['design_intent']",
        "layer prototype k: 1.0 -> 2.0 (1.0) ['prototype']"}},
      {"changed, then appeared, then vanished", scopes({{"prototype", "int z = 1\nint m = 1"}}),
       scopes({{"prototype", "int z = 2\nint a = 1"}}),
       {"layer prototype z: 1 -> 2 (1.0) ['prototype']", "layer prototype a: None -> 1 (None) ['prototype']",
        "layer prototype m: 1 -> None (None) ['prototype']"}},
      {"keys ascending by code point", "int \u00e9 = 1\nint b = 1\nint B = 1", "int \u00e9 = 2\nint b = 2\nint B = 2",
       {"composed B: 1 -> 2 (1.0) []", "composed b: 1 -> 2 (1.0) []", "composed \u00e9: 1 -> 2 (1.0) []"}},
  };
  // Each case uses its own version names a<i> and b<i>, so releases written by earlier cases are
  // never read again.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
    release(a, c.a);
    release(b, c.b);
    const ReleaseDiff d = diff_releases(root, a, b);
    // An error stops this case and prints the reason next to the case name.
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error;
    EXPECT_THAT(lines_of(d), ElementsAreArray(c.expected)) << c.name;
  }
}

// to_value puts product, both release records, composed, layers, only_in_a and only_in_b in that
// order. A record lists its metadata fields and then its file path. The cd delta is 0.28 - 0.3 =
// -0.019999999999999962. mass is only in 1.0 and n only in 1.1, so they do not appear among the
// composed entries.
TEST_F(ReleaseDiffTest, ARecordInThePartsOrder) {
  release("1.0", "double mass = 1500\nstring s = \"x\"\n" + scopes({{"prototype", "double cd = 0.3"}}));
  release("1.1", "int n = 3\nstring s = \"y\"\n" + scopes({{"prototype", "double cd = 0.28"}}));
  // Release files live in a "releases" directory beside the product root file.
  const fs::path dir = root.parent_path() / "releases";
  const ReleaseDiff d = diff_releases(root, "1.0", "1.1");
  auto record = [&](const std::string& v) {
    return "{'version': '" + v + "', 'timestamp': '2026-01-01T00:00:00+00:00', 'notes': '', 'git_commit': None, 'source': '', "
           "'validation_summary': None, 'layers': [], 'path': '" + (dir / (v + ".usda")).string() + "'}";
  };
  EXPECT_EQ(pytext::repr(d.to_value()),
            "{'product': 'car', 'a': " + record("1.0") + ", 'b': " + record("1.1") +
                ", 'composed': [{'key': 's', 'a': 'x', 'b': 'y', 'delta': None, 'layers': []}], "
                "'layers': {'prototype': [{'key': 'cd', 'a': 0.3, 'b': 0.28, 'delta': -0.019999999999999962, 'layers': ['prototype']}]}, "
                "'only_in_a': ['mass'], 'only_in_b': ['n']}");
  // A release against itself: nothing.
  const ReleaseDiff same = diff_releases(root, "1.1", "1.1");
  // A release diffed with itself gives all four parts empty.
  EXPECT_TRUE(same.composed.empty() && same.layers.empty() && same.only_in_a.empty() && same.only_in_b.empty());
}

// A missing version gives an error value instead of a throw. The first side is checked first, so
// 1.2 against 1.3 names 1.2. Versions are quoted as Python repr would quote them: "it's" takes
// double quotes and a tab becomes \t. The product is the root file's stem, so sedan.v2.usda gives
// sedan.v2, even when its directory does not exist.
TEST_F(ReleaseDiffTest, MissingReleasesAreAnsweredAndNamed) {
  release("1.0", "");
  // The product is the root file's name, not its directory's.
  const fs::path other = twin.write("fleet/car.usda", usda("def Xform \"car\"\n{\n}"));
  write_release(other, "1.0.usda", release_usda("1.0", "t"));
  const std::vector<std::tuple<fs::path, std::string, std::string, std::string>> cases = {
      {root, "1.2", "1.0", "no release '1.2' for car"},
      {root, "1.0", "1.2", "no release '1.2' for car"},
      {root, "1.2", "1.3", "no release '1.2' for car"},
      {root, "it's", "1.0", "no release \"it's\" for car"},
      {root, "1.0", "a\tb", "no release 'a\\tb' for car"},
      {other, "1.0", "2", "no release '2' for car"},
      {twin.products() / "none" / "sedan.v2.usda", "1", "1", "no release '1' for sedan.v2"},
  };
  for (const auto& [path, a, b, message] : cases) {
    const ReleaseDiff d = diff_releases(path, a, b);
    EXPECT_EQ(pytext::repr(d.to_value()), "{'status': 'error', 'error': " + pytext::quote(message) + "}") << a << " " << b;
  }
}

// A release file that fails to parse throws usd::Error instead of returning an error value.
TEST_F(ReleaseDiffTest, AReleaseThatDoesNotReadRaises) {
  release("1.0", "");
  write_release(root, "1.1.usda", "#usda 1.0\ndef Xform \"car\" {\n");
  EXPECT_THROW(diff_releases(root, "1.0", "1.1"), usd::Error);
}

// --- rendering ------------------------------------------------------------------------------

ReleaseRecord record(std::string version, std::string timestamp) {
  // A record with only version and timestamp set, and a fixed path that the renderer does not
  // print.
  ReleaseMetadata m;
  m.version = std::move(version);
  m.timestamp = std::move(timestamp);
  return ReleaseRecord{std::move(m), "/p/releases/x.usda"};
}

// Every rendered report shares the product "car" and the 1.0 and 1.1 records, so all cases begin
// with kHead.
ReleaseDiff report(std::vector<DiffEntry> composed, std::map<std::string, std::vector<DiffEntry>> layers = {},
                   std::vector<std::string> only_in_a = {}, std::vector<std::string> only_in_b = {}) {
  return ReleaseDiff{.product = "car",
                     .a = record("1.0", "2026-04-19T10:15:30.123456+00:00"),
                     .b = record("1.1", "2026-04-20T08:00:00+00:00"),
                     .composed = std::move(composed),
                     .layers = std::move(layers),
                     .only_in_a = std::move(only_in_a),
                     .only_in_b = std::move(only_in_b)};
}

// The head cuts each timestamp to 19 characters, so ".123456+00:00" is dropped, and ends with a
// blank line.
const std::string kHead = "release diff \u2014 car\n  from  1.0  2026-04-19T10:15:30\n  to    1.1  2026-04-20T08:00:00\n\n";

// Keys are padded to 22 characters plus a space, and longer keys are not cut. Deltas use signed %g
// form: 999999.7 gives +1e+06 and 123.4567 gives +123.457. Text is shown without quotes. Composed
// entries without layers show [?]. Inside layer blocks, appeared and removed keys are marked, and
// absent sides show (absent). Controls are escaped except the newline, and padding counts the
// escaped width. The timestamp cut counts characters: nine plus ten é.
TEST(ReleaseDiffText, HeadAndEntryLines) {
  const std::string key22(22, 'k'), key30(30, 'w');
  struct Case {
    std::string name;
    ReleaseDiff report;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"key of 22 and of 30 characters, no layer",
       report({{key22, 1, 2, 1.0, {}}, {key30, 0.5, 0.25, -0.25, {"prototype"}}}),
       kHead + "COMPOSED\n  " + key22 + " 1 -> 2  (+1)   [?]\n  " + key30 + " 0.5 -> 0.25  (-0.25)   [prototype]"},
      {"two layers, a text without delta, False -> True",
       report({{"flag", false, true, 1.0, {"design_intent", "prototype"}}, {"name", "a b", "c", std::nullopt, {}}}),
       kHead + "COMPOSED\n  flag                   False -> True  (+1)   [design_intent, prototype]\n"
               "  name                   a b -> c   [?]"},
      {"layer blocks by code point, appeared, removed, changed; last block a layer block",
       report({}, {{"prototype", {{"cd", 0.3, 0.28, 0.28 - 0.3, {"prototype"}},
                                  {"new", Value(), "x", std::nullopt, {"prototype"}},
                                  {"old", 1e-05, Value(), std::nullopt, {"prototype"}}}},
                   {"design_intent", {{"v", List{1.0, 2.0, 3.0}, List{"a", "b"}, std::nullopt, {"design_intent"}}}}}),
       kHead + "LAYER design_intent\n  v                      [1.0, 2.0, 3.0] -> ['a', 'b']\n\n"
               "LAYER prototype\n  cd                     0.3 -> 0.28  (-0.02)\n"
               "  new                    (absent) -> x   [appeared]\n  old                    1e-05 -> (absent)   [removed]"},
      {"deltas in the +g notation",
       report({{"a", 0.0, 0.0, -0.0, {}}, {"b", 0.0, 5e-05, 5e-05, {}}, {"c", 0, 999999.7, 999999.7, {}},
               {"d", std::nan(""), std::nan(""), std::nan(""), {}}, {"e", 0, 123.4567, 123.4567, {}}}),
       kHead + "COMPOSED\n  a                      0.0 -> 0.0  (-0)   [?]\n  b                      0.0 -> 5e-05  (+5e-05)   [?]\n"
               "  c                      0 -> 999999.7  (+1e+06)   [?]\n  d                      nan -> nan  (+nan)   [?]\n"
               "  e                      0 -> 123.4567  (+123.457)   [?]"},
      {"only a key added", report({}, {}, {}, {"k"}), kHead + "  added: k"},
      {"removed and added", report({}, {}, {"m", "n"}, {"k"}), kHead + "  removed entirely: m, n\n  added: k"},
      {"controls shown, line breaks kept, keys padded as shown",
       report({{"\u00fcber\x1b", "a\nb", "c\x1b[2J\r", std::nullopt, {"la\x1byer"}}}, {}, {}, {"k\x07"}),
       kHead + "COMPOSED\n  \u00fcber\\x1b" + std::string(14, ' ') + " a\nb -> c\\x1b[2J\\r   [la\\x1byer]\n\n  added: k\\x07"},
      {"trailing white space of the whole text removed", report({}, {}, {}, {"k \u3000\t"}), kHead + "  added: k"},
      {"a record without version, a short and a long timestamp",
       [] {
         ReleaseDiff r = report({{"k", "x", "y", std::nullopt, {}}});
         r.a = ReleaseRecord{std::nullopt, "/p/releases/x.usda"};
         r.b = record("", "2026-04-2\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9X");
         return r;
       }(),
       "release diff \u2014 car\n  from  ?  \n  to      2026-04-2\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\n\n"
       "COMPOSED\n  k                      x -> y   [?]"},
      {"a short timestamp whole, controls in product and version",
       [] {
         ReleaseDiff r = report({}, {}, {}, {"k"});
         r.product = "c\x1b" "ar";
         r.a = record("1\r", "2026");
         return r;
       }(),
       "release diff \u2014 c\\x1bar\n  from  1\\r  2026\n  to    1.1  2026-04-20T08:00:00\n\n  added: k"},
  };
  // Each case's name is printed when its text does not match.
  for (const Case& c : cases) EXPECT_EQ(render_release_diff(c.report), c.expected) << c.name;
}

// An error renders as "error: " plus the message with controls escaped; the trailing space here is
// kept. A diff with no entries renders the head and "nothing changed".
TEST(ReleaseDiffText, ErrorsAndNothingChanged) {
  EXPECT_EQ(render_release_diff(ReleaseDiff{.status = "error", .error = "no release '1.2' for car"}), "error: no release '1.2' for car");
  EXPECT_EQ(render_release_diff(ReleaseDiff{.status = "error", .error = "bad \x1b[2J "}), "error: bad \\x1b[2J ");
  EXPECT_EQ(render_release_diff(report({})), kHead + "  nothing changed");
}

// Golden texts of whole diffs of frozen releases.
class ReleaseDiffGoldenTest : public ReleaseDiffTest {
 protected:
  testkit::FakePrograms fakes{{"git"}, testkit::FakePrograms::Path::only_fakes};  // git: no commit

  // Freezes the product's current state as `version` with empty notes at the given local time and
  // offset.
  void freeze(const std::string& version, const FreezeTime& at) const {
    ASSERT_TRUE(freeze_release(root, version, "", at).ok()) << version;
  }
  // The root's own attributes over a prototype layer that sets cd.
  void product_with_cd(const std::string& root_body, const std::string& cd) const {
    // Rewrites the product root with root_body and a prototype layer that sets cd over the car
    // prim.
    product(root_body, {{"prototype", "over \"car\"\n{\n    double velmor:current:cd = " + cd + "\n}"}});
  }
};

// 1.0 has mass 1500 and cd 0.3, frozen at 2026-04-19 10:15:30.123456. 1.1 drops mass and sets cd
// 0.28, one day later at 08:00, both at offset zero. The three goldens cover a real diff, a
// release against itself, and a missing version.
TEST_F(ReleaseDiffGoldenTest, WorkedExampleItselfAndMissing) {
  using chr::hours, chr::minutes, chr::seconds, chr::microseconds;
  const chr::local_days day{chr::year{2026} / 4 / 19};
  product_with_cd("    double mass = 1500", "0.3");
  freeze("1.0", FreezeTime{day + hours(10) + minutes(15) + seconds(30) + microseconds(123456), minutes(0)});
  product_with_cd("", "0.28");
  freeze("1.1", FreezeTime{day + chr::days(1) + hours(8), minutes(0)});
  solver::testing::expect_golden("release_diff_1.0_1.1.txt", render_release_diff(diff_releases(root, "1.0", "1.1")));
  solver::testing::expect_golden("release_diff_itself.txt", render_release_diff(diff_releases(root, "1.1", "1.1")));
  solver::testing::expect_golden("release_diff_missing.txt", render_release_diff(diff_releases(root, "1.2", "1.1")));
}

}  // namespace
}  // namespace velmor::releases
