/*
 * Builds the host snapshot from Linux sources: MemAvailable in meminfo, statvfs on the workspace,
 * uname's machine name, and the output of lscpu and nvidia-smi run as child programs. Files are
 * read through read_capped and programs through run_program, and both answer none instead of
 * throwing, so each probe falls back to its own default. The text parsers do no I/O and take whole
 * outputs, which lets physical_cores combine sysconf's logical count with a single lscpu report.
 * Figures that overflow either saturate through the helpers below or, for nvidia-smi, fail the
 * parse.
 */
#include "velmor/core/host_preflight/probes.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "velmor/platform/workspace.hpp"
#include "velmor/support/process.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"

namespace velmor::host_preflight {

namespace {

// kBytesPerMiB scales statvfs bytes; kKiBPerMiB scales meminfo's figure, which is read as KiB.
constexpr int64_t kBytesPerMiB = 1048576;
constexpr int64_t kKiBPerMiB = 1024;
// The ceiling the saturating helpers return on overflow, and the clamp for the disk figure.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t product;
  return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  // CR and LF each end a line, so "a\r\nb" gives "a", "", "b". A trailing newline adds no empty
  // line, because the loop stops on empty text.
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    fn(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The digits after the line's first ":" (of the whole line when it has none), run together and
// read as one decimal number; none when there is no digit.
std::optional<int64_t> lscpu_figure(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) line.remove_prefix(colon + 1);
  std::optional<int64_t> figure;
  for (char c : line)
    if (is_ascii_digit(c)) figure = saturating_add(saturating_mul(figure.value_or(0), 10), c - '0');
  return figure;
}

// Standard output of a program that ran to its end, decoded; none when it could not start or
// ran out of time.
struct ProgramOutput {
  int returncode;
  std::string out;
};
std::optional<ProgramOutput> run_program(const process::Argv& argv, const ProbeSettings& settings,
                                         std::optional<process::Environment> env = std::nullopt) {
  try {
    process::Result r = process::run(
        argv, {.timeout = settings.timeout, .env = std::move(env), .output_cap = settings.output_cap});
    // A time-out or any other outcome short of completion is none, so a hung lscpu or nvidia-smi
    // counts the same as a missing one; the exit code is kept for the caller to judge.
    if (r.outcome != process::Outcome::completed) return std::nullopt;
    return ProgramOutput{r.returncode, text::decode_utf8(r.out)};
  } catch (const std::exception&) {
    return std::nullopt;  // a program that exists but cannot start, or no resources to start it
  }
}

int64_t logical_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf answers -1 on failure; falling back to 1 keeps the later clamp and division
  // meaningful.
  return n > 0 ? n : 1;
}

// Opened close-on-exec (a file stream's descriptor is not), so that a child another thread starts
// meanwhile does not inherit it.
std::optional<std::string> read_capped(const std::filesystem::path& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The buffer is sized to the cap up front and trimmed to what was read, so a file longer than
  // cap is cut at cap bytes without notice.
  std::string data(cap, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < cap) {
    const ssize_t n = ::read(fd, data.data() + got, cap - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  if (failed) return std::nullopt;
  data.resize(got);
  return data;
}

}  // namespace

HardwareProbe HardwareProbe::probe(const std::optional<std::filesystem::path>& workspace,
                                   const ProbeSettings& settings) {
  // The disk probe runs last, so an error from the default workspace lookup is raised only after
  // both programs have run.
  int64_t ram_mb = _probe_ram(settings);
  std::optional<int64_t> vram_mb = _probe_vram(settings);
  int64_t cpu_cores = physical_cores(settings);
  std::string arch = _probe_arch();
  int64_t disk_mb = _probe_disk(workspace);
  return {ram_mb, vram_mb, cpu_cores, std::move(arch), disk_mb};
}

Value HardwareProbe::to_value() const {
  // A missing vram_mb becomes a null value rather than an absent key, so every mapping carries all
  // five keys.
  return Mapping{{"ram_mb", ram_mb},
                 {"vram_mb", vram_mb ? Value(*vram_mb) : Value()},
                 {"cpu_cores", cpu_cores},
                 {"arch", arch},
                 {"disk_mb", disk_mb}};
}

int64_t physical_cores(const ProbeSettings& settings) {
  return _physical_cores_from(logical_processors(), _lscpu_text(settings));
}

std::optional<std::string> _lscpu_text(const ProbeSettings& settings) {
  process::Environment env = process::current_environment();
  env.insert_or_assign("LC_ALL", std::string("C"));  // not `= "C"`: g++ 12 warns falsely (-Wrestrict)
  std::optional<ProgramOutput> r = run_program({"lscpu"}, settings, std::move(env));
  if (!r) return std::nullopt;
  return std::move(r->out);
}

std::optional<int64_t> _cores_from_lscpu(std::string_view lscpu_text) {
  std::optional<int64_t> per_socket, sockets;
  for_each_line(lscpu_text, [&](std::string_view line) {
    // Matching is by substring, and core lines are summed: two clusters stating 4 and 2 cores per
    // socket with "Socket(s): 1" give 6.
    if (line.find("Core(s) per socket") != std::string_view::npos) {
      if (auto n = lscpu_figure(line)) per_socket = saturating_add(per_socket.value_or(0), *n);
    } else if (line.find("Socket(s)") != std::string_view::npos) {
      // lscpu repeats the line per core cluster: the socket count is the largest, never a sum.
      if (auto n = lscpu_figure(line)) sockets = std::max(sockets.value_or(0), *n);
    }
  });
  if (!per_socket) return std::nullopt;
  // With no Socket(s) line, one socket is assumed; a total of 0 gives none, which sends the caller
  // to the thread division.
  const int64_t total = saturating_mul(*per_socket, sockets.value_or(1));
  if (total < 1) return std::nullopt;
  return total;
}

int64_t _threads_per_core(std::string_view lscpu_text) {
  int64_t threads = 0;
  for_each_line(lscpu_text, [&](std::string_view line) {
    if (line.find("Thread(s) per core") == std::string_view::npos) return;
    // The largest figure is taken, not a sum, so a line repeated per cluster does not inflate the
    // divisor.
    if (auto n = lscpu_figure(line)) threads = std::max(threads, *n);
  });
  return threads > 0 ? threads : 1;
}

int64_t _physical_cores_from(int64_t logical, const std::optional<std::string>& lscpu_text) {
  if (logical < 1) logical = 1;
  if (lscpu_text) {
    // The stated count is capped at the logical processors: 16 stated with 8 online gives 8, and
    // this also bounds a saturated figure.
    if (std::optional<int64_t> cores = _cores_from_lscpu(*lscpu_text))
      return std::max<int64_t>(std::min(*cores, logical), 1);
  }
  const int64_t threads = lscpu_text ? _threads_per_core(*lscpu_text) : 1;
  // 16 logical with "Thread(s) per core: 2" gives 8; without lscpu, every logical processor
  // counts. Division can reach 0 (1 logical, 2 threads), so the max keeps one.
  return std::max<int64_t>(logical / threads, 1);
}

std::optional<int64_t> _parse_meminfo(std::string_view meminfo) {
  std::optional<int64_t> mib;
  bool seen = false;
  for_each_line(meminfo, [&](std::string_view line) {
    // Only the first MemAvailable line is looked at, even when its figure fails to parse.
    if (seen || !line.starts_with("MemAvailable:")) return;
    seen = true;
    constexpr std::string_view kBlanks = " \t\v\f";
    // The figure is the first blank-delimited word after the first blank: "MemAvailable:   8123456
    // kB" gives "8123456", then 7933 MiB. A line with no blank gives none.
    const size_t start = line.find_first_not_of(kBlanks, line.find_first_of(kBlanks));
    if (start == std::string_view::npos) return;
    std::string_view field = line.substr(start);
    field = field.substr(0, field.find_first_of(kBlanks));
    std::optional<Value> kib = pytext::parse_int(field);
    if (kib && !kib->is_big_int() && kib->as_int() >= 0) mib = kib->as_int() / kKiBPerMiB;
  });
  return mib;
}

int64_t _probe_ram(const ProbeSettings& settings) {
  std::optional<std::string> meminfo = read_capped(settings.proc_root / "meminfo", settings.output_cap);
  if (!meminfo) return 0;
  std::optional<int64_t> mib = _parse_meminfo(text::decode_utf8(*meminfo));
  // An unreadable file and a MemAvailable of 0 both give 0, which the gate compares as a shortfall
  // rather than reporting as unprobed.
  return mib && *mib > 0 ? *mib : 0;
}

std::optional<int64_t> _parse_nvidia_smi(std::string_view output) {
  // Outer whitespace is stripped first, then each line; lines holding any non-digit are skipped,
  // so "1024\n2048\n" sums to 3072 and empty output gives 0.
  const std::string stripped = text::strip(output);
  std::string_view rest = stripped;
  int64_t total = 0;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string piece = text::strip(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_ascii_digit)) continue;
    int64_t figure = 0;
    for (char c : piece)
      if (__builtin_mul_overflow(figure, 10, &figure) || __builtin_add_overflow(figure, c - '0', &figure))
        return std::nullopt;
    if (__builtin_add_overflow(total, figure, &total)) return std::nullopt;
  }
  return total;
}

