/*
 * Writes one run's record file. write_run_record reads the twin's default-prim name under the
 * twin's shared lock, then takes one instant and derives the run id, the run directory and the
 * three timestamp texts from it. Under an exclusive lock on the record path it clears or creates
 * the layer, defines the prims, authors every attribute and saves once at the end. The anonymous
 * helpers turn loose values into attribute values and types, and skipped builds the early answer
 * that carries no layer. compact_timestamp feeds both the run id and the directory name, so the
 * two always agree.
 */
#include "velmor/core/run_record.hpp"

#include <cstdio>
#include <limits>

#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/product_twin/results_write.hpp"
#include "velmor/core/product_twin/twin_lock.hpp"
#include "velmor/core/product_twin/values.hpp"
#include "velmor/core/provenance.hpp"
#include "velmor/core/solver/solver.hpp"
#include "velmor/platform/run_store.hpp"
#include "velmor/platform/schema.hpp"
#include "velmor/support/path_lock.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::run_files {

namespace fs = std::filesystem;
namespace T = usd::ValueTypeNames;
using namespace std::chrono;

namespace {

// run_id stays empty for skips before the id is derived; only the layer failure passes one.
RunWriteResult skipped(std::string reason, std::string run_id = "") {
  return {.status = "skipped", .reason = std::move(reason), .layer = std::nullopt, .run_id = std::move(run_id)};
}

// A result value as the record writes it; std::nullopt for one it cannot hold.
std::optional<std::pair<usd::Value, usd::ValueTypeName>> result_attribute(const Value& v) {
  if (v.is_bool()) return std::pair{usd::Value(v.as_bool()), T::Bool};
  if (v.is_int()) {
    // An integer beyond 64 bits has no attribute type; nullopt makes the caller leave it out
    // uncounted.
    if (v.is_big_int()) return std::nullopt;
    const std::int64_t i = v.as_int();
    // Chooses the narrowest type: 2147483647 stays Int, while 3000000000 exceeds the int range and
    // is written as Int64.
    if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max())
      return std::pair{usd::Value(static_cast<int>(i)), T::Int};
    return std::pair{usd::Value(i), T::Int64};
  }
  if (v.is_float()) return std::pair{usd::Value(v.as_float()), T::Double};
  // Any remaining plain kind, such as a string, is written as its pytext::str text.
  return std::pair{usd::Value(pytext::str(v)), T::String};
}

bool is_plain(const Value& v) { return !v.is_null() && !v.is_list() && !v.is_mapping(); }

void author(const usd::Prim& prim, const std::string& name, const usd::Value& value, usd::ValueTypeName type) {
  prim.CreateAttribute(name, type).Set(value);
}

void write_assumptions(const usd::Prim& run, const Mapping& assumptions) {
  for (const auto& [name, entry] : assumptions) {
    // A non-mapping entry writes neither a value nor a unit.
    if (!entry.is_mapping()) continue;
    const std::string base = "velmor:run:assumptions:" + pytext::str(name);
    const Value& value = entry.get("value");
    // A bool or number becomes a double through as_float, other plain values their text; a null,
    // list or mapping value writes no ":value".
    if (value.is_bool() || value.is_number())
      author(run, base + ":value", value.as_float(), T::Double);
    else if (is_plain(value))
      author(run, base + ":value", usd::Value(pytext::str(value)), T::String);
    const Value& unit = entry.get("unit");
    // A null unit, or one whose text is empty, writes no ":unit"; nothing here adds to the
    // caller's count.
    if (!unit.is_null() && !pytext::str(unit).empty()) author(run, base + ":unit", usd::Value(pytext::str(unit)), T::String);
  }
}

}  // namespace

Value RunWriteResult::to_value() const {
  Mapping out{{"status", status}};
  // The layer is always present as a key and becomes a null Value when absent.
  if (status != "written") out.set("reason", reason);
  out.set("layer", layer ? Value(*layer) : Value());
  out.set("run_id", run_id);
  out.set("attributes_written", attributes_written);
  return out;
}

std::string compact_timestamp(Instant ts_utc) {
  const auto day = floor<days>(ts_utc);
  const year_month_day date{day};
  // The time since UTC midnight, split by hh_mm_ss into fields whose subseconds are microseconds.
  const hh_mm_ss<microseconds> time{ts_utc - day};
  char buf[40];
  // Each field is zero-padded. For example, 2025-03-04 05:06:07.000089 gives
  // "20250304T050607000089", 21 characters, well inside buf.
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02ld%02ld%02ld%06ld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()), static_cast<long>(time.subseconds().count()));
  return buf;
}

std::string make_run_id(Instant ts_utc) { return "run_" + compact_timestamp(ts_utc); }

