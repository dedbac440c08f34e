#pragma once
// Writer-local time: beside the UTC time that every run record carries, the local wall-clock
// time of the machine that wrote it (with the offset in force) and the name of its zone.
//
//   run_files::Instant now = run_files::now_utc();
//   run_files::utc_iso(now);          // "2026-08-03T10:29:59.123456+00:00"
//   run_files::local_iso(now);        // "2026-08-03T11:29:59.123456+01:00"
//   run_files::local_zone_name(now);  // "Europe/London", else "BST", else "+01:00"
//
// The run record file, the other half of this module, is run_record.hpp.
//
// Both read the host afresh at each call (the TZ variable, /etc/timezone, the /etc/localtime
// link, the zone database) and keep nothing. Local time follows the C library's rules, and TZ
// is re-read before every conversion, so a host that changes TZ sees the change.
//
// Choices made here:
// - The zone database is the system's zone files (ZoneSources::zone_dirs, the usual places of
//   tzdata on Linux and macOS). A zone key "resolves" when it is a well-formed key and names a
//   regular file starting with the TZif magic under one of those folders (the first folder
//   that holds a file of that name decides).
// - A zone name from TZ, a file or a link is used to open a file only when it is well formed:
//   ASCII letters, digits, "_", "-", "+" and "/", with no empty component (so no leading "/")
//   and no "." at all (so no ".."). Outside input must not choose an arbitrary path.
// - /etc/timezone holding bytes that are not UTF-8 cannot name a zone; the ladder goes on.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::run_files {

// A UTC instant with the microsecond resolution the records carry.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The current UTC instant.
Instant now_utc();

// `ts_utc` in the host's local time, ISO 8601 with the offset: "2026-08-03T11:29:59+01:00",
// ".123456" before the offset when there are microseconds, ":SS" after it when the offset has
// seconds. ValueError when the C library cannot convert the instant.
std::string local_iso(Instant ts_utc);

// `ts_utc` in ISO 8601 with the offset "+00:00", microseconds as in local_iso:
// "2025-03-04T05:06:07.123456+00:00", "2025-03-04T05:06:07+00:00".
std::string utc_iso(Instant ts_utc);

// Where the zone-name ladder looks; tests point these at files of their own.
struct ZoneSources {
  std::filesystem::path timezone_file = "/etc/timezone";
  std::filesystem::path localtime_link = "/etc/localtime";
  std::vector<std::filesystem::path> zone_dirs = {"/usr/share/zoneinfo", "/usr/lib/zoneinfo",
                                                  "/usr/share/lib/zoneinfo", "/etc/zoneinfo"};
};

// The writer's zone label, never empty, from the first rung that yields one: TZ (when it is a
// zone key that resolves, returned exactly as read), the stripped text of the zone file (when
// it resolves), the part after "/zoneinfo/" of the fully resolved localtime link (when it
// resolves), the C library's zone abbreviation of `ts_utc` (the current instant when absent),
// and last the offset of that local time (see zone_offset_label).
std::string local_zone_name(std::optional<Instant> ts_utc = std::nullopt,
                            const ZoneSources& sources = {});

// True when `name` is a well-formed zone key naming a zone file under one of `zone_dirs`.
// Never raises.
bool resolves(std::string_view name, const std::vector<std::filesystem::path>& zone_dirs);

// The last rung's label for a UTC offset: "+05:30", "-03:30", "+00:00"; the offset is truncated
// to whole seconds and its seconds are dropped, so -30 s gives "-00:00".
std::string zone_offset_label(std::chrono::seconds offset);

}  // namespace velmor::run_files
