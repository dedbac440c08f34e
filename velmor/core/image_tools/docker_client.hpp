#pragma once
// The one way image_tools (and provenance's digest query) start `docker`; not for other callers.
//
//   auto r = docker_client::run({"image", "inspect", image, "--format", "{{.Architecture}}"},
//                               image, 10s);
//   if (r.outcome == docker_client::Outcome::completed && r.returncode == 0) use(r.out);
//
// An image reference and a path are outside input that reaches a command line. A reference that
// is empty, starts with "-" (it would read as an option), is not UTF-8, or holds white space or a
// control character is refused here: docker is never started with it and the caller answers as
// it answers an image that cannot be run.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/support/process.hpp"

namespace velmor::image_tools::docker_client {

bool valid_reference(std::string_view image);
// "the image reference is not valid: " and the reference with control characters escaped.
std::string invalid_reference_detail(std::string_view image);

enum class Outcome { completed, not_found, timed_out, invalid_reference };

struct Run {
  Outcome outcome = Outcome::completed;
  std::vector<std::string> argv;  // "docker" and the arguments
  int returncode = 0;
  std::string out;  // decoded as UTF-8, each ill-formed sequence replaced with U+FFFD
  std::string err;
  bool out_truncated = false;
};

inline constexpr std::size_t kDefaultCap = std::size_t{16} << 20;

// Runs "docker" with `args` (which hold `image`), both outputs captured and decoded. Start
// failures other than a missing program raise process::StartError. Once docker has exited,
// its outputs are read until they close, stay silent for half a second, or 2 s have passed;
// then what it left in its process group is killed. So a process it left holding them, silent
// or not, never turns an answer into a time-out, nor outlives the call.
Run run(const std::vector<std::string>& args, std::string_view image, std::chrono::seconds timeout,
        const std::optional<process::Environment>& env = std::nullopt, std::size_t output_cap = kDefaultCap);

}  // namespace velmor::image_tools::docker_client
