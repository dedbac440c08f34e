#pragma once
// Docker image access: everything the platform asks of images and registries, through the
// `docker` client found on PATH (never a shell, never the engine's API).
//
//   // Read one file out of an image (the image's own program never starts).
//   std::optional<std::string> contract = image_tools::docker_cat(image, "/solver/solver.yaml");
//
//   // May this host pull the image? A registry that ships builds, but none for this CPU, is
//   // refused: a foreign architecture is never pulled to run under emulation.
//   auto decision = image_tools::resolve_pull(image);
//   if (decision.refusal) show(*decision.refusal);
//
//   // The pull: one byte-weighted percent, a done/total layer count, a bound on silence.
//   auto result = image_tools::pull_image(image, {.timeout = 600s,
//       .on_progress = [](double pct) { ... },                     // on the reader thread
//       .on_layers = [](int64_t done, std::optional<int64_t> total) { ... }});
//   if (!result.ok) show(result.detail);
//
// Failures are answered, never raised: a missing `docker`, a time-out, a non-zero exit give
// std::nullopt, an empty result or a failed PullResult. Only a child that exists but cannot be
// started (process::StartError) reaches the caller, and run_manifest_inspect's first attempt
// raises DockerNotFound and DockerTimedOut for the callers that want to tell them apart.
//
// Choices made here:
// - Outside input is checked before it reaches a command line: an image reference that
//   docker_client.hpp refuses, and a docker_cat path that is not absolute or holds a NUL byte,
//   are answered as an image that cannot be run (std::nullopt, an empty result, a failed
//   PullResult saying the reference is not valid); docker is never started.
// - docker_cat reads at most 4 MiB; a longer file is std::nullopt, never half a file.
// - An architecture is what Docker prints only when that is a plain word: at most 32 lower-case
//   ASCII letters, digits and "_" once trimmed and lower-cased. Anything else (a longer text,
//   a line break, other characters) counts as none, so no platform flag is ever built from it
//   and nothing Docker prints can make a later start fail.
// - Docker's output is decoded as UTF-8 with each ill-formed sequence replaced by U+FFFD.
// - The anonymous Docker configuration directory (velmor-anon-docker-*, holding "config.json"
//   with "{}") is private (0700) and checked before each use to be still ours: owned by us,
//   mode 0700, not a link, its config.json a regular file holding "{}"; otherwise a new one is
//   made. It is never removed.
// - A manifest member that should be an object and is not counts as absent; a layer size that
//   is filled but not a non-negative integer makes the manifest unreadable (no plan).
// - The pull never leaves its reader thread behind: after a stall kill the reader gets its
//   grace of 5 s to finish, is then released and joined, so no callback runs after pull_image
//   returns. A callback that throws ends the attempt: the child is killed and reaped and the
//   exception reaches the caller. Once Docker has exited, its output is read until it ends or
//   stays silent for 1 s (5 s at most), and its exit status decides: a process it left holding
//   the output is killed with its group, never waited for.
// - The pull's reader holds at most 64 KiB of a line (a longer one keeps its head) and looks
//   at each byte once; what its progress keeps, and the percent's range: pull_progress.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/support/errors.hpp"

namespace velmor::image_tools {

using namespace std::chrono_literals;

// --- Reading a file out of an image -------------------------------------------------------

// The host's CPU in Docker's names: "amd64", "arm64", or the machine name lower-cased.
std::string host_machine_arch();
// The mapping behind it: lower-cased; x86_64/amd64 -> "amd64", aarch64/arm64 -> "arm64".
std::string normalize_machine_arch(std::string_view machine);

// The architecture of a locally stored image, lower-cased; std::nullopt when Docker names none
// (or names it in a shape that is not an architecture's).
std::optional<std::string> local_image_arch(const std::string& image);

// {"--platform", "linux/<arch>"} for a local image of a foreign architecture, else empty.
std::vector<std::string> platform_flags_for_local_image(const std::string& image);

// The text of the file at `path` inside `image`, or std::nullopt (file missing, image cannot
// be run, Docker missing, time-out, file over 4 MiB).
std::optional<std::string> docker_cat(const std::string& image, const std::string& path,
                                      std::chrono::seconds timeout = 15s);

// --- Registry manifests, architectures and the pull decision ------------------------------

class DockerNotFound : public FileNotFoundError {
 public:
  using FileNotFoundError::FileNotFoundError;
};

class DockerTimedOut : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

struct CompletedProcess {
  std::vector<std::string> args;  // "docker" and its arguments
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// "docker manifest inspect [--verbose] <image>", retried once with an empty Docker
// configuration when the registry refused the stored login. The first attempt raises
// DockerNotFound or DockerTimedOut; the retry never does (the first attempt then stands).
CompletedProcess run_manifest_inspect(const std::string& image, bool verbose = false,
                                      std::chrono::seconds timeout = 30s);

// The Linux architectures the registry ships builds for; empty when undetermined.
std::set<std::string> registry_linux_architectures(const std::string& image);

struct LayerPlan {
  std::int64_t layer_count = 0;        // at least 1 in any plan returned
  std::int64_t total_bytes = 0;
  std::set<std::string> layer_ids{};   // the short ids Docker prints (first 12 hex digits)
  bool operator==(const LayerPlan&) const = default;
};

// The layers a pull of `arch` (default: this host) would download, or std::nullopt.
std::optional<LayerPlan> image_layer_plan(const std::string& image,
                                          const std::optional<std::string>& arch = std::nullopt);

struct PullDecision {
  std::vector<std::string> extra_args{};  // always empty: an image is pulled natively or not at all
  std::optional<std::string> refusal{};   // why the pull is refused, or none
};

PullDecision resolve_pull(const std::string& image);

// --- Image pull ---------------------------------------------------------------------------

// The outcome of one image pull, with the reason when it failed.
struct PullResult {
  bool ok = false;
  std::string detail{};
  bool operator==(const PullResult&) const = default;
};

using ProgressCallback = std::function<void(double percent)>;
using LayersCallback = std::function<void(std::int64_t done, std::optional<std::int64_t> total)>;

struct PullOptions {
  std::chrono::seconds timeout = 900s;  // the longest silence allowed, not a total limit
  ProgressCallback on_progress{};
  LayersCallback on_layers{};
  bool echo = false;  // print Docker's cleaned lines on standard output
};

PullResult pull_image(const std::string& image, const PullOptions& options = {});

// The advice put in front of a failure when Docker's credential helper failed, or none.
std::optional<std::string> credential_helper_hint(std::string_view docker_output);

}  // namespace velmor::image_tools
