#pragma once
// Pieces of image_tools shared between its files and open to its tests; not for callers.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/image_tools.hpp"
#include "velmor/support/process.hpp"

namespace velmor::image_tools::detail {

// Lower-cased texts that, in a failed Docker run's output, mean the registry refused the login.
inline constexpr std::array<std::string_view, 4> kRejectedCredentialMarkers = {
    "denied", "unauthorized", "insufficient_scope", "authentication required"};

bool contains_any(std::string_view lowered, const auto& markers) {
  for (std::string_view m : markers)
    if (lowered.find(m) != std::string_view::npos) return true;
  return false;
}

// The private, empty Docker configuration directory for anonymous registry reads, made on first
// use and remade when it is no longer ours; std::nullopt when it cannot be made.
std::optional<std::string> anonymous_docker_config();

// This process's environment with DOCKER_CONFIG pointing at `config_dir`.
process::Environment anonymous_environment(const std::string& config_dir);

// Where the platform has pseudo-terminals, a pull reads Docker through one (Docker draws its
// progress bars only for a terminal); elsewhere through a pipe.
inline constexpr bool kHavePty = true;

struct PullAttempt {
  std::chrono::seconds timeout;
  ProgressCallback on_progress{};
  LayersCallback on_layers{};
  std::optional<LayerPlan> plan{};
  bool echo = false;
  std::optional<process::Environment> env{};  // the child's whole environment; none: ours
  process::Channel channel = kHavePty ? process::Channel::pseudo_terminal : process::Channel::pipe;
};

// One run of `argv` ("docker", "pull", ...) to its end or its stall.
PullResult pull_once(const std::vector<std::string>& argv, const PullAttempt& attempt);

// `text` without the terminal control sequences ESC "[" [0-9;?]* letter.
std::string strip_ansi(std::string_view text);

}  // namespace velmor::image_tools::detail
