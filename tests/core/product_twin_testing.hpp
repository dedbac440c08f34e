#pragma once
// Small product twins for the product_twin tests, written into a private products directory.
//
//   TwinFixture twin;                                   // TZ=UTC, removed at the end
//   fs::path root = twin.write("car/car.usda", usda(R"(def "car" { double x = 1 })", {"layers/prototype.usda"}));
//   twin.write("car/layers/prototype.usda", usda(R"(over "car" {})"));
//   fs::path demo = twin.copy("demo");                  // tests/core/twins/demo -> products/demo
//   TwinFiles files(home.products_dir());               // the same below a products directory of one's own
//   EXPECT_THAT(shown(load_product(demo)), ElementsAre("cd: 0.31", ...));
//
// Tests take these names with `using namespace testing;` (fs among them).
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_home.hpp"
#include "support/testkit.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/value.hpp"

namespace velmor::product_twin::testing {

namespace fs = std::filesystem;

// A layer's text: the header with the default prim (when given) and sublayers, then `body`.
inline std::string usda(const std::string& body, const std::vector<std::string>& sublayers = {},
                        const std::string& default_prim = "car") {
  std::string head;
  if (!default_prim.empty()) head += "    defaultPrim = \"" + default_prim + "\"\n";
  if (!sublayers.empty()) {
    head += "    subLayers = [\n";
    for (std::size_t i = 0; i < sublayers.size(); ++i)
      head += "        @" + sublayers[i] + "@" + (i + 1 < sublayers.size() ? ",\n" : "\n");
    head += "    ]\n";
  }
  return "#usda 1.0\n" + (head.empty() ? "" : "(\n" + head + ")\n") + "\n" + body + "\n";
}

// A record as "key: repr" lines, in order, so that kinds show as well as values.
inline std::vector<std::string> shown(const Mapping& record) {
  std::vector<std::string> out;
  for (const auto& [key, value] : record) out.push_back(key.as_string() + ": " + pytext::repr(value));
  return out;
}

// Twin files below a products directory.
class TwinFiles {
 public:
  explicit TwinFiles(fs::path products) : products_(std::move(products)) {}

  const fs::path& products() const { return products_; }

  // Writes `text` to products/<rel> (directories made) and returns that path.
  fs::path write(const std::string& rel, const std::string& text) const {
    fs::path path = products_ / rel;
    fs::create_directories(path.parent_path());
    files::replace_atomically(path, text);
    return path;
  }

  // Copies the fixture twin tests/core/twins/<name> and returns its root file.
  fs::path copy(const std::string& name) const {
    fs::copy(fs::path(testkit::tests_dir()) / "core" / "twins" / name, products_ / name, fs::copy_options::recursive);
    return products_ / name / (name + ".usda");
  }

 private:
  fs::path products_;
};

namespace detail {
struct OwnHome {
  testkit::TempHome home;
};
}  // namespace detail

// Twin files in a temporary home of their own, removed at the end.
class TwinFixture : private detail::OwnHome, public TwinFiles {
 public:
  TwinFixture() : TwinFiles(home.products_dir()) {}
};

// Runs the rest of the scope in another working directory.
class CurrentDir {
 public:
  explicit CurrentDir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~CurrentDir() { fs::current_path(saved_); }
  CurrentDir(const CurrentDir&) = delete;
  CurrentDir& operator=(const CurrentDir&) = delete;

 private:
  fs::path saved_;
};

}  // namespace velmor::product_twin::testing
