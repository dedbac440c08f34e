// Reading a file out of an image, and the architectures of the host and of local images.
#include <sys/utsname.h>

#include <algorithm>

#include "velmor/core/image_tools.hpp"
#include "velmor/core/image_tools/docker_client.hpp"
#include "velmor/support/text.hpp"

namespace velmor::image_tools {

namespace {

// A contract is small; a longer answer is refused rather than cut.
constexpr std::size_t kCatCap = std::size_t{4} << 20;

// Docker's architecture names are short words ("amd64", "riscv64", "s390x"); a longer answer
// is not one, and is never read whole.
constexpr std::size_t kArchCap = 64;
constexpr std::size_t kArchLength = 32;

// Lower-case ASCII letters, digits and "_", at most kArchLength of them: the one shape that goes
// on a command line after "linux/".
bool plain_token(std::string_view s) {
  return !s.empty() && s.size() <= kArchLength && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

std::string normalize_machine_arch(std::string_view machine) {
  std::string m = text::lower(text::decode_utf8(machine));
  if (m == "x86_64" || m == "amd64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  return m;
}

std::string host_machine_arch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return normalize_machine_arch(u.machine);
}

std::optional<std::string> local_image_arch(const std::string& image) {
  auto r = docker_client::run({"image", "inspect", image, "--format", "{{.Architecture}}"}, image, 10s,
                              std::nullopt, kArchCap);
  if (r.outcome != docker_client::Outcome::completed || r.out_truncated) return std::nullopt;
  // The exit status is not looked at: an absent image or a silent engine print nothing here.
  std::string arch = text::lower(text::strip(r.out));
  if (!plain_token(arch)) return std::nullopt;
  return arch;
}

std::vector<std::string> platform_flags_for_local_image(const std::string& image) {
  auto arch = local_image_arch(image);
  if (!arch || *arch == host_machine_arch()) return {};
  return {"--platform", "linux/" + *arch};
}

std::optional<std::string> docker_cat(const std::string& image, const std::string& path,
                                      std::chrono::seconds timeout) {
  // A NUL would cut the argument short, and cat would read another file than the one asked for.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos ||
      !docker_client::valid_reference(image))
    return std::nullopt;
  std::vector<std::string> args{"run", "--rm"};
  for (auto& flag : platform_flags_for_local_image(image)) args.push_back(std::move(flag));
  args.insert(args.end(), {"--entrypoint", "cat", image, path});
  auto r = docker_client::run(args, image, timeout, std::nullopt, kCatCap);
  if (r.outcome != docker_client::Outcome::completed || r.returncode != 0 || r.out_truncated) return std::nullopt;
  return r.out;
}

}  // namespace velmor::image_tools
