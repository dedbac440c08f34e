/*
 * Reads and writes design-intent bookkeeping on a product prim's layer spec. Hand-set targets are
 * recognised by attribute name alone. A derived target's origin is marker text whose last "|"
 * segment is the current solver image. Baselines are appended to a string-array history.
 * tag_baseline is the only writer; it takes the twin's exclusive lock before opening the stage and
 * holds it through the save, so the history is read, extended and saved as one step.
 */
#include "velmor/core/product_twin/targets.hpp"

#include <vector>

#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/product_twin/twin_lock.hpp"
#include "velmor/core/product_twin/values.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::product_twin {

namespace {

constexpr const char* kHandSetPrefix = "velmor:target:";
constexpr const char* kMarkerPrefix = "velmor:target_src:";
constexpr const char* kBaselineHistory = "velmor:baseline:history";

// Builds one history line: the UTC time, "|domain=<domain>: ", the KPIs as key=value with four
// decimals joined by ", ", then "|run=<run>" when a run is given; e.g. domain "aero", {cd: 0.28},
// run "" gives "<time>|domain=aero: cd=0.2800".
std::string baseline_line(run_files::Instant ts, const std::string& domain, const Mapping& kpis,
                          const std::string& run) {
  std::string line = run_files::utc_iso(ts) + "|domain=" + domain + ": ";
  bool first = true;
  for (const auto& [key, value] : kpis) {
    if (!first) line += ", ";
    first = false;
    line += pytext::str(key) + "=" + pytext::fixed(to_float(value), 4);
  }
  if (!run.empty()) line += "|run=" + run;
  return line;
}

}  // namespace

bool layer_hand_set_target(const usd::PrimSpec& prim_spec, std::string_view kpi_key) {
  // Only exact names match: for "cd" these are velmor:target:cd and that name with _min, _nominal
  // or _max, so a velmor:target:cd_front attribute never counts.
  const std::string name = kHandSetPrefix + std::string(kpi_key);
  for (const char* suffix : {"", "_min", "_nominal", "_max"})
    if (prim_spec.GetAttribute(name + suffix)) return true;
  return false;
}

std::optional<std::string> layer_derived_target_image(const usd::PrimSpec& prim_spec, std::string_view kpi_key) {
  std::optional<std::string> marker = layer_target_marker(prim_spec, kpi_key);
  if (!marker) return std::nullopt;
  return target_src_current(Value(std::move(*marker)));
}

std::optional<std::string> layer_target_marker(const usd::PrimSpec& prim_spec, std::string_view kpi_key) {
  usd::AttributeSpecHandle marker = prim_spec.GetAttribute(kMarkerPrefix + std::string(kpi_key));
  if (!marker) return std::nullopt;
  const usd::Value& value = marker->GetDefaultValue();
  // An attribute that is present but has no value, or is blocked, is a marker with no image, which
  // is distinct from having no marker at all (std::nullopt).
  if (value.IsEmpty() || value.IsBlock()) return std::string();
  std::optional<std::string> text = value.IsArray() ? std::nullopt : value.GetText();
  if (!text) throw TypeError("The origin marker " + marker->GetName() + " does not hold text");
  return text;
}

std::string target_src_current(const Value& record) {
  if (record.is_null()) return "";
  if (!record.is_string()) throw TypeError("An origin marker is text or None, not " + pytext::repr(record));
  const std::string& text = record.as_string();
  // rfind gives npos when there is no "|", and npos + 1 wraps to 0, so a single-image marker is
  // returned whole: "img-a|img-b" gives "img-b", while "img-a" gives "img-a".
  return text.substr(text.rfind('|') + 1);
}

std::string append_origin(std::string_view previous, std::string_view image) {
  if (previous.empty()) return std::string(image);
  std::string marker(previous);
  // Only the last segment is compared, so "A|B" with image "B" stays "A|B", while image "A" gives
  // "A|B|A".
  if (previous.substr(previous.rfind('|') + 1) != image) marker.append("|").append(image);
  return marker;
}

bool tag_baseline(const std::filesystem::path& usda_path, const std::string& domain, const Mapping& kpis,
                  const BaselineOptions& options) {
  const TwinLock lock = lock_twin_exclusive(usda_path);
  usd::StageHandle stage = open_twin_stage(usda_path);
  usd::Prim prim = stage->GetDefaultPrim();
  if (!prim) return false;
  usd::LayerHandle layer = layer_to_write(*stage, "prototype");
  usd::PrimSpecHandle spec = layer->GetPrimAtPath(prim.GetPath());
  if (!spec) return false;

  // The line is built, and any non-numeric KPI raises from to_float, before the history attribute
  // is read or changed, so a bad KPI leaves the layer untouched.
  const std::string line = baseline_line(options.timestamp.value_or(run_files::now_utc()), domain, kpis, options.run);
  usd::AttributeSpecHandle history = spec->GetAttribute(kBaselineHistory);
  std::vector<std::string> lines;
  if (history && history->GetDefaultValue().IsArray())
    lines = history->GetDefaultValue().GetTexts().value_or(std::vector<std::string>{});
  if (!history) history = usd::AttributeSpec::New(spec, kBaselineHistory, usd::ValueTypeNames::StringArray);
  lines.push_back(line);
  history->SetDefaultValue(usd::Value(std::move(lines)));
  layer->Save();
  return true;
}

}  // namespace velmor::product_twin
