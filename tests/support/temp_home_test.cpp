/*
 * Checks TempHome inside an outer EnvGuard that first sets up a known environment: names TempHome
 * must clear, a TZ other than UTC, and an unset VELMOR_HOME. Inside the scope the test checks the
 * paths and the cleared names. After the scope it checks that each earlier value, the old time
 * zone and the removal of the tree are back. The outer guard then restores the runner's own
 * environment.
 */
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace fs = std::filesystem;
using velmor::testkit::EnvGuard;
using velmor::testkit::TempHome;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

TEST(TempHome, PointsTheEnvironmentAtAPrivateTreeAndPutsEverythingBack) {
  EnvGuard outer;
  outer.set("VELMOR_MCP_PORT", "9999");
  outer.set("VELMOR_SOMETHING_NEW", "x");
  outer.set("DOCKER_CONFIG", "/elsewhere");
  outer.set("TZ", "Europe/Berlin");
  outer.unset("VELMOR_HOME");
  const std::string home_before = env("HOME");
  fs::path root;
  {
    TempHome home;
    root = home.root();
    EXPECT_EQ(env("HOME"), home.home().string());
    EXPECT_EQ(env("VELMOR_HOME"), home.velmor_home().string());
    EXPECT_EQ(env("VELMOR_ROOT"), home.workspace().string());
    EXPECT_EQ(env("VELMOR_PRODUCTS_DIR"), home.products_dir().string());
    for (const char* cleared : {"VELMOR_MCP_PORT", "VELMOR_SOMETHING_NEW", "DOCKER_CONFIG"})
      EXPECT_EQ(env(cleared), "<unset>") << cleared;
    EXPECT_TRUE(fs::is_directory(home.velmor_home()));
    EXPECT_TRUE(fs::is_directory(home.products_dir()));

    // Epoch second 0 is midnight in UTC, so an hour of 0 means the new TZ is already in force.
    std::time_t t = 0;
    std::tm local{};
    ::localtime_r(&t, &local);
    EXPECT_EQ(local.tm_hour, 0) << "TZ=UTC is in force at once";

    // TempHome's own guard undoes this change first, and the outer guard then brings back 9999.
    home.env().set("VELMOR_MCP_PORT", "8111");
    EXPECT_EQ(env("VELMOR_MCP_PORT"), "8111");
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(env("HOME"), home_before);
  EXPECT_EQ(env("VELMOR_MCP_PORT"), "9999");
  EXPECT_EQ(env("VELMOR_SOMETHING_NEW"), "x");
  EXPECT_EQ(env("DOCKER_CONFIG"), "/elsewhere");
  EXPECT_EQ(env("VELMOR_HOME"), "<unset>");
  // At the epoch, Berlin was one hour ahead of UTC, so an hour of 1 means the old zone is back.
  std::time_t t = 0;
  std::tm local{};
  ::localtime_r(&t, &local);
  EXPECT_EQ(local.tm_hour, 1) << "Berlin is back";
}

}  // namespace
