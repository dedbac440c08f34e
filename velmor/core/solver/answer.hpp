#pragma once
// An answer that is either a value or a message for the person, never both: the form in which
// the registry answers a typed override, a scenario-test preset and a fetch of the public
// solver directory.
//
//   Answer a = solver::validate_solver_override("aero-rans", "speed", "40", "sedan");
//   if (!a.ok()) show(*a.message);       // "Parameter 'speed' must be >= 50 (got 40)"
//   else overrides.set("speed", *a.value);
#include <optional>
#include <string>
#include <utility>

#include "velmor/support/value.hpp"

namespace velmor::solver {

struct Answer {
  std::optional<Value> value;          // set when accepted
  std::optional<std::string> message;  // set when refused

  bool ok() const { return !message.has_value(); }
  static Answer accept(Value v) { return {std::move(v), std::nullopt}; }
  static Answer refuse(std::string why) { return {std::nullopt, std::move(why)}; }
};

}  // namespace velmor::solver
