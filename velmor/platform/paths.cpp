/*
 * Resolves the platform home, the installed version and the shipped data directory. Each comes
 * from an installed service when one is set; otherwise from the environment, the library's own
 * version constant, or the location of the loaded shared library.
 */
#include "velmor/platform/paths.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include "velmor/platform/services.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/text.hpp"
#include "velmor/version.hpp"

namespace velmor::platform {
namespace fs = std::filesystem;

namespace {

fs::path default_velmor_home() {
  if (const char* env = std::getenv("VELMOR_HOME"); env && *env) return fs::path(env);
  std::string home = text::expand_user("~/.velmor");
  // A leading '~' still present after expansion means no home directory was found for the account.
  if (home.front() == '~') {
    throw RuntimeError(
        "Could not determine the home directory: HOME is not set and the account has none");
  }
  return fs::path(home);
}

// Any object of the library serves dladdr as a witness of where the library was loaded from.
const char kLibraryAnchor = 0;

fs::path default_data_dir() {
  Dl_info info{};
  // dladdr on an object inside this library reports the file it was loaded from; a zero result or
  // a null name means that file is unknown.
  if (::dladdr(&kLibraryAnchor, &info) == 0 || info.dli_fname == nullptr) {
    throw RuntimeError("Could not locate the loaded velmor library to find its data directory");
  }
  // canonical resolves symbolic links and throws filesystem_error if the file cannot be resolved;
  // for example, /usr/lib/libvelmor.so gives /usr/lib/velmor/data.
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
