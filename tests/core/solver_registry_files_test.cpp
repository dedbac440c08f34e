// The registry files, the merged registry and its cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/solver_fixture.hpp"

namespace velmor::solver::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Keys of the merged registry in order, so tests check both membership and ordering.
std::vector<std::string> aliases(const RecordPtr& reg) {
  std::vector<std::string> out;
  for (const auto& [alias, entry] : reg->as_mapping()) out.push_back(alias.as_string());
  return out;
}

// Three built-ins in non-alphabetical order, so insertion order shows in the merged keys. One of
// them is defined by an endpoint and has no image, and there are two domains.
constexpr const char* kDefaults = R"(solvers:
  zeta:
    image: ghcr.io/acme/zeta:1
    tier: builtin
    domains: [aero]
  alpha:
    image: ghcr.io/acme/alpha:1
    tier: builtin
  hosted:
    endpoint: https://solver.example/api
    tier: builtin
domains:
  aero: {default: zeta, status: active}
  thermal: {}
)";

class RegistryFilesTest : public SolverTest {};

// Built-ins come first in shipped order, then user entries in file order. A user entry with a
// built-in's alias is dropped with a log, and a non-mapping entry is ignored.
TEST_F(RegistryFilesTest, MergesBuiltinsThenUserEntriesAndBuiltinsWin) {
  write_defaults(kDefaults);
  write_user(R"(solvers:
  mine: {image: me/mine:2, tier: community}
  alpha: {image: me/fake-alpha:9}
  7: {image: me/seven:1}
  '7': {image: me/seven-again:1}
  broken: just text
)");
  RecordPtr reg = _registry();
  EXPECT_THAT(aliases(reg), ElementsAre("zeta", "alpha", "hosted", "mine", "7"));
  EXPECT_EQ(reg->get("alpha").get("image"), Value("ghcr.io/acme/alpha:1"));
  EXPECT_EQ(reg->get("mine"), Value(Mapping{{"image", "me/mine:2"}, {"tier", "community"}}));
  // A user entry whose alias repeats an earlier one's text is skipped without naming a built-in.
  EXPECT_EQ(reg->get("7").get("image"), Value("me/seven:1"));
  // Only two messages, so the repeated "7" logs nothing.
  EXPECT_THAT(messages(), ElementsAre("User solver 'alpha' shadows built-in — skipped",
                                      "Registry entry 'broken' is not a mapping - ignored"));
  // The shadowing message is logged at debug level.
  EXPECT_EQ(records()[0].level, log::Level::debug);
}

// Mirror values replace images in the merged registry and record the previous image under
// mirrored_from, appended last. Unknown aliases and entries without an image are logged and
// ignored.
TEST_F(RegistryFilesTest, MirrorRedirectsImagesInPlace) {
  write_defaults(kDefaults);
  write_user("solvers:\n  mine: {image: me/mine:2, mirrored_from: old}\n");
  write_mirror(R"(solvers:
  alpha: mirror.local/acme/alpha:1
  mine: mirror.local/me/mine:2
  ghost: mirror.local/ghost:1
  hosted: mirror.local/hosted:1
)");
  RecordPtr reg = _registry();
  EXPECT_THAT(aliases(reg), ElementsAre("zeta", "alpha", "hosted", "mine"));
  EXPECT_EQ(reg->get("alpha"), Value(Mapping{{"image", "mirror.local/acme/alpha:1"},
                                             {"tier", "builtin"},
                                             {"mirrored_from", "ghcr.io/acme/alpha:1"}}));
  // An entry that already had mirrored_from keeps the key's place.
  const Mapping& mine = reg->get("mine").as_mapping();
  // mirrored_from stays second but now holds the entry's prior image instead of "old".
  EXPECT_EQ(mine.entries()[1].first, Value("mirrored_from"));
  EXPECT_EQ(mine.entries()[1].second, Value("me/mine:2"));
  EXPECT_THAT(messages(), ElementsAre("Registry mirror names unknown solver 'ghost' - ignored",
                                      "Registry mirror names 'hosted', which declares no image - ignored"));
  // The shipped document itself is untouched.
  EXPECT_EQ(_load_defaults().get("solvers").get("alpha").get("image"), Value("ghcr.io/acme/alpha:1"));
}

