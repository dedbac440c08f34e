#pragma once
// The host snapshot: available RAM, free NVIDIA GPU memory, physical cores, CPU architecture and
// free disk space of the workspace's file system, each from the operating system or one short
// program run (lscpu, nvidia-smi), measured afresh at every call.
//
// Each probe answers a value instead of failing (RAM and disk 0, GPU memory none, at least one
// core, the machine name unchanged); the one error that passes is that of the platform's
// workspace_root() when the disk probe needs the default workspace.
//
// Choices made here:
// - Linux only: RAM is MemAvailable of <proc root>/meminfo; the machine name comes from uname.
// - lscpu runs with LC_ALL=C added to the caller's environment, since a translated report names
//   no figure and the fallback would count hardware threads, which an MPI launcher refuses as
//   slots. lscpu runs once per count; the stated cores and the threads per core both come
//   from that one report.
// - A program gets `timeout` (then its process group is killed and it is reaped) and its
//   output is read up to `output_cap` bytes and decoded as UTF-8 with U+FFFD for bad bytes.
// - Numbers are picked out of outside text with plain code. lscpu figures too long for 64 bits
//   saturate (the result is clamped to the logical processors anyway); a meminfo or
//   nvidia-smi figure, or a GPU sum, beyond 64 bits is a failed probe (0, none). GPU lines
//   count when they are ASCII digits only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/support/value.hpp"

namespace velmor::host_preflight {

using namespace std::chrono_literals;

// Where the probes look and how long they wait; the defaults are the production values.
struct ProbeSettings {
  std::filesystem::path proc_root = "/proc";
  std::chrono::milliseconds timeout = 5s;         // per program
  std::size_t output_cap = std::size_t{1} << 20;  // bytes read of each program's output
};

// One snapshot of the host. Every figure is whole MiB, rounded down.
struct HardwareProbe {
  int64_t ram_mb;                  // available now; 0 when unknown
  std::optional<int64_t> vram_mb;  // free, summed over the NVIDIA GPUs; none: no usable nvidia-smi
  int64_t cpu_cores;               // physical cores, at least 1
  std::string arch;                // "amd64", "arm64", or the machine name unchanged
  int64_t disk_mb;                 // free to the caller on the workspace's file system; 0 when unknown

  bool operator==(const HardwareProbe&) const = default;

  // Runs every probe, in field order. `workspace` none: the platform's workspace_root().
  static HardwareProbe probe(const std::optional<std::filesystem::path>& workspace = std::nullopt,
                             const ProbeSettings& settings = {});

  // The mapping form (field order; vram_mb null when none), for a reply or a log line.
  Value to_value() const;
};

// Physical cores as lscpu states them, clamped to the logical processors; without a stated
// count, logical processors divided by threads per core. At least 1.
int64_t physical_cores(const ProbeSettings& settings = {});

// --- The parts of each probe, pure where they read text ------------------------------------

// lscpu's standard output (possibly empty), or none when it cannot run or runs out of time.
std::optional<std::string> _lscpu_text(const ProbeSettings& settings = {});
// The sum of the "Core(s) per socket" figures times the largest "Socket(s)" figure (1 when
// none); none when no core figure is stated or the total is below 1.
std::optional<int64_t> _cores_from_lscpu(std::string_view lscpu_text);
// The largest "Thread(s) per core" figure, at least 1.
int64_t _threads_per_core(std::string_view lscpu_text);
// The rule of physical_cores on a given logical count (0: unknown) and lscpu report.
int64_t _physical_cores_from(int64_t logical, const std::optional<std::string>& lscpu_text);

// MemAvailable in MiB; none when no line gives it as a non-negative integer.
std::optional<int64_t> _parse_meminfo(std::string_view meminfo);
int64_t _probe_ram(const ProbeSettings& settings = {});

// The sum of nvidia-smi's digit-only lines (0 when there are none); none when a figure or the
// sum does not fit 64 bits.
std::optional<int64_t> _parse_nvidia_smi(std::string_view output);
std::optional<int64_t> _probe_vram(const ProbeSettings& settings = {});

// "x86_64"/"AMD64" -> "amd64", "aarch64"/"arm64" -> "arm64", exactly as written; any other
// machine name unchanged.
std::string _arch_from_machine(std::string_view machine);
std::string _probe_arch();

int64_t _probe_disk(const std::optional<std::filesystem::path>& workspace = std::nullopt);

}  // namespace velmor::host_preflight
