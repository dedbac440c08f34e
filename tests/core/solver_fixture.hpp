#pragma once
// A private world for the solver registry tests: a temporary platform home (VELMOR_HOME), a
// data directory with a defaults file of the test's own, a log capture, and empty caches
// before and after each test.
//
//   class MyTest : public SolverTest {};
//   TEST_F(MyTest, X) {
//     write_defaults("solvers:\n  a: {image: img/a:1, tier: builtin}\n");
//     write_user("solvers:\n  b: {image: img/b:1}\n");
//     RecordPtr reg = solver::_registry();
//   }
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/testkit.hpp"
#include "velmor/core/solver/solver.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/yaml.hpp"

namespace velmor {
// Test failures show records as YAML.
inline void PrintTo(const Value& v, std::ostream* os) { *os << "\n" << yaml::dump(v); }
}  // namespace velmor

namespace velmor::solver::testing {

namespace fs = std::filesystem;

// Writes `text` beside `path` and renames it into place, as an editor or a save would.
inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  fs::path temp = path;
  temp += ".writing";
  {
    std::ofstream out(temp, std::ios::binary);
    out << text;
  }
  fs::rename(temp, path);
}

inline std::string read_file(const fs::path& path) { return files::read(path); }

// The keys of a mapping as text, in order.
inline std::vector<std::string> keys(const Value& mapping) {
  std::vector<std::string> out;
  for (const auto& [k, v] : mapping.as_mapping()) out.push_back(pytext::str(k));
  return out;
}

inline platform::Services data_dir_services(const fs::path& dir) {
  platform::Services s;
  s.data_dir = [dir] { return dir; };
  return s;
}

inline void reset_caches() {
  _registry_reload();
  invalidate_solver_cache();
}

class SolverTest : public ::testing::Test {
 protected:
  SolverTest() : services_(data_dir_services(home_.root() / "data")) {
    fs::create_directories(data_dir());
    reset_caches();
  }
  ~SolverTest() override { reset_caches(); }

  fs::path data_dir() const { return home_.root() / "data"; }
  fs::path velmor_home() const { return home_.velmor_home(); }

  void write_defaults(const std::string& text) { write_file(data_dir() / "solvers-defaults.yaml", text); }
  void write_user(const std::string& text) { write_file(velmor_home() / "solvers-registry.yaml", text); }
  void write_mirror(const std::string& text) { write_file(velmor_home() / "registry-mirror.yaml", text); }

  std::vector<std::string> messages() const { return logs_.messages(); }
  std::vector<testkit::LogRecord> records() const { return logs_.records(); }
  void clear_logs() { logs_.clear(); }

  testkit::TempHome home_;
  platform::ScopedServices services_;
  testkit::LogCapture logs_;
};

// The file under tests/core/golden; with UPDATE_GOLDEN_FILES set, `actual` is written there
// instead and the comparison passes.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path path = fs::path(testkit::tests_dir()) / "core" / "golden" / name;
  if (std::getenv("UPDATE_GOLDEN_FILES")) {
    write_file(path, actual);
    return;
  }
  EXPECT_EQ(actual, read_file(path)) << "golden file " << path;
}

inline std::string contract_text(const std::string& name) {
  return read_file(fs::path(testkit::tests_dir()) / "core" / "data" / "solver_contracts" / name);
}

}  // namespace velmor::solver::testing
