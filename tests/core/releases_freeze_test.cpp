/*
 * Exercises freeze_release and its helpers end to end. Each test builds a product under the
 * fixture twin and freezes it, often with a fixed FreezeTime from at(). It then checks the
 * returned FreezeResult, the written release file and what read_release gives back. git is
 * replaced by fakes whose answers each test picks, often through an ANSWER environment variable,
 * and fakes.calls() records every run. Several tests check that a failed freeze leaves the
 * releases folder empty or untouched, and one races threads on a single version to show exactly
 * one freeze wins.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "core/releases_testing.hpp"
#include "core/solver_fixture.hpp"
#include "support/fake_programs.hpp"
#include "velmor/core/releases.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/platform/workspace.hpp"
#include "velmor/support/process.hpp"

namespace velmor::releases {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace chr = std::chrono;

// 2026-04-19T10:15:30.123456 at the given offset.
FreezeTime at(std::optional<int> offset_minutes = 0, int microseconds = 123456) {
  // A missing offset gives a FreezeTime without one, which iso_text prints with no zone suffix, as
  // FreezeTimeIsStoredAsGiven shows.
  return FreezeTime{chr::local_days(chr::year{2026} / 4 / 19) + chr::hours(10) + chr::minutes(15) + chr::seconds(30) +
                        chr::microseconds(microseconds),
                    offset_minutes ? std::optional(chr::minutes(*offset_minutes)) : std::nullopt};
}

class ReleaseFreezeTest : public ReleaseTest {
 protected:
  // Fake git whose answers each test adds with fakes.add and whose invocations fakes.calls()
  // records, argument list and working directory included.
  testkit::FakePrograms fakes{{"git"}, testkit::FakePrograms::Path::only_fakes};

  // Every file below the directory, by relative path.
  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    // Paths are made relative and then sorted so comparisons do not depend on the directory
    // iteration order; subfolders count as entries too, so a stray folder would also fail an
    // emptiness check.
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ReleaseFreezeTest, GoldenReleaseOfTheFixtureTwin) {
  // Only this exact argument list answers with the short hash; the one-call assertion below shows
  // the freeze asks git once.
  fakes.add({.program = "git", .args = {"rev-parse", "--short", "HEAD"}, .out = "a1b2c3d\n"});
  const fs::path root = twin.copy("car");
  const FreezeResult r = freeze_release(root, "1.0", "first freeze", at());
  // The release goes into a releases folder beside the root file, named after the version plus
  // .usda.
  const fs::path file = root.parent_path() / "releases" / "1.0.usda";
  EXPECT_EQ(pytext::repr(r.to_value()),
            "{'status': 'frozen', 'version': '1.0', 'path': '" + file.string() + "', 'source': '" + root.string() +
                "', 'timestamp': '2026-04-19T10:15:30.123456+00:00', 'git_commit': 'a1b2c3d', 'attributes_captured': 11, "
                "'layers_captured': ['design_intent', 'prototype']}");
  // Compared with a stored golden file, so any change to the layout or value formatting of the
  // written layer shows up here.
  solver::testing::expect_golden("release_1.0.usda", files::read(file));
  const std::vector<testkit::FakeCall> calls = fakes.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"rev-parse", "--short", "HEAD"}));
  // git runs in the product's folder, not the process's current directory.
  EXPECT_EQ(calls[0].cwd, root.parent_path().string());
  // OpenUSD's tools read it, and write it back byte for byte.
  const fs::path copy = twin.products() / "roundtrip.usda";
  // usda_probe runs twice, first to check that the file loads, then to write it out to copy; the
  // timeout keeps a hung tool from stalling the suite.
  for (const process::Argv& argv : {process::Argv{testkit::tool_path("usda_probe"), "check", file.string()},
                                    process::Argv{testkit::tool_path("usda_probe"), "roundtrip", file.string(), copy.string()}}) {
    const process::Result probe = process::run(argv, {.timeout = chr::seconds(60)});
    EXPECT_EQ(probe.returncode, 0) << probe.err;
  }
  // Byte equality means the freeze writes exactly the text the probe's writer produces for the
  // same layer.
  EXPECT_EQ(files::read(copy), files::read(file));
  // The reader gives back what was frozen.
  const std::optional<ReleaseSnapshot> s = read_release(root, "1.0");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->metadata.metadata->validation_summary, "aero 1/2 pass (cd FAIL)");
  EXPECT_EQ(s->metadata.metadata->source, "products/car/car.usda");
}

TEST_F(ReleaseFreezeTest, FailuresAreAnsweredInOrder) {
  const fs::path root = product("double mass = 1");
  const fs::path releases = root.parent_path() / "releases";
  // Relative roots resolve against this directory, which is why the not-found message shows an
  // absolute path.
  CurrentDir here(twin.products());
  // A missing root is reported before the version is looked at; empty and whitespace-only versions
  // are refused, and repr escapes the tab as \t.
  EXPECT_EQ(freeze_release("car/none.usda", "1").error, "Product USD not found: " + (twin.products() / "car/none.usda").string());
  EXPECT_EQ(freeze_release(root, "").error, "Invalid version: ''");
  EXPECT_EQ(freeze_release(root, "   ").error, "Invalid version: '   '");
  EXPECT_EQ(freeze_release(root, " \t").error, "Invalid version: ' \\t'");
  // None of these early failures creates the releases folder.
  EXPECT_FALSE(fs::exists(releases));

  ASSERT_TRUE(freeze_release(root, "beta_1", "", at()).ok());
  const std::string first = files::read(releases / "beta_1.usda");
  // "beta 1" sanitises to beta_1 and so collides with the first release; the message uses the
  // sanitised name and the existing file stays byte for byte the same.
  const FreezeResult again = freeze_release(root, "beta 1");
  EXPECT_EQ(pytext::repr(again.to_value()),
            "{'status': 'error', 'error': 'Release beta_1 already exists at " + (releases / "beta_1.usda").string() +
                ". Releases are immutable \u2014 create a new version.'}");
  EXPECT_EQ(files::read(releases / "beta_1.usda"), first);

  // A prim is defined but the layer names no default prim.
  const fs::path flat = twin.write("flat/flat.usda", usda("def Xform \"car\"\n{\n}", {}, ""));
  EXPECT_EQ(freeze_release(flat, "1").error, "Product USD has no default prim");
  // Unlike the checks above, this failure comes after the releases folder is made, so the folder
  // exists but stays empty.
  EXPECT_TRUE(fs::is_directory(flat.parent_path() / "releases"));
  EXPECT_TRUE(fs::is_empty(flat.parent_path() / "releases"));

  // With the folder read-only the temporary file cannot be created; permissions are restored
  // before asserting so later cleanup can still remove it.
  fs::permissions(releases, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string release = (releases / "2.usda").string();
  const bool refused = freeze_release(root, "2").error == "Could not create release layer at " + release +
                                                              ": cannot create a temporary file beside '" + release +
                                                              "': Permission denied";
  fs::permissions(releases, fs::perms::owner_all);
  // root ignores directory permissions, so the refusal is only asserted for other users.
  if (::geteuid() != 0) {
    EXPECT_TRUE(refused);
  }
}

// A release file's name, or its whole path, beyond what the releases folder takes fails at
// the creation, before git or the summary run, and leaves nothing in the folder.
TEST_F(ReleaseFreezeTest, ANameBeyondTheFolderLimitsFailsAtTheCreation) {
  std::string deep;  // components of 200 characters, the twin's own path still well within limits
  // Each component uses its own letter; 19 of them add 19 × 201 = 3819 characters to the twin's
  // path.
  for (int i = 0; i < 19; ++i) deep += std::string(200, static_cast<char>('a' + i)) + "/";
  // In the name case 300 v's plus ".usda" make 305 bytes against 255; in the path case the
  // 200-byte name fits but the deep path does not.
  const struct Case {
    std::string what;
    fs::path root;
    std::string version;
    std::string why;  // how the message goes on, a regular expression
  } cases[] = {
      {"name", product("double mass = 1"), std::string(300, 'v'), "its name has 305 bytes, the folder takes 255"},
      {"path", twin.write(deep + "car/car.usda", usda("def Xform \"car\"\n{\n}")), std::string(200, 'v'),
       // the release's path at the folder's limit, or its temporary's beyond it
       "(its path has [0-9]+ bytes, the folder takes [0-9]+|cannot create a temporary file beside .*: File name too long)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path releases = c.root.parent_path() / "releases";
    const std::string said = "Could not create release layer at " + (releases / (c.version + ".usda")).string() + ": ";
    const std::string error = freeze_release(c.root, c.version).error;
    // ASSERT stops here on a wrong prefix, so the substr below never slices past the end of a
    // shorter message.
    ASSERT_THAT(error, ::testing::StartsWith(said));
    EXPECT_THAT(error.substr(said.size()), ::testing::MatchesRegex(c.why));
    // Nothing is left in the folder, not even a temporary file.
    EXPECT_TRUE(fs::is_empty(releases));
  }
  // git is never run, because creation fails before the commit lookup.
  EXPECT_THAT(fakes.calls(), IsEmpty());
}

// The root file is taken where its links lead, also a link whose target is gone.
TEST_F(ReleaseFreezeTest, RootLinksAreFollowed) {
  const fs::path root = product("double mass = 1");
  const fs::path linked = twin.products() / "linked.usda", dangling = twin.products() / "dangling.usda";
  fs::create_symlink(root, linked);
  // A relative target, resolved from the link's own folder, that does not exist.
  fs::create_symlink("car/moved/car.usda", dangling);
  const FreezeResult r = freeze_release(linked, "1");
  // Results name the link's target and its folder, not the link.
  EXPECT_EQ(r.path, (root.parent_path() / "releases" / "1.usda").string());
  EXPECT_EQ(r.source, root.string());
  // The error names where the dangling link leads, and release_path still follows it to place the
  // release beside that missing target.
  EXPECT_EQ(freeze_release(dangling, "1").error, "Product USD not found: " + (root.parent_path() / "moved" / "car.usda").string());
  EXPECT_EQ(release_path(dangling, "1"), root.parent_path() / "moved" / "releases" / "1.usda");
}

TEST_F(ReleaseFreezeTest, VersionsAreSanitisedIntoTheFileName) {
  const fs::path root = product("double mass = 1");
  // Outer whitespace is trimmed, Unicode spaces included; each run of other characters (slash,
  // tab, spaces with '!', each non-ASCII letter) becomes one underscore, while dots and ASCII
  // letters stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" 2.1 ", "2.1"}, {"release 2/beta", "release_2_beta"}, {"../x", ".._x"}, {"\u00fcn\u00ef", "_n_"},
      {"a  !!b", "a_b"}, {"\u2003v1\u3000", "v1"}, {"a\tc", "a_c"}};
  for (const auto& [given, stem] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(sanitise_version(given), stem);
    const FreezeResult r = freeze_release(root, given);
    EXPECT_EQ(r.version, stem);
    EXPECT_EQ(r.path, (root.parent_path() / "releases" / (stem + ".usda")).string());
    // read_release sanitises the raw input the same way, so it finds the file.
    EXPECT_EQ(read_release(root, given)->metadata.metadata->version, stem);
  }
}

TEST_F(ReleaseFreezeTest, InputLayersBecomeScopesInFixedOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> layers;
    std::vector<std::string> captured;
    std::vector<std::string> scopes;
  };
  // The first case lists prototype first, yet design_intent still comes first in both lists. In
  // the second, only prototype has attributes on the prim and is captured, benchmark gets an empty
  // scope, manufacturing lacks the prim, and twin and prototype.v2 are in neither list.
  const std::vector<Case> cases = {
      {"two layers, weaker listed first",
       {{"prototype", "over \"car\" {\n double a = 1\n}"}, {"design_intent", "over \"car\" {\n double b = 2\n}"}},
       {"design_intent", "prototype"},
       {"design_intent", "prototype"}},
      {"prim without attributes, layer without the prim, layer of another name",
       {{"benchmark", "over \"car\" {\n}"}, {"manufacturing", "over \"other\" {\n double a = 1\n}"},
        {"twin", "over \"car\" {\n double t = 1\n}"}, {"prototype.v2", "over \"car\" {\n double p = 1\n}"}},
       {"prototype"},
       {"prototype", "benchmark"}},
      {"no sublayers", {}, {}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh product folder, and versions count up so names never collide.
    fs::remove_all(twin.products() / "car");
    const fs::path root = product("double mass = 1", c.layers);
    const std::string version = std::to_string(++n);
    const FreezeResult r = freeze_release(root, version);
    EXPECT_EQ(r.layers_captured, c.captured);
    const std::optional<ReleaseSnapshot> s = read_release(root, version);
    EXPECT_EQ(s->metadata.metadata->layers, c.captured);
    std::vector<std::string> scopes;
    for (const auto& [name, attributes] : s->layer_attributes) scopes.push_back(name.as_string());
    EXPECT_EQ(scopes, c.scopes);
    // The layers prim is written only when at least one scope exists.
    EXPECT_EQ(files::read(r.path).find("def \"layers\"") != std::string::npos, !c.scopes.empty());
  }
}

TEST_F(ReleaseFreezeTest, OnlyAuthoredProductValuesAreCopied) {
  // declared has no value and blocked is set to None; the product's own velmor:release:notes is
  // overwritten by the freeze's empty notes, and the layer's velmor:release:x is not copied.
  const fs::path root = product(R"(
    double documented = 2 (
        doc = "with doc"
    )
    custom int declared
    double blocked = None
    custom string velmor:release:notes = "old"
    float plain = 1.5)",
                                {{"prototype", "over \"car\" {\n custom string velmor:release:x = \"y\"\n double p = 1\n}"}});
  const FreezeResult r = freeze_release(root, "1", "", at());
  EXPECT_EQ(r.attributes_captured, 3);
  const std::string text = files::read(r.path);
  // Metadata such as doc travels with the value, and each copied attribute is written as custom.
  EXPECT_THAT(text, HasSubstr("    custom double documented = 2 (\n        doc = \"with doc\"\n    )\n"));
  EXPECT_THAT(text, HasSubstr("    custom float plain = 1.5\n"));
  EXPECT_THAT(text, HasSubstr("    custom string velmor:release:notes = \"\"\n"));
  // Schema attributes like xformOpOrder, purpose and visibility are not authored in this product,
  // so they are not copied.
  for (const char* absent : {"declared", "blocked", "velmor:release:x", "xformOpOrder", "purpose", "visibility"})
    EXPECT_THAT(text, Not(HasSubstr(absent))) << absent;
  EXPECT_THAT(text, HasSubstr("    custom double p = 1\n"));
}

TEST_F(ReleaseFreezeTest, GitCommitOnlyWhenGitNamesOne) {
  const fs::path root = product("double mass = 1");
  // The ANSWER variable picks blank output, a failing exit, or output holding a byte that is not
  // valid UTF-8.
  fakes.add({.program = "git", .args = {}, .out = "  \n", .when_env = {{"ANSWER", "blank"}}});
  fakes.add({.program = "git", .args = {}, .exit = 128, .err = "fatal: not a git repository\n", .when_env = {{"ANSWER", "fail"}}});
  fakes.add({.program = "git", .args = {}, .out = "\xff" "beef\n", .when_env = {{"ANSWER", "bytes"}}});
  testkit::EnvGuard env;
  for (const char* answer : {"blank", "fail"}) {
    env.set("ANSWER", answer);
    // Whitespace-only output and a nonzero exit both mean no commit.
    EXPECT_EQ(read_git_commit(root.parent_path()), std::nullopt) << answer;
  }
  env.set("ANSWER", "bytes");
  // The invalid byte becomes a replacement character instead of failing the lookup.
  EXPECT_EQ(read_git_commit(root.parent_path()), "\ufffd" "beef");
  EXPECT_EQ(read_git_commit(twin.products() / "missing"), std::nullopt);
  {
    // With no argument the lookup starts from the workspace root; a workspace service that throws
    // gives no commit rather than an error.
    platform::ScopedServices no_root([] {
      platform::Services s;
      s.workspace_root = []() -> fs::path { throw Error("no workspace"); };
      return s;
    }());
    EXPECT_EQ(read_git_commit(), std::nullopt);
  }
  read_git_commit();
  // Outside that override git runs in the canonical path of the default workspace root.
  EXPECT_EQ(fakes.calls().back().cwd, fs::canonical(platform::workspace_root()).string());
  env.set("ANSWER", "fail");
  // A failed lookup leaves no git_commit attribute in the file, and reading it back gives none.
  const FreezeResult r = freeze_release(root, "1");
  EXPECT_EQ(r.git_commit, std::nullopt);
  EXPECT_THAT(files::read(r.path), Not(HasSubstr("git_commit")));
  EXPECT_EQ(read_release(root, "1")->metadata.metadata->git_commit, std::nullopt);
}

// A Ctrl-C at a terminal reaches git as well (one foreground process group), so a lookup cut
// short says nothing about the product being outside git: the freeze stops and writes nothing.
TEST_F(ReleaseFreezeTest, ACommitLookupCutShortStopsTheFreeze) {
  const fs::path root = product("double mass = 1");
  // The SIGINT rule still prints a hash, so a lookup cut short is rejected even when its output
  // looks usable.
  const std::vector<std::pair<std::string, testkit::FakeRule>> cases = {
      {"SIGINT", {.program = "git", .out = "a1b2c3d\n", .signal = SIGINT}},
      {"SIGKILL", {.program = "git", .signal = SIGKILL}},
  };
  // The last rule has no condition and serves the "answers" run, where no conditioned rule
  // matches.
  fakes.add({.program = "git", .delay = 30, .when_env = {{"ANSWER", "late"}}});
  // Taken by value so each rule can gain its when_env without changing cases.
  for (auto [cut, rule] : cases) {
    rule.when_env = {{"ANSWER", cut}};
    fakes.add(rule);
  }
  fakes.add({.program = "git", .out = "a1b2c3d\n"});
  testkit::EnvGuard env;
  for (const auto& [cut, rule] : cases) {
    env.set("ANSWER", cut);
    // Here the freeze throws rather than returning an error result, and the message names the
    // signal.
    EXPECT_THAT([&] { freeze_release(root, "1"); },
                ThrowsMessage<RuntimeError>(AllOf(HasSubstr("Release 1 not frozen"), HasSubstr(cut),
                                                  HasSubstr("Nothing was written"))));
    EXPECT_THAT(entries(root.parent_path() / "releases"), IsEmpty()) << cut;
    // The lookup on its own still reports no commit; only the freeze turns a cut-short lookup into
    // an error.
    EXPECT_EQ(read_git_commit(root.parent_path()), std::nullopt) << cut;
  }
  // Past its time limit git is taken as naming no commit, as when it is missing.
  env.set("ANSWER", "late");
  // The delayed answer overruns the lookup's time limit, so version 0 freezes without a commit.
  EXPECT_EQ(freeze_release(root, "0").git_commit, std::nullopt);
  env.set("ANSWER", "answers");
  // Version 1 is still free because the cut-short freezes wrote nothing.
  EXPECT_EQ(freeze_release(root, "1").git_commit, "a1b2c3d");
}

TEST_F(ReleaseFreezeTest, SourceIsRelativeToTheWorkspaceByWholeComponents) {
  // Workspaces are normalised lexically (trailing or doubled slashes, "."). They match only whole
  // components, so /w is no prefix of /w2. A workspace holding ".." or a relative one leaves the
  // source absolute, and under "/" every path loses its leading slash.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/w", "/w/products/car/car.usda", "products/car/car.usda"},
      {"/w/", "/w/car.usda", "car.usda"},
      {"//w/./products//", "/w/products/car/car.usda", "car/car.usda"},
      {"/w", "/w2/car/car.usda", "/w2/car/car.usda"},
      {"/w/../w", "/w/car/car.usda", "/w/car/car.usda"},
      {"w", "/w/car/car.usda", "/w/car/car.usda"},
      {"/", "/w/car.usda", "w/car.usda"},
  };
  for (const auto& [workspace, root, stored] : cases) EXPECT_EQ(source_text(root, workspace), stored) << workspace << " " << root;
  const fs::path root = product("double mass = 1");
  platform::ScopedServices services([&] {
    platform::Services s;
    // The workspace becomes the products folder, so the stored source drops that prefix while the
    // result's source stays absolute.
    s.workspace_root = [dir = twin.products()] { return dir; };
    return s;
  }());
  const FreezeResult r = freeze_release(root, "1");
  EXPECT_EQ(read_release(root, "1")->metadata.metadata->source, "car/car.usda");
  EXPECT_EQ(r.source, root.string());
}

TEST_F(ReleaseFreezeTest, FreezeTimeIsStoredAsGiven) {
  // Fractions print at six digits and only when not zero; no offset gives no suffix, and -210
  // minutes prints as -03:30.
  const std::vector<std::pair<FreezeTime, std::string>> cases = {
      {at(), "2026-04-19T10:15:30.123456+00:00"},
      {at(0, 0), "2026-04-19T10:15:30+00:00"},
      {at(std::nullopt, 5), "2026-04-19T10:15:30.000005"},
      {at(-(3 * 60 + 30)), "2026-04-19T10:15:30.123456-03:30"},
      {at(5 * 60 + 45, 0), "2026-04-19T10:15:30+05:45"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(time.iso_text(), text);
  // Without a given time the freeze stamps a zero offset, and the same text is stored in the file.
  const FreezeResult r = freeze_release(product("double mass = 1"), "1");
  EXPECT_THAT(r.timestamp, EndsWith("+00:00"));
  EXPECT_THAT(files::read(r.path), HasSubstr("velmor:release:timestamp = \"" + r.timestamp + "\""));
}

TEST_F(ReleaseFreezeTest, BadTargetRaisesAndLeavesNoFileUntilFixed) {
  const std::string history = "string[] resultsHistory = [\"domain=aero|cd=0.3\"]\n";
  const fs::path root = product(history + "string velmor:target:cd_max = \"abc\"");
  // A cd_max target that is not a number throws ValueError before any file is created.
  EXPECT_THROW(freeze_release(root, "1.0"), ValueError);
  EXPECT_THAT(entries(root.parent_path() / "releases"), ElementsAre());
  // Rewrites the same product with a numeric target; the same version then freezes, since nothing
  // was left behind.
  product(history + "string velmor:target:cd_max = \"0.31\"");
  EXPECT_TRUE(freeze_release(root, "1.0").ok());
  EXPECT_THAT(entries(root.parent_path() / "releases"), ElementsAre("1.0.usda"));
}

TEST_F(ReleaseFreezeTest, RacingThreadsFreezeOneVersionOnce) {
  const fs::path root = twin.copy("car");
  std::vector<FreezeResult> results(8);
  {
    std::vector<std::jthread> threads;
    // Eight threads race for one version; the jthreads join at the end of the block, so every
    // result is set afterwards.
    for (FreezeResult& r : results) threads.emplace_back([&] { r = freeze_release(root, "1.0", "", at()); });
  }
  int frozen = 0;
  for (const FreezeResult& r : results) {
    if (r.ok()) ++frozen;
    else EXPECT_THAT(r.error, HasSubstr("Release 1.0 already exists at"));
  }
  // Exactly one freeze wins and no temporary file is left; the others report that the release
  // already exists.
  EXPECT_EQ(frozen, 1);
  EXPECT_THAT(entries(root.parent_path() / "releases"), ElementsAre("1.0.usda"));
  EXPECT_EQ(read_release(root, "1.0")->attributes.size(), 12u);
}

}  // namespace
}  // namespace velmor::releases