// A mapping under "solvers" is used and other top-level keys ignored. Otherwise the top level is
// the mirror, so "solvers: x" becomes an entry. Only non-blank strings are kept, untrimmed, and
// keys become text.
TEST_F(RegistryFilesTest, MirrorDocumentForms) {
  struct Case {
    const char* text;
    Value expected;
  };
  const Case cases[] = {
      {"solvers: {a: r}\nb: s\n", Mapping{{"a", "r"}}},
      {"a: r\nsolvers: null\n", Mapping{{"a", "r"}}},
      {"solvers: x\n", Mapping{{"solvers", "x"}}},
      {"a: 5\nb: ''\nc: '   '\nd: ' r '\n7: seven\ne: [x]\nf: null\n", Mapping{{"d", " r "}, {"7", "seven"}}},
  };
  for (const Case& c : cases) {
    write_mirror(c.text);
    EXPECT_EQ(_load_mirror(), c.expected) << c.text;
  }
  // None of these forms logs anything.
  EXPECT_THAT(messages(), IsEmpty());

  // A list document or invalid YAML gives an empty mirror and one warning each.
  write_mirror("- a\n- b\n");
  EXPECT_EQ(_load_mirror(), Value(Mapping{}));
  write_mirror("a: [unclosed\n");
  EXPECT_EQ(_load_mirror(), Value(Mapping{}));
  const std::string path = (velmor_home() / "registry-mirror.yaml").string();
  ASSERT_EQ(messages().size(), 2u);
  EXPECT_EQ(messages()[0], "Registry mirror at " + path + " is not a mapping - ignored");
  EXPECT_THAT(messages()[1], HasSubstr("Invalid registry mirror YAML at " + path + ": "));
}

// A cache hit only queries the status of files and reads none, returning the same shared record.
TEST_F(RegistryFilesTest, CacheHitCostsTwoStatusQueriesAndNoRead) {
  write_defaults(kDefaults);
  RecordPtr first = _registry();
  const RegistryFileAccess before = registry_file_access();
  RecordPtr second = _registry();
  const RegistryFileAccess after = registry_file_access();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(after.status_queries - before.status_queries, 2u);
  EXPECT_EQ(after.reads - before.reads, 0u);
}

// A change to the user file, or the mirror appearing or being removed, each rebuild the merged
// registry.
TEST_F(RegistryFilesTest, RebuildsWhenAWatchedFileChangesAppearsOrGoes) {
  write_defaults(kDefaults);
  RecordPtr base = _registry();

  write_user("solvers:\n  mine: {image: me/mine:1}\n");
  RecordPtr with_user = _registry();
  EXPECT_NE(with_user.get(), base.get());
  EXPECT_TRUE(with_user->find("mine"));

  write_user("solvers:\n  mine: {image: me/mine:2}\n");  // same size, replaced at once
  EXPECT_EQ(_registry()->get("mine").get("image"), Value("me/mine:2"));

  write_mirror("mine: mirror/mine:2\n");
  EXPECT_EQ(_registry()->get("mine").get("image"), Value("mirror/mine:2"));
  fs::remove(velmor_home() / "registry-mirror.yaml");
  EXPECT_EQ(_registry()->get("mine").get("image"), Value("me/mine:2"));
}

// Editing the shipped defaults leaves the cached registry in place until _registry_reload.
// _domain_meta reads the defaults fresh instead.
TEST_F(RegistryFilesTest, ShippedFileIsNotWatched) {
  write_defaults(kDefaults);
  RecordPtr before = _registry();
  write_defaults("solvers:\n  other: {image: x/other:1, tier: builtin}\ndomains: {aero: {}}\n");
  EXPECT_EQ(_registry().get(), before.get());
  EXPECT_EQ(_domain_meta(), Value(Mapping{{"aero", Mapping{}}}));  // read anew on every call
  _registry_reload();
  EXPECT_THAT(aliases(_registry()), ElementsAre("other"));
}

// Without a defaults file, each build warns and uses empty solvers and domains, and user entries
// still appear.
TEST_F(RegistryFilesTest, MissingDefaultsWarnOnEveryBuild) {
  write_user("solvers:\n  mine: {image: me/mine:1}\n");
  EXPECT_THAT(aliases(_registry()), ElementsAre("mine"));
  _registry_reload();
  _registry();
  const std::string path = (data_dir() / "solvers-defaults.yaml").string();
  const std::string warning = "Built-in solver defaults not found at " + path + " — using empty registry";
  EXPECT_THAT(messages(), ElementsAre(warning, warning));
  EXPECT_EQ(_load_defaults(), Value(Mapping{{"solvers", Mapping{}}, {"domains", Mapping{}}}));
  EXPECT_EQ(_domain_meta(), Value(Mapping{}));
}

