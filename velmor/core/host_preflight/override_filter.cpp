/*
 * Strips from a case's YAML text the top-level keys that a solver's registry record lists under
 * overrides.reject, with one warning per key removed. The record's reject entry is read first,
 * then the case is parsed, and each top-level entry is either kept in its order or dropped. Only
 * when something was dropped is the kept mapping dumped back to text. Every other path returns the
 * input as it came, so a record without rejections or a case that does not parse costs no rewrite.
 */
#include "velmor/core/host_preflight/override_filter.hpp"

#include <algorithm>

#include "velmor/core/solver/enrich.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/yaml.hpp"

namespace velmor::host_preflight {

namespace {

List rejected_names(const Value& record) {
  const Value& overrides = record.get("overrides");
  const Value& reject = overrides.get("reject");
  if (reject.is_list()) return reject.as_list();
  if (reject.is_string()) return {reject};
  return {};
}

bool is_rejected(const List& rejected, const Value& key) {
  return std::any_of(rejected.begin(), rejected.end(),
                     [&](const Value& name) { return name.kind() == key.kind() && name == key; });
}

}  // namespace

FilteredCase filter_overrides(const std::string& solver, const std::string& case_yaml) {
  FilteredCase unchanged{case_yaml, {}};
  solver::RecordPtr record = solver::get_solver_config(solver);
  if (!record || !record->truthy()) return unchanged;
  const List rejected = rejected_names(*record);
  if (rejected.empty()) return unchanged;

  Value parsed;
  try {
    parsed = yaml::load(case_yaml);
  } catch (const yaml::ParseError&) {
    return unchanged;
  }
  if (!parsed.is_mapping()) return unchanged;

  Mapping kept;
  std::vector<std::string> warnings;
  for (const auto& [key, value] : parsed.as_mapping()) {
    if (is_rejected(rejected, key))
      warnings.push_back("stripped rejected param '" + pytext::str(key) + "' from case.yaml (solver owns it)");
    else
      kept.set(key, value);
  }
  // Returning the input here, not a re-dump, keeps comments and layout whenever no top-level key
  // matched.
  if (warnings.empty()) return unchanged;
  return {yaml::dump(kept, {.allow_unicode = false}), std::move(warnings)};
}

}  // namespace velmor::host_preflight
