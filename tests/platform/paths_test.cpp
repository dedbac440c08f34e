#include "velmor/platform/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>

#include "fixture.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/yaml.hpp"
#include "velmor/version.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

class PathsTest : public platform_test::PlatformTest {};

TEST_F(PathsTest, HomeFollowsVelmorHomeThenTheUsersHome) {
  struct Case {
    std::optional<std::string> velmor_home, home;
    fs::path expected;
  } cases[] = {
      {"/srv/velmor", "/home/u", "/srv/velmor"},
      {"relative/home", "/home/u", "relative/home"},  // taken literally
      {"~/v", "/home/u", "~/v"},                      // no shorthand expansion
      {"", "/home/u", "/home/u/.velmor"},             // empty counts as unset
      {std::nullopt, "/home/u", "/home/u/.velmor"},
  };
  for (const Case& c : cases) {
    set_env("VELMOR_HOME", c.velmor_home);
    set_env("HOME", c.home);
    EXPECT_EQ(platform::velmor_home(), c.expected) << c.velmor_home.value_or("(unset)");
  }
}

TEST_F(PathsTest, HomeWithoutHomeVariableIsTheAccountsHome) {
  set_env("VELMOR_HOME", std::nullopt);
  set_env("HOME", std::nullopt);
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(platform::velmor_home(), fs::path(account->pw_dir) / ".velmor");
}

TEST_F(PathsTest, VersionIsTheLibrarysUnlessReplaced) {
  EXPECT_EQ(platform::installed_version(), kVersion);
  platform::Services s;
  s.installed_version = [] { return std::string("9.9.9"); };
  s.velmor_home = [] { return fs::path("/elsewhere"); };
  platform::ScopedServices scope(std::move(s));
  EXPECT_EQ(platform::installed_version(), "9.9.9");
  EXPECT_EQ(platform::velmor_home(), "/elsewhere");
}

TEST_F(PathsTest, DataDirSitsBesideTheLoadedLibraryAndHoldsTheDefaults) {
  fs::path data = platform::data_dir();
  EXPECT_TRUE(data.is_absolute());
  EXPECT_EQ(data.filename(), "data");
  EXPECT_EQ(data.parent_path().filename(), "velmor");
  EXPECT_TRUE(fs::is_regular_file(data / "solvers-defaults.yaml")) << data;

  platform::Services s;
  s.data_dir = [this] { return dir_; };
  platform::ScopedServices scope(std::move(s));
  EXPECT_EQ(platform::data_dir(), dir_);
}

// The registry reads this file: every domain names a shipped solver as its default and carries
// a status, and every shipped solver is a built-in placed in a listed domain.
TEST_F(PathsTest, ShippedDefaultsAreAConsistentRegistry) {
  Value doc = yaml::load(files::read(platform::data_dir() / "solvers-defaults.yaml"));
  ASSERT_TRUE(doc.get("solvers").is_mapping());
  ASSERT_TRUE(doc.get("domains").is_mapping());
  const Mapping& solvers = doc.get("solvers").as_mapping();
  const Mapping& domains = doc.get("domains").as_mapping();
  EXPECT_TRUE(domains.contains("aero"));
  EXPECT_TRUE(domains.contains("dynamics"));
  for (const auto& [name, meta] : domains) {
    const std::string& status = meta.get("status").as_string();
    EXPECT_TRUE(status == "active" || status == "planned") << name.as_string();
    EXPECT_TRUE(solvers.contains(meta.get("default"))) << name.as_string();
  }
  for (const auto& [alias, entry] : solvers) {
    EXPECT_EQ(entry.get("tier"), Value("builtin")) << alias.as_string();
    EXPECT_TRUE(entry.get("image").is_string()) << alias.as_string();
    for (const Value& domain : entry.get("domains").as_list()) {
      EXPECT_TRUE(domains.contains(domain)) << alias.as_string();
    }
  }
}

}  // namespace
