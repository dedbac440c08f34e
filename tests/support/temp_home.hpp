#pragma once
// A private platform home and workspace for one test, with the environment that points at it.
//
//   testkit::TempHome home;                       // every VELMOR_* variable cleared first
//   files::read(home.velmor_home() / ".signing-secret");
//   home.env().set("VELMOR_MCP_PORT", "8111");    // put back when the test ends
//
// Layout (all directories exist):  <root>/home            HOME
//                                   <root>/home/.velmor    VELMOR_HOME
//                                   <root>/workspace       VELMOR_ROOT
//                                   <root>/workspace/products   VELMOR_PRODUCTS_DIR
// TZ is "UTC". Every other VELMOR_* variable and DOCKER_CONFIG are unset. At the end every
// variable is restored to what it was and the directory is removed.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmor::testkit {

// Changes environment variables and restores them, in reverse order, when destroyed.
// A change of TZ takes effect for the local-time functions at once.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path velmor_home() const { return home() / ".velmor"; }
  std::filesystem::path workspace() const { return root_ / "workspace"; }
  std::filesystem::path products_dir() const { return workspace() / "products"; }
  EnvGuard& env() { return env_; }

 private:
  std::filesystem::path root_;
  EnvGuard env_;
};

}  // namespace velmor::testkit