// A non-mapping defaults document falls back silently; invalid YAML falls back with one warning.
TEST_F(RegistryFilesTest, DefaultsThatAreNotAMappingOrNotYaml) {
  write_defaults("- a\n");
  EXPECT_EQ(_load_defaults(), Value(Mapping{{"solvers", Mapping{}}, {"domains", Mapping{}}}));
  EXPECT_THAT(messages(), IsEmpty());
  write_defaults("solvers: [unclosed\n");
  EXPECT_EQ(_load_defaults(), Value(Mapping{{"solvers", Mapping{}}, {"domains", Mapping{}}}));
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_THAT(messages()[0], HasSubstr("Invalid solver defaults YAML: "));
}

// Every form yields an empty solvers mapping. Only a list document and invalid YAML mark the file
// unreadable, and only invalid YAML warns.
TEST_F(RegistryFilesTest, UserRegistryForms) {
  struct Case {
    const char* text;
    bool unreadable;
    size_t warnings;
  };
  const Case cases[] = {
      {"solvers:\n", false, 0},         // null solvers
      {"", false, 0},                   // empty file
      {"   \n", false, 0},              // white space only
      {"- a\n- b\n", true, 0},          // a list: not a registry, never overwritten
      {"solvers: [unclosed\n", true, 1},  // invalid YAML
      {"other: 1\n", false, 0},         // no solvers key
  };
  for (const Case& c : cases) {
    clear_logs();
    write_user(c.text);
    UserRegistry user = _load_user_registry();
    EXPECT_EQ(user.solvers, Value(Mapping{})) << c.text;
    EXPECT_EQ(user.unreadable.has_value(), c.unreadable) << c.text;
    EXPECT_EQ(messages().size(), c.warnings) << c.text;
  }
  // With invalid user YAML the merged registry still builds from the built-ins and logs once.
  write_defaults(kDefaults);
  write_user("solvers: [unclosed\n");
  clear_logs();
  EXPECT_THAT(aliases(_registry()), ElementsAre("zeta", "alpha", "hosted"));
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_THAT(messages()[0], HasSubstr("Invalid solver registry YAML: "));
}

// A solvers value that is a sequence throws TypeError on each call rather than being cached or
// skipped. A valid file afterwards recovers.
TEST_F(RegistryFilesTest, UserSolversOfAnotherKindFailEveryCall) {
  write_defaults(kDefaults);
  RecordPtr good = _registry();
  write_user("solvers: [a, b]\n");
  EXPECT_THROW(_registry(), TypeError);
  EXPECT_THROW(_registry(), TypeError);
  EXPECT_THROW(_load_user_registry(), TypeError);
  write_user("solvers: {}\n");
  EXPECT_THAT(aliases(_registry()), ElementsAre("zeta", "alpha", "hosted"));
}

// Bytes that are not valid UTF-8 raise ValueError instead of reading as an empty registry.
TEST_F(RegistryFilesTest, InvalidUtf8IsAnErrorNotAnEmptyPart) {
  write_user("solvers:\n  a: {image: \"\xff\"}\n");
  EXPECT_THROW(_load_user_registry(), ValueError);
}

// Saving creates the missing home directory and writes only a "solvers" key. Aliases and nested
// keys are sorted, and no temporary sibling is left.
TEST_F(RegistryFilesTest, SaveWritesOnlySolversSortedThroughATmpSibling) {
  fs::remove_all(velmor_home());
  _save_user_registry(Mapping{{"zed", Mapping{{"tier", "community"}, {"image", "z/zed:1"}}},
                              {"abc", Mapping{{"image", "a/abc:1"}, {"cert", Mapping{{"signature", "ff"}}}}}});
  const fs::path path = velmor_home() / "solvers-registry.yaml";
  EXPECT_EQ(read_file(path),
            "solvers:\n"
            "  abc:\n"
            "    cert:\n"
            "      signature: ff\n"
            "    image: a/abc:1\n"
            "  zed:\n"
            "    image: z/zed:1\n"
            "    tier: community\n");
  EXPECT_FALSE(fs::exists(velmor_home() / "solvers-registry.tmp"));

  // Other top-level keys such as domains are dropped on the next save, and non-ASCII text is
  // written unescaped.
  write_user("domains: {aero: {}}\nsolvers:\n  x: {image: ünï/x:1}\n");
  UserRegistry user = _load_user_registry();
  _save_user_registry(user.solvers);
  EXPECT_EQ(read_file(path), "solvers:\n  x:\n    image: ünï/x:1\n");
}

}  // namespace
}  // namespace velmor::solver::testing
