/*
 * Trims or wipes the results history held in the twin's prototype layer, under the twin's
 * exclusive lock from open to save. clean_history picks the layer through layer_to_write and
 * queues every change in a PrimEdits. That queue checks all edits and applies them together at
 * apply(), and the layer is saved afterwards. A trim drops duplicate lines, then lines whose
 * history_line_date is before the cutoff from cutoff_date. keep_days 0 runs wipe instead. The
 * counts are returned as a CleanSummary, which to_value turns into a mapping.
 */
#include "velmor/core/product_twin/history_clean.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/product_twin/prim_edits.hpp"
#include "velmor/core/product_twin/twin_lock.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/keyed_hash.hpp"
#include "velmor/support/text.hpp"
#include "velmor/usd/identifier.hpp"

namespace velmor::product_twin {

namespace fs = std::filesystem;
namespace T = usd::ValueTypeNames;
using namespace std::chrono;

namespace {

constexpr const char* kHistory = "resultsHistory";

// Today's UTC date minus `keep_days` days, as YYYY-MM-DD.
std::string cutoff_date(run_files::Instant now, std::int64_t keep_days) {
  // About ten thousand years of days. A larger keep_days can never land in years 1 to 9999, so it
  // is rejected before any date arithmetic.
  constexpr std::int64_t kTenThousandYears = 3'652'500;
  const auto out_of_range = [&] {
    return ValueError("keep_days " + std::to_string(keep_days) + " puts the cutoff date outside the years 1 to 9999");
  };
  if (keep_days > kTenThousandYears || keep_days < -kTenThousandYears) throw out_of_range();
  const year_month_day date{floor<days>(now) - days(keep_days)};
  // The bound above still lets values through that cross year 1 or 9999 from today's date, so the
  // result is checked again.
  if (date.year() < year{1} || date.year() > year{9999}) throw out_of_range();
  char buf[16];
  // %04d pads early years, so year 1 prints as "0001" and text comparison keeps date order.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return buf;
}

bool starts_with_any(const std::string& name, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (name.starts_with(p)) return true;
  return false;
}

// Queues the wipe edits only; nothing reaches the layer until apply(). A velmor:current:*
// attribute whose type refuses a double is set to an empty string instead.
void wipe(PrimEdits& edits, const usd::PrimSpec& spec) {
  edits.set(kHistory, usd::Value(std::vector<std::string>{}), T::StringArray);
  for (const usd::AttributeSpecHandle& attr : spec.GetAttributes()) {
    const std::string& name = attr->GetName();
    if (!name.starts_with("velmor:current:") || name == "velmor:current:last_updated") continue;
    if (edits.accepts(name, 0.0, T::Double))
      edits.set(name, 0.0, T::Double);
    else
      edits.set(name, usd::Value(""), T::String);
  }
  const std::pair<const char*, const char*> metadata[] = {
      {"lastUpdated", ""}, {"lastModifiedBy", ""}, {"simulationStatus", "CLEAN"}};
  for (const auto& [name, value] : metadata)
    if (spec.GetAttribute(name)) edits.set(name, usd::Value(value), T::String);
  for (const usd::AttributeSpecHandle& attr : spec.GetAttributes())
    if (starts_with_any(attr->GetName(), {"velmor:provenance:", "velmor:run:"}))
      edits.set(attr->GetName(), usd::Value(""), T::String);
}

}  // namespace

Value CleanSummary::to_value() const {
  if (status != "ok") return Mapping{{"status", status}, {"error", error}};
  return Mapping{{"status", status},
                 {"before", before},
                 {"after", after},
                 {"duplicates_removed", duplicates_removed},
                 {"old_removed", old_removed},
                 {"prototype_cleared", prototype_cleared}};
}

// Decodes up to ten code points and records each one's end byte, so Unicode digits that take
// several bytes are sliced correctly. For example, "20251201T1015" gives "2025-12-01".
std::optional<std::string> history_line_date(std::string_view line) {
  // The first ten characters: where each ends, and what it is.
  std::size_t ends[10];
  bool digit[10], dash[10];
  int n = 0;
  for (std::size_t pos = 0; n < 10 && pos < line.size(); ++n) {
    const int c = usd::DecodeUtf8(line, pos);
    // ASCII digits are checked directly; other code points go through the Unicode decimal-digit
    // test.
    digit[n] = c >= '0' && c <= '9' ? true : c >= 0x80 && text::is_decimal_digit(static_cast<char32_t>(c));
    dash[n] = c == '-';
    ends[n] = pos;
  }
  auto digits = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (i >= n || !digit[i]) return false;
    return true;
  };
  if (n == 10 && digits(0, 4) && dash[4] && digits(5, 7) && dash[7] && digits(8, 10))
    return std::string(line.substr(0, ends[9]));
  // The compact form needs eight digit characters; digits() fails when fewer than eight were
  // decoded.
  if (!digits(0, 8)) return std::nullopt;
  // ends[3], ends[5] and ends[7] are the byte ends of the 4th, 6th and 8th characters, where the
  // year, month and day split.
  return std::string(line.substr(0, ends[3])) + "-" + std::string(line.substr(ends[3], ends[5] - ends[3])) + "-" +
         std::string(line.substr(ends[5], ends[7] - ends[5]));
}

CleanSummary clean_history(const fs::path& usda_path, std::int64_t keep_days, std::optional<run_files::Instant> now) {
  const TwinLock lock = lock_twin_exclusive(usda_path);
  usd::StageHandle stage = open_twin_stage(usda_path);
  usd::LayerHandle layer = layer_to_write(*stage, "prototype");
  usd::PrimSpecHandle spec = product_prim_spec(*stage, *layer);
  // Returns before any edit is queued, so the layer is neither changed nor saved.
  if (!spec) return {.status = "error", .error = "Prim " + default_prim_path_text(*stage) + " not found"};

  const std::vector<std::string> existing = layer_lines(*spec, kHistory);
  CleanSummary summary{.before = static_cast<std::int64_t>(existing.size())};
  PrimEdits edits(spec);
  // In a wipe, after stays 0 and every prior line counts as old_removed.
  if (keep_days == 0) {
    wipe(edits, *spec);
    summary.old_removed = summary.before;
    summary.prototype_cleared = true;
  } else {
    const std::string cutoff = cutoff_date(now.value_or(run_files::now_utc()), keep_days);
    // The string_view keys point into existing, which outlives the set.
    KeyedSet<std::string_view> seen;
    std::vector<std::string> trimmed;
    for (const std::string& line : existing) {
      // The duplicate test runs before the date test, so an old repeated line counts as a
      // duplicate, not as old.
      if (!seen.insert(line).second) {
        ++summary.duplicates_removed;
        continue;
      }
      std::optional<std::string> date = history_line_date(line);
      // Dates compare as text, and undated lines are kept. With keep_days 30, a line dated 31 days
      // before today's UTC date is removed; one dated 30 days before is kept.
      if (date && *date < cutoff) {
        ++summary.old_removed;
        continue;
      }
      trimmed.push_back(line);
    }
    summary.after = static_cast<std::int64_t>(trimmed.size());
    edits.set(kHistory, usd::Value(std::move(trimmed)), T::StringArray);
  }
  edits.apply();
  // The layer is saved even when no line changed.
  layer->Save(true);
  return summary;
}

}  // namespace velmor::product_twin
