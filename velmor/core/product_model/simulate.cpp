#include "velmor/core/product_model.hpp"
#include "velmor/core/server_process.hpp"
#include "velmor/core/solver/run_case.hpp"
#include "velmor/platform/mcp_client.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::product_model {

namespace {

// The record's design-intent keys; nullopt when it has none.
std::optional<std::set<std::string>> design_keys(const ProductSpec& vehicle) {
  const Value* keys = vehicle.find("_design_keys");
  if (!keys || keys->is_null()) return std::nullopt;
  if (!keys->is_list()) throw TypeError("_design_keys must be a list of texts, not " + pytext::repr(*keys));
  std::set<std::string> out;
  for (const Value& k : keys->as_list()) {
    if (!k.is_string()) throw TypeError("_design_keys must be a list of texts, not " + pytext::repr(*keys));
    out.insert(k.as_string());
  }
  return out;
}

}  // namespace

std::optional<Mapping> ProductModel::simulate(const std::string& domain, const SimulateOptions& options) const {
  const std::string d = _normalise_domain(domain);
  std::string backend;
  if (!options.solver.empty() && options.solver != "auto") {
    set_solver(d, options.solver);
    backend = options.solver;
  } else {
    backend = resolve_dispatch_backend(d);
  }
  // A host that cannot send the run is told so before a server is probed or started: without
  // a factory, make_mcp_client() raises its own RuntimeError here.
  if (!platform::mcp_client_installed()) platform::make_mcp_client();
  server_process::ensure_server();  // its outcome is shown to the person; only a raise ends the run

  Mapping overrides = options.overrides;
  if (options.nprocs) overrides.set("nprocs", *options.nprocs);
  if (!options.manoeuvre.empty()) overrides.set("manoeuvre", options.manoeuvre);
  solver::RunCase run = solver::build_run_case(vehicle_, backend, Value(std::move(overrides)),
                                               {.product_name = name(), .design_keys = design_keys(vehicle_)});
  const Value* case_nprocs = run.inputs.find("nprocs");
  Value nprocs = case_nprocs ? *case_nprocs : options.nprocs ? Value(*options.nprocs) : Value();
  return platform::make_mcp_client()->simulate({.domain = d,
                                                .product_name = name(),
                                                .solver = backend,
                                                .nprocs = std::move(nprocs),
                                                .case_yaml = std::move(run.yaml),
                                                .attribution = options.attribution,
                                                .geometry = std::move(run.files.as_mapping())});
}

}  // namespace velmor::product_model
