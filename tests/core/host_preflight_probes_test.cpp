// The host snapshot: the parsers on the tables of known reports and on garbage, the programs
// through fakes on PATH, the files through a /proc root of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/fake_programs.hpp"
#include "support/inheriting_child.hpp"
#include "support/temp_home.hpp"
#include "velmor/core/host_preflight.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/support/errors.hpp"

namespace velmor::host_preflight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::FakePrograms;
using testkit::FakeRule;

// The saturated value the core parsers give when a count overflows int64_t.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Every byte of a literal, NULs included.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  // N - 1 drops the literal's terminating NUL, and passing the length keeps embedded NULs that a
  // plain C-string conversion would stop at.
  return std::string(literal, N - 1);
}

// Worked figures: 2 cores per socket times 1 socket gives 2; the hybrid case takes 12 from lscpu,
// not 14 / 2; two clusters add 10 + 10; two sockets give 16 * 2; 64 is clamped to the 8 logical
// CPUs; a socket line without digits counts as one socket; '1 (2)' reads as 12; with no core line,
// 8 / 2 threads gives 4; zero cores falls back to that division and zero threads to the logical
// count; unreadable labels give the logical count; with no lscpu the answer is the logical count,
// never below 1.
TEST(HostProbeTest, CoresComeFromLscpusOwnStatementElseTheThreadDivision) {
  struct Case {
    const char* what;
    int64_t logical;
    std::optional<std::string> lscpu;
    int64_t cores;
  };
  const Case cases[] = {
      {"uniform SMT", 4, "Thread(s) per core:  2\nCore(s) per socket:  2\nSocket(s):           1\n", 2},
      {"hybrid cores", 14, "Thread(s) per core: 2\nCore(s) per socket: 12\nSocket(s): 1\n", 12},
      {"two clusters", 20,
       "Model name: A\nCore(s) per socket: 10\nSocket(s): 1\nModel name: B\nCore(s) per socket: 10\nSocket(s): 1\n", 20},
      {"two sockets", 64, "Core(s) per socket: 16\nSocket(s): 2\n", 32},
      {"clamped to logical", 8, "Core(s) per socket: 64\nSocket(s): 1\n", 8},
      {"socket without digit", 8, "Core(s) per socket: 4\nSocket(s): -\n", 4},
      {"digits run together", 16, "Core(s) per socket: 1 (2)\n", 12},
      {"no core line", 8, "Thread(s) per core: 2\n", 4},
      {"zero threads per core", 8, "Thread(s) per core: 0\n", 8},
      {"zero cores per socket", 8, "Core(s) per socket: 0\nThread(s) per core: 2\n", 4},
      {"translated labels", 8, "Thread(s) par c\xc5\x93ur : 2\nC\xc5\x93ur(s) par socket : 4\nSocket(s) : 1\n", 8},
      {"no lscpu, no logical count", 0, std::nullopt, 1},
      {"no lscpu", 6, std::nullopt, 6},
      {"no line end", 8, "Core(s) per socket: 6", 6},
      {"binary and NUL bytes", 8, bytes("\0\xff\xfe Core(s) per socket:\0 4\xff\r\n"), 4},
      {"beyond 64 bits saturates", 8, "Core(s) per socket: 99999999999999999999999\nSocket(s): 99999999999\n", 8},
      {"huge thread count", 8, "Thread(s) per core: 999999999999999999999999\n", 1},
  };
  // The last two cases show overflow: a saturated core count is clamped to the 8 logical CPUs, and
  // an overflowing thread count divides 8 to below one, which is floored at 1.
  for (const Case& c : cases) EXPECT_EQ(_physical_cores_from(c.logical, c.lscpu), c.cores) << c.what;

  // Too many digits saturate to kMax rather than failing.
  EXPECT_EQ(_cores_from_lscpu("Core(s) per socket: 99999999999999999999\n"), kMax);
  // A socket count alone gives no core figure.
  EXPECT_EQ(_cores_from_lscpu("Socket(s): 2\n"), std::nullopt);
  // When a label repeats, the value on the last such line is used.
  EXPECT_EQ(_threads_per_core("Thread(s) per core: 1\nThread(s) per core: 2\n"), 2);
}

