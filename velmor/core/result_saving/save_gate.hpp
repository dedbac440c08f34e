#pragma once
// The save gate: one results save per domain whose run succeeded, then the target fill.
#include <optional>
#include <string>

#include "velmor/core/product_model.hpp"
#include "velmor/support/value.hpp"

namespace velmor::result_saving {

struct SaveGateOptions {
  Mapping results{};                       // domain -> SimulationResult, in the order to save
  bool all_gates_passed = false;           // picks the banner; with "prototype", a baseline entry
  std::string save_target = "prototype";   // the layer; any other name is passed on unchanged
  bool force_targets = false;              // the fill refreshes every derived target
  std::optional<Mapping> gates_payload{};  // the GateReport's mapping, sent with every domain
};

// Saves every result whose `status` is exactly "success" (none: false, nothing printed, no
// client made) and, for a "prototype" save, ends with the target fill over those results.
// True when at least one save was answered "ok". TypeError, before anything is done, for a
// succeeded domain that is not text or a set result that is not a mapping.
bool prompt_save_usd(const product_model::ProductModel& product, const SaveGateOptions& options = {});

// The run's case as its provenance records it when the result brings none: the whole result as
// JSON with keys sorted at every level, ", " and ": " between items, ASCII escapes, floats in
// their shortest form (3.0, 1e-05, NaN, Infinity), a timestamp as its display text. The same
// result always gives the same text, whatever the order of its keys.
std::string case_text(const Value& result);

}  // namespace velmor::result_saving
