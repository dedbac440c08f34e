#include "velmor/platform/paths.hpp"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "velmor/platform/services.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/version.hpp"

namespace velmor::platform {
namespace fs = std::filesystem;

namespace {

std::string user_home() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  throw RuntimeError(
      "Could not determine the home directory: HOME is not set and the account has none");
}

fs::path default_velmor_home() {
  if (const char* home = std::getenv("VELMOR_HOME"); home && *home) return fs::path(home);
  return fs::path(user_home()) / ".velmor";
}

// Any object of the library serves dladdr as a witness of where the library was loaded from.
const char kLibraryAnchor = 0;

fs::path default_data_dir() {
  Dl_info info{};
  if (::dladdr(&kLibraryAnchor, &info) == 0 || info.dli_fname == nullptr) {
    throw RuntimeError("Could not locate the loaded velmor library to find its data directory");
  }
  return fs::canonical(fs::path(info.dli_fname)).parent_path() / "velmor" / "data";
}

}  // namespace

fs::path velmor_home() {
  auto s = services();
  return s->velmor_home ? s->velmor_home() : default_velmor_home();
}

std::string installed_version() {
  auto s = services();
  return s->installed_version ? s->installed_version() : std::string(kVersion);
}

fs::path data_dir() {
  auto s = services();
  return s->data_dir ? s->data_dir() : default_data_dir();
}

}  // namespace velmor::platform