// kB become MiB by whole division by 1024: 16384000 gives 16000 and 1000 gives 0. A missing line
// end or a tab after the colon still parses. An absent, empty, non-numeric, negative or
// overflowing value gives none. With two MemAvailable lines the first counts. A label preceded by
// other bytes on its line is not found.
TEST(HostProbeTest, MeminfoGivesMemAvailableInWholeMiB) {
  struct Case {
    std::string meminfo;
    std::optional<int64_t> mib;
  };
  const Case cases[] = {
      {"MemTotal:       32768000 kB\nMemAvailable:   16384000 kB\n", 16000},
      {"MemAvailable: 1000 kB\n", 0},
      {"MemAvailable:\t2048 kB", 2},
      {"MemFree: 2048 kB\n", std::nullopt},
      {"MemAvailable:\n", std::nullopt},
      {"MemAvailable: lots kB\n", std::nullopt},
      {"MemAvailable: -4096 kB\n", std::nullopt},
      {"MemAvailable: 99999999999999999999999 kB\n", std::nullopt},
      {"MemAvailable: 2048 kB\nMemAvailable: 4096 kB\n", 2},
      {bytes("\0\xff MemAvailable: 4096 kB\n"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(_parse_meminfo(c.meminfo), c.mib) << c.meminfo;

  testkit::TempHome home;
  const fs::path proc = home.root() / "proc";
  fs::create_directories(proc);
  const ProbeSettings settings{.proc_root = proc};
  // Unlike the parser, the probe reports 0 rather than none when meminfo is missing or holds no
  // figure.
  EXPECT_EQ(_probe_ram(settings), 0) << "no meminfo";
  for (const auto& [meminfo, mib] : std::vector<std::pair<std::string, int64_t>>{
           {"MemAvailable:   16384000 kB\n", 16000}, {"MemAvailable: 1000 kB\n", 0}, {"garbage", 0}}) {
    // The temporary stream is flushed and closed at the end of the statement, before the probe
    // reads the file.
    std::ofstream(proc / "meminfo", std::ios::binary) << meminfo;
    EXPECT_EQ(_probe_ram(settings), mib) << meminfo;
  }
}

// What the probe opens is close-on-exec: a child that another thread of the host starts while
// the probe reads inherits none of it. The meminfo here is a pipe, so the probe holds it open
// until the test writes.
TEST(HostProbeThread, AChildStartedWhileMemoryIsReadInheritsNothing) {
  testkit::TempHome home;
  const fs::path proc = home.root() / "proc", meminfo = proc / "meminfo";
  fs::create_directories(proc);
  // A FIFO makes the probe's open block until a writer appears, so the probe is caught while it
  // holds its descriptor.
  ASSERT_EQ(::mkfifo(meminfo.c_str(), 0600), 0);
  testkit::InheritingChild child;
  int64_t mib = -1;
  std::thread probe([&] { mib = _probe_ram({.proc_root = proc}); });
  const int writer = ::open(meminfo.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the probe opens it
  ASSERT_GE(writer, 0);
  // ... and its descriptor is in place a moment later.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       testkit::descriptors_of(::getpid(), meminfo).size() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  // The child starts only once both this process's writer and the probe's reader are open on the
  // FIFO, or after 10 s, so any inheritable descriptor would be copied into it.
  child.start();
  // The child's descriptors are taken while the probe is still blocked reading, before any data
  // arrives.
  const std::vector<int> held = child.descriptors_of(meminfo);
  const std::string text = "MemAvailable: 2048 kB\n";
  // Writing and then closing gives the probe its line and then end of file, so the thread can
  // finish and be joined.
  EXPECT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writer);
  probe.join();
  EXPECT_EQ(mib, 2);
  EXPECT_EQ(held, std::vector<int>{});
}

// Lines are trimmed of spaces and CR. Blank or non-numeric lines add nothing, so '[N/A]' or binary
// output gives 0. A non-zero exit gives none whatever the output. A single figure or a sum past
// int64_t gives none, as 9223372036854775807 plus 1 shows.
TEST(HostProbeTest, GpuMemoryIsTheSumOfNvidiaSmisDigitLines) {
  struct Case {
    const char* what;
    FakeRule rule;
    std::optional<int64_t> mib;
  };
  const Case cases[] = {
      {"two GPUs", {.program = "nvidia-smi", .out = "24000\n8000\n"}, 32000},
      {"blanks and CR LF", {.program = "nvidia-smi", .out = "  \n 24000 \r\n8000\r\n\n"}, 32000},
      {"no figure", {.program = "nvidia-smi", .out = "[N/A]\n"}, 0},
      {"exit 9", {.program = "nvidia-smi", .out = "24000\n", .exit = 9}, std::nullopt},
      {"binary", {.program = "nvidia-smi", .out = bytes("\0\xff\x80")}, 0},
      {"beyond 64 bits", {.program = "nvidia-smi", .out = "99999999999999999999\n"}, std::nullopt},
      {"sum beyond 64 bits", {.program = "nvidia-smi", .out = "9223372036854775807\n1\n"}, std::nullopt},
  };
  for (const Case& c : cases) {
    FakePrograms fakes;
    fakes.add(c.rule);
    EXPECT_EQ(_probe_vram(), c.mib) << c.what;
    // Each case makes exactly one nvidia-smi call, asking only for free memory as bare numbers.
    ASSERT_EQ(fakes.calls().size(), 1u);
    EXPECT_EQ(fakes.calls()[0].args,
              (std::vector<std::string>{"--query-gpu=memory.free", "--format=csv,noheader,nounits"}));
  }
  // With only lscpu faked and the real PATH hidden, nvidia-smi is not found, so the probe answers
  // none and starts nothing.
  FakePrograms only_lscpu({"lscpu"}, FakePrograms::Path::only_fakes);
  EXPECT_EQ(_probe_vram(), std::nullopt) << "nvidia-smi not on PATH";
  EXPECT_TRUE(only_lscpu.calls().empty());
}

// Each fake waits 30 seconds before answering, far past the 300 ms limit, so both probes give
// none. The 20 s bound allows for a slow machine but still fails if either child ran out its wait.
TEST(HostProbeTest, ProgramsThatHangOrFloodAreCutOff) {
  FakePrograms fakes;
  fakes.add({.program = "lscpu", .out = "Core(s) per socket: 3\n", .delay = 30});
  fakes.add({.program = "nvidia-smi", .out = "1000\n", .delay = 30});
  const ProbeSettings quick{.timeout = 300ms};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(_lscpu_text(quick), std::nullopt);
  EXPECT_EQ(_probe_vram(quick), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "each child killed at its limit";

  FakePrograms flood;
  flood.add({.program = "lscpu", .out = std::string(4096, 'x') + "\nCore(s) per socket: 3\n"});
  // Output is cut at output_cap bytes, so only the first 64 of the 4096 x's come back and the core
  // line after them is never read.
  EXPECT_EQ(_lscpu_text({.output_cap = 64}), std::string(64, 'x'));
}

// Only x86_64 and AMD64 become amd64, and only aarch64 becomes arm64. Any other spelling,
// including ARM64, X86_64 and the empty string, passes through unchanged.
TEST(HostProbeTest, MachineNamesMapExactlyAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "amd64"}, {"AMD64", "amd64"}, {"aarch64", "arm64"}, {"arm64", "arm64"}, {"amd64", "amd64"},
      {"ARM64", "ARM64"},  {"i686", "i686"},   {"armv7l", "armv7l"}, {"X86_64", "X86_64"}, {"", ""}};
  for (const auto& [machine, arch] : cases) EXPECT_EQ(_arch_from_machine(machine), arch) << machine;
  EXPECT_FALSE(_probe_arch().empty());
}

// Given a path, _probe_disk measures that path's file system, and it gives 0 for a path that does
// not exist. Without a path it asks the workspace_root service, and that service's exception
// propagates out of both _probe_disk and HardwareProbe::probe.
TEST(HostProbeTest, DiskIsTheFreeSpaceOfTheWorkspacesFileSystem) {
  testkit::TempHome home;
  EXPECT_GT(_probe_disk(home.workspace()), 0);
  EXPECT_EQ(_probe_disk(home.root() / "missing"), 0);
  EXPECT_GT(_probe_disk(), 0) << "the workspace root, VELMOR_ROOT";

  platform::Services failing;
  failing.workspace_root = []() -> fs::path { throw RuntimeError("no workspace"); };
  platform::ScopedServices scope(std::move(failing));
  EXPECT_THROW(_probe_disk(), RuntimeError);
  EXPECT_THROW(HardwareProbe::probe(), RuntimeError);
  EXPECT_GT(_probe_disk(home.workspace()), 0) << "a given workspace needs no lookup";
}

// The 8192000 kB in meminfo gives 8000 MiB. The fakes log LC_ALL and VELMOR_ROOT, which shows that
// lscpu ran with LC_ALL forced to C over the caller's French locale while the rest of the
// environment came through.
TEST(HostProbeTest, ProbeRunsEachProgramOnceWithLscpuInTheCLocale) {
  testkit::TempHome home;
  fs::create_directories(home.root() / "proc");
  std::ofstream(home.root() / "proc" / "meminfo") << "MemAvailable: 8192000 kB\n";
  home.env().set("LC_ALL", "fr_FR.UTF-8");
  FakePrograms fakes;
  fakes.log_env({"LC_ALL", "VELMOR_ROOT"});
  fakes.add({.program = "lscpu", .out = "Core(s) per socket: 1\nSocket(s): 1\n"});
  fakes.add({.program = "nvidia-smi", .out = "4000\n"});

  const HardwareProbe hw = HardwareProbe::probe(std::nullopt, {.proc_root = home.root() / "proc"});
  EXPECT_EQ(hw.ram_mb, 8000);
  EXPECT_EQ(hw.vram_mb, 4000);
  EXPECT_EQ(hw.cpu_cores, 1);
  EXPECT_EQ(hw.arch, _probe_arch());
  EXPECT_GT(hw.disk_mb, 0);
  // to_value carries the same five figures under these keys.
  EXPECT_EQ(hw.to_value(), (Value(Mapping{{"ram_mb", 8000}, {"vram_mb", 4000}, {"cpu_cores", 1},
                                          {"arch", hw.arch}, {"disk_mb", hw.disk_mb}})));

  const auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 2u);
  // nvidia-smi runs before lscpu, and each runs once.
  EXPECT_EQ(calls[0].program, "nvidia-smi");
  EXPECT_EQ(calls[1].program, "lscpu");
  EXPECT_TRUE(calls[1].args.empty());
  EXPECT_EQ(calls[1].env.at("LC_ALL"), "C");
  EXPECT_EQ(calls[1].env.at("VELMOR_ROOT"), home.workspace().string()) << "the caller's environment is kept";
}

}  // namespace
}  // namespace velmor::host_preflight