std::optional<int64_t> _probe_vram(const ProbeSettings& settings) {
  std::optional<ProgramOutput> r =
      run_program({"nvidia-smi", "--query-gpu=memory.free", "--format=csv,noheader,nounits"}, settings);
  // A non-zero exit is none, which the gate treats as no GPU; a clean exit with no digit lines is
  // 0 MiB free.
  if (!r || r->returncode != 0) return std::nullopt;
  return _parse_nvidia_smi(r->out);
}

std::string _arch_from_machine(std::string_view machine) {
  if (machine == "x86_64" || machine == "AMD64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return std::string(machine);
}

std::string _probe_arch() {
  struct utsname names {};
  // A failed uname gives an empty arch, which matches no list entry but is found inside any text
  // requirement.
  if (::uname(&names) != 0) return "";
  return _arch_from_machine(names.machine);
}

int64_t _probe_disk(const std::optional<std::filesystem::path>& workspace) {
  // The default lookup stays outside the guarded query: its failure reaches the caller.
  const std::filesystem::path path = workspace ? *workspace : platform::workspace_root();
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return 0;
  // f_bavail counts blocks free to unprivileged users, in units of f_frsize. The 128-bit product
  // cannot overflow, and the MiB figure is clamped to the int64 range.
  const unsigned __int128 free_bytes = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize;
  return static_cast<int64_t>(std::min<unsigned __int128>(free_bytes / kBytesPerMiB, kMax));
}

}  // namespace velmor::host_preflight
