/*
 * Turns UTC instants held as microsecond time points into ISO 8601 text in local time or in UTC,
 * and works out the local zone's name. local_zone_name tries the TZ variable, then the zone file,
 * then the localtime link, and accepts a name only when resolves() finds a TZif file for it in the
 * given folders. Failing all three, it uses the C library's abbreviation for the instant, or else
 * a numeric offset. Conversions go through localtime_r or gmtime_r and reject years outside
 * 1..9999.
 */
#include "velmor/core/run_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <system_error>

#include "velmor/support/errors.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/text.hpp"

namespace velmor::run_files {
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

struct LocalTime {
  std::tm tm{};
  long micros = 0;
};

LocalTime to_local(Instant ts_utc) {
  auto whole = std::chrono::floor<seconds>(ts_utc);
  LocalTime out;
  // floor keeps the fraction non-negative before the epoch: -0.25 s gives whole -1 s and 750000
  // micros.
  out.micros = static_cast<long>((ts_utc - whole).count());
  std::time_t t = static_cast<std::time_t>(whole.time_since_epoch().count());
  ::tzset();  // localtime_r alone keeps whatever TZ said when the process first asked
  if (::localtime_r(&t, &out.tm) == nullptr)
    throw ValueError("cannot convert the instant " + std::to_string(t) + " to local time");
  int year = out.tm.tm_year + 1900;
  // Only four-digit years are accepted, matching the %04d output.
  if (year < 1 || year > 9999)
    throw ValueError("local time of the instant " + std::to_string(t) + " is out of range");
  return out;
}

// "+HH:MM", with ":SS" when the offset has seconds.
std::string offset_text(long total, bool with_seconds) {
  char sign = total < 0 ? '-' : '+';
  // A total of -5400 gives sign '-' and a = 5400, which prints as "-01:30".
  long a = total < 0 ? -total : total;
  char buf[32];
  // Seconds appear only when requested and non-zero: 3725 prints as "+01:02:05".
  if (with_seconds && a % 60 != 0)
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld:%02ld", sign, a / 3600, a % 3600 / 60, a % 60);
  else
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, a % 3600 / 60);
  return buf;
}

// ISO 8601 of a broken-down time with its offset (tm_gmtoff).
std::string iso_text(const std::tm& tm, long micros) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // The fraction appears only when non-zero, as six digits: 5 micros prints as ".000005".
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", micros);
    out += buf;
  }
  return out + offset_text(tm.tm_gmtoff, true);
}

bool well_formed_zone_key(std::string_view name) {
  if (name.empty()) return false;
  bool component_empty = true;
  for (char c : name) {
    if (c == '/') {
      if (component_empty) return false;
      component_empty = true;
      continue;
    }
    // Only letters, digits, "_", "-" and "+" are allowed, so ".." can never occur. A leading,
    // trailing or doubled "/" is rejected: "Europe/Paris" passes, while "/etc" and "a//b" fail.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '+';
    if (!ok) return false;
    component_empty = false;
  }
  return !component_empty;
}

// The stripped text of the zone file; empty when it cannot be read (missing, no permission,
// a directory) or is not UTF-8 text.
std::string from_zone_file(const fs::path& file) {
  std::string bytes;
  try {
    bytes = files::read_if_exists(file).value_or("");
  } catch (const Error&) {
    return {};
  }
  if (text::decode_utf8(bytes) != bytes) return {};
  return text::strip(bytes);
}

// Follows every symbolic link of `path` (the last component too, even when it dangles).
fs::path resolve_fully(fs::path path) {
  // The 40-hop limit ends a loop of links; weakly_canonical then resolves the rest of the path.
  for (int hops = 0; hops < 40 && fs::is_symlink(path); ++hops) {
    fs::path target = fs::read_symlink(path);
    // A relative target is taken from the link's own folder.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return fs::weakly_canonical(path);
}

std::optional<std::string> from_localtime_link(const fs::path& link) {
  try {
    std::string resolved = resolve_fully(link).string();
    static constexpr std::string_view marker = "/zoneinfo/";
    size_t at = resolved.find(marker);
    if (at == std::string::npos) return std::nullopt;
    // The name is what follows the first "/zoneinfo/": ".../zoneinfo/Europe/Paris" gives
    // "Europe/Paris".
    return resolved.substr(at + marker.size());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Instant now_utc() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string local_iso(Instant ts_utc) {
  LocalTime lt = to_local(ts_utc);
  return iso_text(lt.tm, lt.micros);
}

std::string utc_iso(Instant ts_utc) {
  auto whole = std::chrono::floor<seconds>(ts_utc);
  std::time_t t = static_cast<std::time_t>(whole.time_since_epoch().count());
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999)
    throw ValueError("the instant " + std::to_string(t) + " is out of range");
  return iso_text(tm, static_cast<long>((ts_utc - whole).count()));
}

bool resolves(std::string_view name, const std::vector<fs::path>& zone_dirs) {
  // The key is checked before any path is built from it.
  if (!well_formed_zone_key(name)) return false;
  for (const fs::path& dir : zone_dirs) {
    fs::path file = dir / std::string(name);
    // O_NONBLOCK keeps the open of a FIFO from blocking.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    char magic[4] = {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bool tzif = regular && ::read(fd, magic, sizeof magic) == 4 &&
                std::string_view(magic, 4) == "TZif";
    ::close(fd);
    // A folder, or a missing file, passes the key on to the next folder.
    if (regular) return tzif;  // the first folder that holds the key decides
  }
  return false;
}

std::string zone_offset_label(seconds offset) { return offset_text(offset.count(), false); }

std::string local_zone_name(std::optional<Instant> ts_utc, const ZoneSources& sources) {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0' &&
                                          resolves(tz, sources.zone_dirs))
    return tz;
  // An empty or unreadable zone file gives "", which is not well formed and so fails.
  if (std::string name = from_zone_file(sources.timezone_file); resolves(name, sources.zone_dirs))
    return name;
  if (auto name = from_localtime_link(sources.localtime_link);
      name && resolves(*name, sources.zone_dirs))
    return *name;
  // Falls back to the C library's zone for the given instant, or for now.
  LocalTime lt = to_local(ts_utc.value_or(now_utc()));
  if (lt.tm.tm_zone != nullptr && *lt.tm.tm_zone != '\0') return lt.tm.tm_zone;
  // With no abbreviation, gives an offset without seconds, such as "+05:30".
  return zone_offset_label(seconds(lt.tm.tm_gmtoff));
}

}  // namespace velmor::run_files
