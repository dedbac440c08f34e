#include "velmor/platform/workspace.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

class WorkspaceTest : public platform_test::PlatformTest {};

TEST_F(WorkspaceTest, ProductsDirAndWorkspaceRootFollowTheVariables) {
  // The current directory is reached through a symbolic link: the fallback names the real one.
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  fs::current_path(dir_ / "link");
  const fs::path cwd = dir_ / "real";

  struct Case {
    std::optional<std::string> products_dir, root;
    fs::path products, workspace;
  } cases[] = {
      {"/data/products", "/ws", "/data/products", "/ws"},
      {"rel/products", std::nullopt, "rel/products", cwd},  // relative stays relative
      {"", "/ws", "/ws/products", "/ws"},                   // empty counts as unset
      {std::nullopt, "ws", "ws/products", "ws"},
      {std::nullopt, "", cwd / "products", cwd},
      {std::nullopt, std::nullopt, cwd / "products", cwd},
  };
  for (const Case& c : cases) {
    set_env("VELMOR_PRODUCTS_DIR", c.products_dir);
    set_env("VELMOR_ROOT", c.root);
    SCOPED_TRACE(c.products_dir.value_or("(unset)") + " / " + c.root.value_or("(unset)"));
    EXPECT_EQ(platform::products_dir(), c.products);
    EXPECT_EQ(platform::workspace_root(), c.workspace);
  }
}

TEST_F(WorkspaceTest, ReplacedWorkspaceRootCarriesTheProductsAlong) {
  set_env("VELMOR_ROOT", "/ignored");
  set_env("VELMOR_PRODUCTS_DIR", std::nullopt);
  platform::Services s;
  s.workspace_root = [] { return fs::path("/host/ws"); };
  platform::ScopedServices scope(std::move(s));
  EXPECT_EQ(platform::workspace_root(), "/host/ws");
  EXPECT_EQ(platform::products_dir(), "/host/ws/products");
  set_env("VELMOR_PRODUCTS_DIR", "/explicit");
  EXPECT_EQ(platform::products_dir(), "/explicit");
}

}  // namespace
