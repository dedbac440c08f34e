/*
 * Builds a fresh directory under the system temporary path, clears stray variables, creates the
 * home and products folders and points the environment at them. Every change goes through
 * EnvGuard, which records the earlier value before it changes anything. On destruction it replays
 * those records newest first, so a variable changed twice ends at its value from before the first
 * change.
 */
#include "support/temp_home.hpp"

#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace velmor::testkit {
namespace fs = std::filesystem;

namespace {

void assign_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  // localtime_r need not reread TZ, so tzset makes the new zone count at once.
  if (name == "TZ") ::tzset();
}

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "velmor-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
  return fs::canonical(pattern);
}

}  // namespace

EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) assign_env(it->first, it->second);
}

void EnvGuard::remember(const std::string& name) {
  const char* old = ::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  assign_env(name, value);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  assign_env(name, std::nullopt);
}

TempHome::TempHome() : root_(make_temp_dir()) {
  std::vector<std::string> stray = {"DOCKER_CONFIG"};
  // All names are collected before any is unset, because unsetenv may change environ while it is
  // being walked.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("VELMOR_", 0) == 0) stray.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : stray) env_.unset(name);

  // create_directories also makes the home and workspace parents, so all four folders of the
  // layout exist.
  fs::create_directories(velmor_home());
  fs::create_directories(products_dir());
  env_.set("HOME", home().string());
  env_.set("VELMOR_HOME", velmor_home().string());
  env_.set("VELMOR_ROOT", workspace().string());
  env_.set("VELMOR_PRODUCTS_DIR", products_dir().string());
  env_.set("TZ", "UTC");
}

TempHome::~TempHome() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

}  // namespace velmor::testkit
