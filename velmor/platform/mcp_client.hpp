#pragma once
// The MCP client: how the product model and the save path reach the MCP server, which runs
// the solver containers and writes results into product twins.
//
//   std::unique_ptr<platform::SolverMCPClient> client = platform::make_mcp_client();
//   std::optional<Mapping> result = client->simulate({.domain = "aero", .product_name = "sedan",
//                                                     .solver = "aero-rans", .case_yaml = text});
//   std::optional<Mapping> reply = client->save_results(platform::ResultSaveRequest{...});
//
// Every caller makes its own client when it runs. The library ships no transport: a host
// installs a factory through platform::Services::mcp_client, and make_mcp_client() without one
// raises RuntimeError. A client's errors reach its caller unchanged.
#include <memory>
#include <optional>
#include <string>

#include "velmor/support/value.hpp"

namespace velmor::platform {

// One solver run.
struct SimulateRequest {
  std::string domain{};
  std::string product_name{};
  std::string solver{};     // the solver alias
  Value nprocs{};           // the process count as the run case holds it; null for none
  std::string case_yaml{};  // the run case as YAML text
  Value attribution{};      // passed through unchanged; null for none
  Mapping geometry{};       // file-input payloads: input key -> {filename, content_b64}
};

// A results save: one domain's KPI values, provenance and gate outcome into a twin layer.
struct ResultSaveRequest {
  std::string product_name{};  // the name of the directory holding the twin's root file
  std::string domain{};
  Mapping kpis{};  // KPI key -> value
  std::string solver{};
  Value provenance{};         // the ProvenanceRecord mapping
  Value assumptions{};        // null for none
  Value extra_meta{};         // mapping, or null for none
  std::string save_target{};  // "prototype", "benchmark", ...
  bool tag_baseline = false;
  bool converged = true;
  Value gates{};  // the GateReport mapping, or null for none
  std::string run_id{};
};

// A design-intent save: targets derived from a run's KPI values.
struct TargetSaveRequest {
  std::string product_name{};
  std::string domain{};
  Mapping kpis{};
  std::string solver{};
  Value provenance{};
  std::string save_target = "design_intent";
  bool only_missing_targets = true;
};

class SolverMCPClient {
 public:
  virtual ~SolverMCPClient() = default;

  // The run's result record (SimulationResult), or std::nullopt when the server gives none.
  virtual std::optional<Mapping> simulate(const SimulateRequest& request) = 0;

  // The reply (SaveReply): `status` ("ok" when saved), `error` or `message` on failure, and
  // `written`, the number of design-intent targets written. std::nullopt for no reply.
  virtual std::optional<Mapping> save_results(const ResultSaveRequest& request) = 0;
  virtual std::optional<Mapping> save_results(const TargetSaveRequest& request) = 0;
};

// A new client from the installed factory; RuntimeError when no factory is installed.
std::unique_ptr<SolverMCPClient> make_mcp_client();

// True when a host installed a client factory, so that a caller can refuse early, before
// work that only a client could use.
bool mcp_client_installed();

}  // namespace velmor::platform
