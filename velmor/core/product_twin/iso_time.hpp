#pragma once
// The ISO 8601 date-times that the history's first field may hold, read as the date and clock
// time they show.
//
//   parse_iso_datetime("2026-03-05T14:07:09.250000+00:00")  -> 2026-03-05 14:07:09.250000
//   parse_iso_datetime("2026-04-10T17:30:00+01:00")         -> 2026-04-10 17:30:00 (offset dropped)
//   parse_iso_datetime("2026-W10-4")                        -> 2026-03-05 00:00:00
//   parse_iso_datetime("2026-13-01")                        -> std::nullopt
//
// Accepted, in ASCII digits: a date YYYY-MM-DD or YYYYMMDD, or a week date YYYY-Www[-D] or
// YYYYWww[D] (a week alone is its Monday); optionally one separator character and a time
// HH[:MM[:SS]] or HH[MM[SS]], a fraction of any length after "." or "," (cut to microseconds),
// and "Z" or an offset ±HH[:MM[:SS[.ffffff]]] or ±HHMM[SS]. Years 1 to 9999; every field in
// its range (no hour 24, no leap second); the dash used in a date consistently.
#include <chrono>
#include <optional>
#include <string_view>

namespace velmor::product_twin {

std::optional<std::chrono::local_time<std::chrono::microseconds>> parse_iso_datetime(std::string_view text);

}  // namespace velmor::product_twin
