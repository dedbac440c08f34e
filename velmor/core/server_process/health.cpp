/*
 * Builds the answer a server gives on /health about itself. ServerOwner reads this process's
 * executable through /proc/self/exe, its real uid, that uid's account name and the platform home.
 * HealthResponse pairs that owner with a status and a version, and both turn into a Value mapping
 * and from it into JSON.
 */
#include "velmor/core/server_process/health.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "velmor/platform/paths.hpp"
#include "velmor/support/pyjson.hpp"

namespace velmor::server_process {

namespace {

std::string account_name(uid_t uid) {
  // getpwuid_r writes the record's strings into this caller-owned buffer; if it is too small the
  // call fails and the name comes back empty.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A failed lookup or a uid with no account gives an empty name rather than an error.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return "";
  return found->pw_name;
}

}  // namespace

ServerOwner ServerOwner::of_this_process() {
  std::error_code ec;
  // The error-code overload leaves the executable empty when the link cannot be read, instead of
  // throwing.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const uid_t uid = ::getuid();
  return {.executable = ec ? std::string() : exe.string(),
          .uid = static_cast<int64_t>(uid),
          .user = account_name(uid),
          .home = platform::velmor_home().string()};
}

Value ServerOwner::to_value() const {
  return Mapping{{"executable", executable},
                 {"uid", uid ? Value(*uid) : Value()},
                 {"user", user},
                 {"home", home}};
}

HealthResponse HealthResponse::of_this_process() { return of_this_process(platform::installed_version()); }

HealthResponse HealthResponse::of_this_process(std::string version) {
  return {.owner = ServerOwner::of_this_process(), .version = std::move(version)};
}

Value HealthResponse::to_value() const {
  return Mapping{{"status", status}, {"owner", owner ? owner->to_value() : Value()}, {"version", version}};
}

std::string HealthResponse::to_json() const { return pyjson::dumps(to_value()); }

}  // namespace velmor::server_process
