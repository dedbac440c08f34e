// The names that become a directory below one the platform owns: product names and the
// solver and timestamp of a run directory.
#include "velmor/platform/names.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fixture.hpp"
#include "velmor/platform/api.hpp"
#include "velmor/platform/run_store.hpp"
#include "velmor/platform/workspace.hpp"
#include "velmor/support/errors.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

const std::string kRefused[] = {
    "", ".", "..", "a/b", "../x", "/abs", "x/", "/", std::string("a\0b", 3)};
const std::string kAccepted[] = {"sedan", "...", ".hidden", "a..b", "with space", "ü-name", "a\\b"};

class NamesTest : public platform_test::PlatformTest {
 protected:
  const fs::path products_ = home_.products_dir();
  void make_product(const std::string& name) {
    fs::create_directories(products_ / name);
    std::ofstream(products_ / name / (name + ".usda")) << "#usda 1.0\n";
  }
};

TEST_F(NamesTest, SingleComponentTable) {
  for (const std::string& name : kRefused)
    EXPECT_FALSE(platform::is_single_component(name)) << name;
  for (const std::string& name : kAccepted)
    EXPECT_TRUE(platform::is_single_component(name)) << name;
}

TEST_F(NamesTest, ProductNamesThatLeaveTheProductsDirAreRefusedBeforeAnyLookup) {
  make_product("x");  // "../x" and "a/b" must not reach even an existing product
  int lookups = 0;
  platform::Services s;
  s.products_dir = [&] {
    ++lookups;
    return products_;
  };
  platform::ScopedServices scope(std::move(s));
  for (const std::string& name : kRefused) {
    EXPECT_THROW(platform::find_product_usd(name), ValueError) << name;
  }
  EXPECT_EQ(lookups, 0);
}

TEST_F(NamesTest, ProductRootFileIsFoundOrFileNotFound) {
  make_product("sedan");
  make_product("...");
  EXPECT_EQ(platform::find_product_usd("sedan"), products_ / "sedan" / "sedan.usda");
  EXPECT_EQ(platform::find_product_usd("..."), products_ / "..." / "....usda");
  EXPECT_THROW(platform::find_product_usd("coupe"), FileNotFoundError);
  EXPECT_THROW(platform::find_product_usd("Sedan"), FileNotFoundError);  // used exactly as given
  fs::create_directories(products_ / "empty");  // a directory, no root file
  EXPECT_THROW(platform::find_product_usd("empty"), FileNotFoundError);
  fs::create_directories(products_ / "odd" / "odd.usda");  // the root is a directory
  EXPECT_THROW(platform::find_product_usd("odd"), FileNotFoundError);
}

TEST_F(NamesTest, RunDirIsCreatedBelowTheProductPerSolverAndTimestamp) {
  const fs::path product = products_ / "sedan";
  const fs::path run = platform::run_dir(product, "aero-rans", "20250301T101500123456");
  EXPECT_EQ(run, product / "simulation_runs" / "aero-rans" / "20250301T101500123456");
  EXPECT_TRUE(fs::is_directory(run));
  EXPECT_EQ(platform::run_dir(product, "aero-rans", "20250301T101500123456"), run);  // again: fine
}

TEST_F(NamesTest, RunDirRefusesSolverAndTimestampThatLeaveIt) {
  const fs::path product = products_ / "sedan";
  for (const std::string& name : kRefused) {
    EXPECT_THROW(platform::run_dir(product, name, "20250301T101500123456"), ValueError) << name;
    EXPECT_THROW(platform::run_dir(product, "aero-rans", name), ValueError) << name;
  }
  EXPECT_FALSE(fs::exists(product)) << "nothing is created for a refused name";
}

TEST_F(NamesTest, ReplacedApiAndRunStoreAreUsed) {
  platform::Services s;
  s.find_product_usd = [](const std::string& name) { return fs::path("/host") / name; };
  s.run_dir = [](const fs::path& p, const std::string& solver, const std::string& ts) {
    return p / "runs" / (solver + "@" + ts);
  };
  platform::ScopedServices scope(std::move(s));
  EXPECT_EQ(platform::find_product_usd("sedan"), "/host/sedan");
  EXPECT_EQ(platform::run_dir("/p", "s", "t"), "/p/runs/s@t");
}

}  // namespace
