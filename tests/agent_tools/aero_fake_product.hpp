#pragma once
// A product object for the aero tools that needs no twin, registry or server: it is called
// "sedan", records every call the tools make, and answers what the test sets.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmor/agent_tools/aero.hpp"
#include "velmor/core/product_model.hpp"
#include "velmor/support/errors.hpp"

namespace velmor::aero::testing {

class FakeProduct : public product_model::ProductModel {
 public:
  FakeProduct() : ProductModel("/no/such/products/sedan/sedan.usda", {}) {}

  std::string name() const override { return "sedan"; }

  product_model::SolverSelection set_solver(const std::string& domain, const std::string& backend = "auto") const override {
    selections.push_back(domain + " " + backend);
    if (!refusal.empty()) throw ValueError(refusal);
    return {.domain = domain, .backend = backend, .product = name()};
  }

  std::optional<Mapping> simulate(const std::string& domain, const product_model::SimulateOptions& options = {}) const override {
    if (domain != "aero") throw ValueError("the tools run only aero, not " + domain);
    runs.push_back(options);
    if (run_fails) throw RuntimeError("the MCP client failed");
    return answer;
  }

  kpi_gates::GateReport evaluate_gates(const Mapping& results = {}) const override {
    gate_results.push_back(results);
    return gates;
  }

  using ProductModel::range_competitiveness;
  ev_range::RangeReport range_competitiveness(double cd) const override {
    range_cds.push_back(cd);
    return range;
  }

  // What the product answers.
  std::string refusal;  // set: set_solver raises this ValueError
  bool run_fails = false;
  std::optional<Mapping> answer = Mapping{{"status", "success"}, {"solver", "a1"}, {"cd", 0.31234567},
                                          {"cl", -0.05},         {"converged", true}, {"timesteps_run", 2000},
                                          {"wall_clock_seconds", 83.24}};
  kpi_gates::GateReport gates;
  ev_range::RangeReport range;

  // What the tools asked.
  mutable std::vector<std::string> selections;  // "domain backend"
  mutable std::vector<product_model::SimulateOptions> runs;
  mutable std::vector<Mapping> gate_results;
  mutable std::vector<double> range_cds;
};

// A context holding a new fake product shown as "V".
struct FakeAgent {
  std::shared_ptr<FakeProduct> product = std::make_shared<FakeProduct>();
  std::shared_ptr<platform::AgentContext> ctx = std::make_shared<platform::AgentContext>(
      platform::AgentContext{.platform = product, .last_aero_result = std::nullopt, .vname = "V"});
};

}  // namespace velmor::aero::testing
