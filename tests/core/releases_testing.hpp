#pragma once
// Release files for the releases tests, written by hand beside a product's root file.
//
//   TwinFixture twin;
//   fs::path root = twin.write("car/car.usda", usda(R"(def Xform "car" {})"));
//   write_release(root, "1.0.usda", release_usda("1.0", "2026-01-01T00:00:00+00:00", "double mass = 1"));
#include <filesystem>
#include <string>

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

}  // namespace velmor::releases::testing
