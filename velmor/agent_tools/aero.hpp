#pragma once
// The aerodynamic tools the agent offers its language model: run one aero simulation of the
// current product with a chosen solver, check the latest result against the product's
// design-intent targets, and turn its drag coefficient into the EV range report.
//
//   auto ctx = std::make_shared<platform::AgentContext>();
//   ctx->platform = product_model::ProductModel::load("sedan");
//   ctx->vname = "Sedan 2026";
//   List solvers = ...;                     // the product's aero SolverMatch rows
//   aero::ToolTable tools = aero::register_tools(ctx, solvers);
//   for (const auto& [name, entry] : tools) chat_tools.push_back(entry.schema);   // a chat's `tools`
//   std::string text = aero::find(tools, call.name)->fn(call.arguments);     // the model's ToolCall
//
// aero/tool_table       register_tools, the schemas and their solver descriptions
// aero/run_simulation   run_simulation: argument checks, step and test overrides, the run report
// aero/reports          assess_aerodynamic_targets and get_range_competitiveness
// aero/fields           arguments as a model sends them, numbers as a report line shows them
//
// Every tool answers the model with a text; the answers the tools give instead of failing are
// listed beside each tool. Arguments are checked before anything runs: `solver` and `test` must
// be text, `steps` an integer, or a finite float whose truncation toward zero fits in 64 bits;
// any other value, and an argument the schema does not name, is a TypeError naming it. Numbers
// are written only through support/pytext.
//
// Choices made here:
// - A step count chosen by the model is checked like a typed override: each "timesteps" or
//   "iterations" override still holding `steps` once the scenario test's preset is applied
//   must pass solver::validate_solver_override for the product, else the tool answers
//   "Simulation error: " and the registry's message, and nothing runs.
// - A `simulate` that returns no record clears the last result and fails with a RuntimeError.
// - A context without a product object is a RuntimeError at the tool that needs it; a null
//   context, and a solver entry that is not a mapping or lacks a text `alias` or a `name`, are
//   refused by register_tools.
// - A number due with decimals that is not a number (or, for `cm_pitch`, numeric text) is a
//   ValueError naming the field.
//
// The tools hold the context itself and read it anew at every call, under the rules of
// platform/agent.hpp (what the agent changes is seen; one thread at a time). No logging;
// `run_simulation` lets the product's run print its server notices.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/platform/agent.hpp"
#include "velmor/support/value.hpp"

namespace velmor::aero {

// One tool: its operation on the model's argument mapping, and its function-calling schema.
struct ToolEntry {
  std::function<std::string(const Mapping& arguments)> fn;
  Mapping schema;
};

// Tool name -> entry, in the order "run_simulation", "assess_aerodynamic_targets",
// "get_range_competitiveness".
using ToolTable = std::vector<std::pair<std::string, ToolEntry>>;

// The tool table for `aero_solvers` (SolverMatch rows: `alias`, `name`, `gpu`, `kind`); empty
// when there is no solver. The tools keep `ctx` and a copy of the aliases, the first of which is
// the default solver.
ToolTable register_tools(std::shared_ptr<platform::AgentContext> ctx,
                         const std::optional<List>& aero_solvers = std::nullopt);

// The entry of the tool named `name`, or nullptr.
const ToolEntry* find(const ToolTable& tools, std::string_view name);

// ------------------------------------------------------------------ the tools themselves

// Runs "aero" with `solver` (default: the first alias), `steps` (0 or less: the solver's own)
// and the scenario test `test`, stores the result as ctx.last_aero_result and answers the run
// report, or "Simulation error: ..." for a step count the solver cannot take, a test that does
// not resolve, or a run whose status is not "success".
std::string run_simulation(platform::AgentContext& ctx, const std::vector<std::string>& aliases,
                           const Mapping& arguments);

// The gates of the last result: "<vname> GATE RESULTS:", one line per PASS, FAIL and NOT RUN
// gate, and "Overall: ALL PASS" or "Overall: GATES FAILED".
std::string assess_aerodynamic_targets(platform::AgentContext& ctx, const Mapping& arguments);

// The range report for the last result's drag coefficient (0 when it has none).
std::string get_range_competitiveness(platform::AgentContext& ctx, const Mapping& arguments);

}  // namespace velmor::aero
