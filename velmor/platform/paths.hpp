#pragma once
// Where this installation and its user's platform files live.
//
//   fs::path key = platform::velmor_home() / ".signing-secret";
//   if (health_version == platform::installed_version()) ...
//   fs::path defaults = platform::data_dir() / "solvers-defaults.yaml";
//
// Defaults (each replaceable through platform::Services):
// - velmor_home(): $VELMOR_HOME when set and not empty, taken literally (no "~" expansion, a
//   relative value stays relative); else "~/.velmor", with "~" the user's home ($HOME, else
//   the account's home directory). RuntimeError when no home can be found. Read at each call,
//   so a module that must keep one home for its lifetime takes it once itself.
// - installed_version(): the library's own version (velmor::kVersion).
// - data_dir(): the directory of the shipped data (solvers-defaults.yaml), "velmor/data" next
//   to the loaded libvelmor, made absolute with symbolic links resolved. The build tree and an
//   installation both place the data there, so it is found wherever the library is loaded from.
#include <filesystem>
#include <string>

namespace velmor::platform {

std::filesystem::path velmor_home();
std::string installed_version();
std::filesystem::path data_dir();

}  // namespace velmor::platform
