#pragma once
// The product object: what the command line and the agent hold for one product twin. It
// answers the product's identity, targets, current values, benchmarks and domains, checks or
// chooses the solver of a domain, and sends one run to the MCP server.
//
//   auto product = product_model::ProductModel::load("sedan");     // or "products/sedan/sedan.usda"
//   product->name();                     // "sedan": the root file's stem
//   product->targets();                  // TargetMap {cd: 0.3, cd_min: 0.25, ..., target_cd_tol: 0.02}
//   product->available_domains();        // ["aero"]
//   product->set_solver("aero", "aero-rans");   // SolverSelection, or ValueError for the person
//   std::optional<Mapping> result = product->simulate("aero", {.overrides = Mapping{{"speed", 40.0}}});
//   ev_range::RangeReport r = product->range_competitiveness(0.29);
//
// product_model/load        load, identity, paths, banner, text form, diff, the range model
// product_model/records     targets, current values, benchmarks, available domains
// product_model/solver_choice  the solvers a domain offers, set_solver, resolve_dispatch_backend
// product_model/simulate    one run: solver, server, case, MCP client
//
// The object holds the root file's path and the attribute record (ProductSpec) and never
// changes after it is built; nothing is cached on it. Every property asks the registry afresh
// (the registry keeps its own caches), once per access for the product's domains. The
// operations the agent tools call are virtual (name, set_solver, simulate,
// range_competitiveness and the gates' evaluate_gates, which run_gates and assess call through
// the object), so a host or a test can stand a product of its own in for a twin. The KPI gates
// come from the GatesMixin base, answered with this product's targets, name and record.
//
// Choices made here:
// - `targets` reads a text value with pytext::parse_float, as the gates do; text that is no
//   number is a ValueError naming the key, any other kind a TypeError naming it. Range bases
//   come in the order of their first bound entry.
// - The solver checks' messages name the solver record's `name`, else the alias.
// - `simulate` refuses a host that has no MCP client (make_mcp_client's RuntimeError) once the
//   solver is settled and before the server is probed or started; the caller's overrides are
//   never changed (the run's own copy takes "nprocs" and "manoeuvre"). The process count sent
//   is the case's "nprocs" when the case holds one, else the caller's.
// - A record whose keys are not all text is refused by the constructor (TypeError naming
//   `vehicle`).
//
// Thread safety: an object may be shared by threads; it only reads its record and the
// registry. No logging; `simulate` lets the server start-up print its notices.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmor/core/ev_range.hpp"
#include "velmor/core/kpi_gates.hpp"
#include "velmor/core/product_twin/diffs.hpp"
#include "velmor/core/product_twin/load.hpp"
#include "velmor/support/value.hpp"

namespace velmor::product_model {

using product_twin::ProductSpec;

// The design-intent targets, every value a double: per KPI that an available domain declares,
// "<kpi>" (a single target, else the range's nominal, else its midpoint), "<kpi>_min",
// "<kpi>_nominal", "<kpi>_max"; and every "target_<kpi>_tol". Single and bound entries in the
// record's order, then the entries made for ranges, then the tolerances.
using TargetMap = Mapping;

struct SolverSelection {
  std::string status = "selected";
  std::string domain;
  std::string backend;
  std::string product;

  Value to_value() const;
};

struct ProductBanner {
  std::string product;
  std::string product_id;
  std::string action;

  Value to_value() const;
};

// What one run takes besides its domain.
struct SimulateOptions {
  std::string solver{};       // an alias; "" or "auto": the product's solver for the domain
  Mapping overrides{};        // case parameter -> value, the highest priority in the case
  std::optional<int64_t> nprocs = std::nullopt;  // the process count
  std::string manoeuvre{};    // "" for none
  Value attribution{};        // handed to the MCP client as it is; null for none
};

// The root file and the record of a product, as load finds and reads them.
struct LoadedTwin {
  std::filesystem::path usd_path;
  ProductSpec vehicle;
};

// A name (through platform::find_product_usd, the text exactly as given), or the path of an
// existing ".usda" or ".usdc" file (made absolute, links resolved); then the geometry of its
// directory resolved (platform::resolve_product_geometry) and the record read
// (product_twin::load_product). Their errors reach the caller.
LoadedTwin load_twin(const std::string& name_or_path);

class ProductModel : public kpi_gates::GatesMixin {
 public:
  // TypeError naming `vehicle` when a key of the record is not text.
  ProductModel(std::filesystem::path usd_path, ProductSpec vehicle);
  virtual ~ProductModel() = default;

