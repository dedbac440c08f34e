/*
 * Runs one aero simulation for the model. The arguments are checked and the solver chosen; a
 * positive step count becomes overrides of the solver's step inputs, and a scenario test's preset
 * is laid over them. The step overrides that survive are validated before product.simulate runs.
 * The record is stored on the context and turned into the run report, or into a "Simulation error"
 * text.
 */
#include <string>
#include <vector>

#include "velmor/agent_tools/aero.hpp"
#include "velmor/agent_tools/aero/fields.hpp"
#include "velmor/agent_tools/aero/product.hpp"
#include "velmor/core/solver/run_case.hpp"
#include "velmor/core/solver/scenario_tests.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::aero {

namespace {

// The step inputs a positive `steps` may fill; each one the solver declares gets the same count.
constexpr const char* kStepInputs[] = {"timesteps", "iterations"};

// "SIMULATION COMPLETE (solver: a1):" and the coefficient lines, each ending with a line feed.
std::string run_report(const Mapping& r, const std::string& solver) {
  auto shown = [&](const char* key) -> const Value* {
    const Value* v = r.find(key);
    return v && !v->is_null() ? v : nullptr;
  };
  auto coefficient = [&](const char* key) {
    const Value* v = r.find(key);
    // A missing or falsy coefficient shows as 0; a present, truthy non-number throws a ValueError.
    return pytext::fixed(v && v->truthy() ? decimal_field(*v, key) : 0.0, 6);
  };
  const Value* named = r.find("solver");
  std::string out = "SIMULATION COMPLETE (solver: " + (named ? pytext::str(*named) : solver) + "):\n";
  out += "  Cd = " + coefficient("cd") + "\n";
  out += "  Cl = " + coefficient("cl") + "\n";
  if (const Value* v = shown("cm_pitch")) {
    // Text that parses as a float is shown with six decimals; text that does not parse reaches
    // decimal_field and throws.
    std::optional<double> parsed = v->is_string() ? pytext::parse_float(v->as_string()) : std::nullopt;
    out += "  CmPitch = " + pytext::fixed(parsed ? *parsed : decimal_field(*v, "cm_pitch"), 6) + "\n";
  }
  if (const Value* v = shown("converged")) out += "  Converged = " + pytext::str(*v) + "\n";
  if (const Value* v = shown("timesteps_run")) out += "  Timesteps run = " + pytext::str(*v) + "\n";
  if (const Value* v = shown("wall_clock_seconds")) {
    out += "  Wall time = " + pytext::fixed(decimal_field(*v, "wall_clock_seconds"), 1) + "s\n";
  }
  return out;
}

}  // namespace

std::string run_simulation(platform::AgentContext& ctx, const std::vector<std::string>& aliases,
                           const Mapping& arguments) {
  check_argument_names(arguments, "run_simulation", {"solver", "steps", "test"});
  std::string solver = text_argument(arguments, "solver");
  const int64_t steps = integer_argument(arguments, "steps");
  const std::string test = text_argument(arguments, "test");
  // All three arguments are parsed before the product is touched, so a TypeError leaves the
  // context unchanged; with no aliases, an absent solver stays empty.
  if (solver.empty() && !aliases.empty()) solver = aliases.front();

  product_model::ProductModel& product = product_of(ctx);
  // The solver is set before any step or test check, so it stays set even when the answer is a
  // Simulation error.
  product.set_solver("aero", solver);
  const std::string product_name = product.name();

  Mapping overrides;
  std::vector<std::string> from_steps;  // the overrides that hold `steps`, in the order set
  const std::string steps_text = pytext::str(Value(steps));
  if (steps > 0) {
    const solver::RecordPtr inputs = solver::get_solver_inputs(solver, product_name);
    for (const char* key : kStepInputs) {
      if (inputs && inputs->find(key)) {
        overrides.set(key, steps);
        from_steps.emplace_back(key);
      }
    }
    if (from_steps.empty()) {
      return "Simulation error: solver '" + solver +
             "' declares no timesteps/iterations input \u2014 cannot honour steps=" + steps_text + ".";
    }
  }
  if (!test.empty()) {
    const solver::Answer preset = solver::resolve_test_preset(solver, test, product_name);
    if (!preset.ok()) return "Simulation error: " + *preset.message;
    if (preset.value->truthy()) {
      for (const auto& [key, value] : preset.value->as_mapping()) {
        overrides.set(key, value);
        // Preset values win over `steps`. With steps=2000 and a preset setting iterations=50, the
        // run gets timesteps=2000 and iterations=50, and only timesteps is validated.
        if (key.is_string()) std::erase(from_steps, key.as_string());
      }
    }
  }
  // A count the model chose meets the solver's declared type and bounds, as a typed one does.
  for (const std::string& key : from_steps) {
    const solver::Answer checked = solver::validate_solver_override(solver, key, steps_text, product_name);
    if (!checked.ok()) return "Simulation error: " + *checked.message;
  }

  std::optional<Mapping> result = product.simulate("aero", {.solver = solver, .overrides = std::move(overrides)});
  // Stored before the checks, so a missing record clears the last result, and a failed run's
  // record is kept for the report tools.
  ctx.last_aero_result = result;
  if (!result) throw RuntimeError("The aero simulation of " + product_name + " returned no result");
  const Value* status = result->find("status");
  if (status && status->is_string() && status->as_string() == "success") return run_report(*result, solver);
  const Value* error = result->find("error");
  return "Simulation error: " + (error ? pytext::str(*error) : std::string("unknown"));
}

}  // namespace velmor::aero
