#pragma once
// The releases tests' world: a temporary home with a flat twin "car", and release files written
// by hand beside its root file.
//
//   class X : public ReleaseTest {};
//   TEST_F(X, Y) {
//     fs::path root = product("double mass = 1", {{"prototype", "over \"car\" {\n double cd = 0.3\n}"}});
//     write_release(root, "1.0.usda", release_usda("1.0", "2026-01-01T00:00:00+00:00", "double mass = 1"));
//   }
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/product_twin_testing.hpp"

namespace velmor::releases::testing {

using namespace velmor::product_twin::testing;

// A release layer of the product "car": the metadata attributes version and timestamp, then
// `body` (more attributes, layer scopes) inside the root prim.
inline std::string release_usda(const std::string& version, const std::string& timestamp, const std::string& body = "") {
  return usda("def Xform \"car\"\n{\n    custom string velmor:release:version = \"" + version +
              "\"\n    custom string velmor:release:timestamp = \"" + timestamp + "\"\n" + body + "\n}");
}

// Writes releases/<name> beside the root file and returns its path.
inline fs::path write_release(const fs::path& root, const std::string& name, const std::string& text) {
  const fs::path path = root.parent_path() / "releases" / name;
  fs::create_directories(path.parent_path());
  files::replace_atomically(path, text);
  return path;
}

class ReleaseTest : public ::testing::Test {
 protected:
  TwinFixture twin;

  // A flat twin "car" whose product prim holds `body`, over the given layers (name, body).
  fs::path product(const std::string& body = "", const std::vector<std::pair<std::string, std::string>>& layers = {}) const {
    std::vector<std::string> paths;
    for (const auto& [name, text] : layers) {
      paths.push_back("layers/" + name + ".usda");
      twin.write("car/layers/" + name + ".usda", usda(text, {}, ""));
    }
    return twin.write("car/car.usda", usda("def Xform \"car\"\n{\n" + body + "\n}", paths));
  }
};

}  // namespace velmor::releases::testing