RunWriteResult write_run_record(const fs::path& usda_path, const Mapping& result, const std::string& domain,
                                const std::string& solver, const RunRecordOptions& options) {
  std::error_code ec;
  // With error_code, a failure to check counts as absent and gives a skip, not an exception.
  if (!fs::exists(usda_path, ec)) return skipped("root USD not found: " + product_twin::clean_path_text(usda_path));
  std::string product;
  {
    // The twin is only read, as every reader reads it: no lock file, so a folder the caller
    // cannot write still gives its record.
    const product_twin::TwinLock lock = product_twin::lock_twin_shared(usda_path);
    usd::Prim prim = usd::Stage::OpenDetached(product_twin::clean_path_text(usda_path))->GetDefaultPrim();
    // Returning here leaves the scope, which releases the shared lock.
    if (!prim) return skipped("root stage has no defaultPrim");
    product = prim.GetName();
  }
  // One instant serves the id, the directory and all three timestamps.
  const Instant ts = options.timestamp.value_or(now_utc());
  const std::string run_id = options.run_id.empty() ? make_run_id(ts) : options.run_id;
  // The directory is named by solver and microsecond, so two runs of one solver at the same
  // instant share a record, and the later one replaces it.
  const fs::path record = platform::run_dir(usda_path.parent_path(), solver, compact_timestamp(ts)) / "result.usda";
  const usd::Path runs = usd::Path::AbsoluteRoot().AppendChild(product).AppendChild("SimulationRuns");
  // This throws before any lock is taken or file touched.
  const usd::Path run_path = runs.AppendChild(run_id);  // usd::Error for a run id that is no prim name

  // Every writer of this path in the process gets the same layer object, so one at a time
  // from finding it to its save; across processes the later save wins.
  const files::PathLock record_lock = files::PathLock::exclusive(record, {});
  // This default reason only shows when the file existed at the check but FindOrOpen failed;
  // CreateNew overwrites it with its own reason.
  std::string why_not = "it vanished while it was opened";
  usd::LayerHandle layer = fs::exists(record, ec) ? usd::Layer::FindOrOpen(record.string())
                                                  : usd::Layer::CreateNew(record.string(), why_not);
  if (!layer) return skipped("cannot open/create layer " + record.string() + ": " + why_not, run_id);
  // Clear drops earlier content so the record is rewritten, never merged; nothing reaches disk
  // until Save, so a throw below leaves the old file intact.
  layer->Clear();
  usd::StageHandle stage = usd::Stage::Open(layer);
  // runs.GetParentPath() is /<product>.
  stage->DefinePrim(runs.GetParentPath(), "Xform");
  stage->DefinePrim(runs, "Scope");
  const usd::Prim run = stage->DefinePrim(run_path, "Scope");

  // These five attributes are never counted.
  author(run, "velmor:run:domain", usd::Value(domain), T::String);
  author(run, "velmor:run:solver", usd::Value(solver), T::String);
  author(run, "velmor:run:timestamp", usd::Value(utc_iso(ts)), T::String);
  author(run, "velmor:run:timestamp_local", usd::Value(local_iso(ts)), T::String);
  author(run, "velmor:run:timestamp_zone", usd::Value(local_zone_name(ts)), T::String);

  std::int64_t count = 0;
  for (const auto& [key, value] : result) {
    if (!is_plain(value)) continue;
    auto attribute = result_attribute(value);
    if (!attribute) continue;
    try {
      author(run, "velmor:run:" + pytext::str(key), attribute->first, attribute->second);
      ++count;
    } catch (const usd::Error&) {
      // a key the layer refuses as a name, or a value the attribute's type refuses: left out
    }
  }

  const std::optional<Value> schema = solver::get_domain_schema(domain);
  Value kpi_spec = Mapping{};
  if (schema && schema->get("kpis").truthy()) kpi_spec = schema->get("kpis");
  for (const auto& [key, value] : platform::extract_kpis(Value(result), kpi_spec)) {
    // to_float throws for a non-number, which aborts the whole record before the save.
    author(run, "velmor:kpi:" + pytext::str(key), product_twin::to_float(value), T::Double);
    ++count;
  }

  Mapping provenance;
  for (const auto& [key, value] : options.provenance)
    if (is_plain(value)) provenance.set(key, value);
  if (!provenance.empty()) {
    product_twin::write_provenance_attrs(run, provenance, "velmor:run:provenance");
    // Counts the kept plain entries, not the attributes write_provenance_attrs creates.
    count += static_cast<std::int64_t>(provenance.size());
  }
  if (!options.parameters.empty()) {
    author(run, "velmor:run:parameters", usd::Value(provenance::canonical_json(options.parameters)), T::String);
    ++count;
  }
  write_assumptions(run, options.assumptions);

  // The only write to disk; record_lock is still held here and is released on return.
  stage->GetRootLayer()->Save();
  return {.status = "written", .layer = record.string(), .run_id = run_id, .attributes_written = count};
}

}  // namespace velmor::run_files