  // A new object of `Product` (this class or one derived from it) for the product.
  template <class Product = ProductModel>
  static std::shared_ptr<Product> load(const std::string& name_or_path) {
    LoadedTwin twin = load_twin(name_or_path);
    return std::make_shared<Product>(std::move(twin.usd_path), std::move(twin.vehicle));
  }

  // ------------------------------------------------------------ identity and records

  // The root file's stem: the product's canonical name.
  virtual std::string name() const;
  const std::filesystem::path& usd_path() const { return usd_path_; }
  std::filesystem::path product_dir() const { return usd_path_.parent_path(); }
  // The record itself (the run case and the gates read it); specs() is a copy to change.
  const ProductSpec& vehicle() const { return vehicle_; }
  ProductSpec specs() const { return vehicle_; }

  // The domains of the solvers that can run the product, each once, sorted by code point.
  std::vector<std::string> available_domains() const;
  bool has_range_competitiveness() const;  // "aero" is available
  TargetMap targets() const;
  // The KPI values of available domains, as stored (keys of targets, benchmarks and product
  // parameters, and range bounds, left out).
  Mapping current() const;
  // Every "benchmark_<kpi>" entry under "<kpi>", as stored (null included).
  Mapping benchmarks() const;

  ProductBanner metadata(const std::string& action) const;
  // The programme, or "programme:variant", from the directories between the nearest
  // "products" directory and the root file.
  std::string _product_identifier() const;
  // "Velmor(sedan, cd_target=0.3)", "Velmor(sedan, cd_target=None)".
  std::string repr() const;

  // The registry's domain list (DomainRecords), as it gives it.
  static std::vector<Value> solvers();
  // This product's values, the other's, and this minus the other, per numeric attribute.
  product_twin::AttributeDiff diff(const ProductModel& other) const;

  // The EV range model on this product's record and twin.
  virtual ev_range::RangeReport range_competitiveness(double cd) const;
  // The same for a result's value as it stands: an integer, a float or a truth value; any
  // other kind is a TypeError naming `cd`.
  ev_range::RangeReport range_competitiveness(const Value& cd) const;

  // ------------------------------------------------------------ solvers and runs

  // The domains the registered solvers declare (the KPI schemas' keys), sorted by code point.
  static std::vector<std::string> _known_domains();
  static std::string _normalise_domain(const std::string& domain) { return domain; }
  // The aliases whose record declares `domain` among its `domains`.
  static std::set<std::string> _valid_backends_for_domain(const std::string& domain);

  // The selection when `backend` ("auto" always) fits the domain and this product; else a
  // ValueError whose message tells the person what is wrong and what to do.
  virtual SolverSelection set_solver(const std::string& domain, const std::string& backend = "auto") const;
  // The first solver that runs this product in `domain`, else the domain's default solver;
  // ValueError "No solver found for domain 'x'".
  std::string resolve_dispatch_backend(const std::string& domain) const;

  // One run: the solver checked or resolved, the MCP server made sure to run
  // (server_process::ensure_server, whose outcome is only shown), the run case built and sent
  // through a new MCP client. Returns the client's result record unchanged.
  virtual std::optional<Mapping> simulate(const std::string& domain, const SimulateOptions& options = {}) const;

 protected:
  // The gates read this product's own targets, name and record.
  std::optional<Mapping> gate_targets() const override { return targets(); }
  std::optional<std::string> gate_product_name() const override { return name(); }
  const Mapping& gate_vehicle() const override { return vehicle_; }

 private:
  const std::filesystem::path usd_path_;
  const ProductSpec vehicle_;
};

// True when a domain of `available` declares `kpi_key` (a range bound counts as its KPI).
bool _kpi_in_domains(const std::string& kpi_key, const std::set<std::string>& available);

}  // namespace velmor::product_model
