// The library's demonstration: what a host program sees when it loads velmor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <httplib.h>

#include "velmor/agent_tools/aero.hpp"
#include "velmor/core/certification.hpp"
#include "velmor/core/host_preflight.hpp"
#include "velmor/core/image_tools.hpp"
#include "velmor/core/kpi_gates.hpp"
#include "velmor/core/product_model.hpp"
#include "velmor/core/product_twin.hpp"
#include "velmor/core/provenance.hpp"
#include "velmor/core/releases.hpp"
#include "velmor/core/result_saving.hpp"
#include "velmor/core/run_record.hpp"
#include "velmor/core/server_config.hpp"
#include "velmor/core/server_process.hpp"
#include "velmor/core/solver/solver.hpp"
#include "velmor/llm/egress.hpp"
#include "velmor/llm/local_llm.hpp"
#include "velmor/platform/api.hpp"
#include "velmor/platform/paths.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/platform/workspace.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/http.hpp"
#include "velmor/support/process.hpp"
#include "velmor/support/pyjson.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/usd/layer.hpp"
#include "velmor/usd/stage.hpp"
#include "velmor/version.hpp"

// --- The scope the product's blocks run in: the temporary products directory ---------------
namespace demo_scope {

namespace fs = std::filesystem;

// The solver registry the saving block writes beside the products.
fs::path registry(const fs::path& products) { return products / ".registry"; }

// The platform's directories while a block runs: the products under `products`, and that
// registry as the data directory.
velmor::platform::Services products_at(const fs::path& products) {
  velmor::platform::Services s;
  s.products_dir = [products] { return products; };
  s.data_dir = [data = registry(products)] { return data; };
  return s;
}

}  // namespace demo_scope

// --- Product twin: a small twin under a temporary products directory ------------------------
namespace twin_demo {

namespace fs = std::filesystem;
namespace pt = velmor::product_twin;
namespace usd = velmor::usd;
using velmor::Mapping;
using velmor::Value;

// A layer of the twin "demo" whose spec of /demo holds `attributes` (name, type, value).
void write_layer(const fs::path& path, const std::vector<std::tuple<std::string, usd::ValueTypeName, usd::Value>>& attributes,
                 const std::vector<std::string>& sublayers = {}) {
  auto layer = usd::Layer::CreateNew(path.string());
  auto prim = usd::PrimSpec::New(layer, "demo", sublayers.empty() ? usd::Specifier::Over : usd::Specifier::Def);
  for (const auto& [name, type, value] : attributes) usd::AttributeSpec::New(prim, name, type)->SetDefaultValue(value);
  if (!sublayers.empty()) {
    layer->SetDefaultPrim("demo");
    layer->SetSubLayerPaths(sublayers);
  }
  layer->Save();
}

// Two results-history lines as two saves would have written them.
std::vector<std::string> history() {
  using namespace std::chrono;
  std::vector<std::string> lines;
  for (auto [cd, day] : {std::pair{0.301, 4}, std::pair{0.292, 5}}) {
    const velmor::run_files::Instant at = sys_days(year{2026} / 3 / day) + hours(14);
    lines.push_back(pt::build_history_entry({.now = velmor::run_files::utc_iso(at),
                                             .ts = at,
                                             .history_prefix = "domain=aero",
                                             .kpi_order = {"cd"},
                                             .kpis = Mapping{{"cd", cd}},
                                             .solver = "aero-rans"}));
  }
  return lines;
}

void run(const fs::path& products) {
  velmor::platform::ScopedServices scope(demo_scope::products_at(products));

  const fs::path dir = velmor::platform::products_dir() / "demo";
  fs::create_directories(dir / "layers");
  namespace T = usd::ValueTypeNames;
  write_layer(dir / "layers/design_intent.usda", {{"velmor:product:mass", T::Double, 1850.0},
                                                  {"velmor:product:domain", T::String, "aero"},
                                                  {"velmor:target:cd", T::Double, 0.29},
                                                  {"velmor:target:cd_tol", T::Double, 0.01}});
  write_layer(dir / "layers/prototype.usda", {{"velmor:current:cd", T::Double, 0.292},
                                              {"resultsHistory", T::StringArray, usd::Value(history())}});
  write_layer(dir / "demo.usda", {{"mass", T::Double, 1500.0}}, {"layers/design_intent.usda", "layers/prototype.usda"});
  const fs::path root = dir / "demo.usda";

  std::cout << "\nproduct twin " << root.string() << "\n  attribute record:\n";
  for (const auto& [key, value] : pt::load_product(root))
    std::cout << "    " << key.as_string() << " = " << velmor::pytext::repr(value) << "\n";
  auto show_sublayers = [&](const char* title) {
    std::cout << "  " << title << ":\n";
    for (const std::string& path : usd::Layer::FindOrOpen(root.string())->GetSubLayerPaths())
      std::cout << "    " << path << "\n";
  };
  show_sublayers("sublayers as written");
  pt::ensure_canonical_layer_order(root);
  show_sublayers("canonical sublayer order");
  std::cout << "  results history:\n";
  for (const pt::HistoryRecord& rec : pt::load_product_history(root))
    std::cout << "    " << velmor::pytext::str(rec.get("timestamp")) << "  " << velmor::pytext::str(rec.get("domain"))
              << "  cd=" << velmor::pytext::str(rec.get("cd")) << "  solver=" << velmor::pytext::str(rec.get("solver"))
              << "\n";
}

}  // namespace twin_demo

// --- Saving a run: its results into the small twin, and its own record file ------------------
namespace save_demo {

namespace fs = std::filesystem;
namespace pt = velmor::product_twin;
namespace run_files = velmor::run_files;
using velmor::Mapping;

void run(const fs::path& products) {
  // The registry this block reads: one solver that declares the aero KPIs and serves every
  // product whose twin names the domain "aero" (an entry without image or endpoint stands as
  // written, so no container is consulted).
  const fs::path data = demo_scope::registry(products);
  fs::create_directories(data);
  velmor::files::replace_atomically(data / "solvers-defaults.yaml",
                                    "solvers:\n  aero-demo:\n    name: Aero demo\n    domain: aero\n    domains: [aero]\n    products: {demo: {domain: aero}}\n"
                                    "    kpi_spec: {kpis: {cd: {direction: minimize}, range_km: {direction: maximize}}}\n");
  velmor::platform::ScopedServices scope(demo_scope::products_at(products));

  const fs::path root = products / "demo" / "demo.usda";
  const run_files::Instant at = run_files::now_utc();
  const std::string case_yaml = "speed_kph: 120\nyaw_deg: 0\n";
  const Mapping provenance{
      {"fingerprint", "sha256:" + velmor::provenance::compute_run_fingerprint({.case_yaml = case_yaml})},
      {"solver_image", "unknown"},
      {"case_yaml", case_yaml},
      {"mesh_cache", "none"},
      {"timestamp", run_files::utc_iso(at)},
      {"timestamp_local", run_files::local_iso(at)},
      {"timestamp_zone", run_files::local_zone_name(at)},
      {"solver_cert", "missing"}};
  const Mapping result{{"status", "success"}, {"cd", 0.287},        {"range_km", 503.2},
                       {"converged", true},   {"timesteps_run", 1200}, {"wall_clock_seconds", 41.5}};

  const pt::DomainWriteResult saved = pt::write_domain_results(
      root, "aero", Mapping{{"cd", 0.287}, {"range_km", 503.2}}, {.solver = "aero-demo", .provenance = provenance, .now = at});
  std::cout << "\nsaving one run into " << root.string() << "\n  written: "
            << velmor::pytext::repr(saved.to_value()) << "\n  new results-history line:\n    "
            << velmor::pytext::str(pt::load_product_history(root).back().get("raw")) << "\n";

  const run_files::RunWriteResult record =
      run_files::write_run_record(root, result, "aero", "aero-demo", {.provenance = provenance, .timestamp = at});
  std::cout << "  run record " << record.layer.value_or("") << " (" << record.attributes_written
            << " attributes counted):\n";
  std::istringstream text(velmor::files::read(*record.layer));
  for (std::string line; std::getline(text, line);) std::cout << "    " << line << "\n";
}

}  // namespace save_demo

// --- The save gate: a two-domain run saved through prompt_save_usd --------------------------
namespace save_gate_demo {

namespace fs = std::filesystem;
namespace pt = velmor::product_twin;
namespace platform = velmor::platform;
using velmor::Mapping;
using velmor::Value;

// Stand-in for the MCP client (no MCP server runs here): each save is written into the twin in
// this process, with the product twin's writer, as the server's save operation would.
class InProcessClient : public platform::SolverMCPClient {
 public:
  std::optional<Mapping> simulate(const platform::SimulateRequest&) override { return std::nullopt; }
  std::optional<Mapping> save_results(const platform::ResultSaveRequest& q) override {
    return write(q.product_name, q.domain, q.kpis,
                 {.solver = q.solver, .provenance = q.provenance.as_mapping(),
                  .extra_meta = q.extra_meta.is_null() ? Mapping{} : q.extra_meta.as_mapping(),
                  .save_target = q.save_target, .converged = q.converged});
  }
  std::optional<Mapping> save_results(const platform::TargetSaveRequest& q) override {
    return write(q.product_name, q.domain, q.kpis,
                 {.solver = q.solver, .provenance = q.provenance.as_mapping(), .save_target = q.save_target,
                  .only_missing_targets = q.only_missing_targets});
  }

 private:
  static Mapping write(const std::string& product, const std::string& domain, const Mapping& kpis,
                       const pt::DomainWriteOptions& options) {
    try {
      const pt::DomainWriteResult r = pt::write_domain_results(platform::find_product_usd(product), domain, kpis, options);
      return Mapping{{"status", "ok"}, {"written", r.targets_written}};
    } catch (const std::exception& e) {
      return Mapping{{"status", "error"}, {"error", e.what()}};
    }
  }
};

// The registry is cached for the process: it is read afresh when this block switches to its own
// data directory, and again when it hands the other one back.
struct RegistryReload {
  RegistryReload() { reload(); }
  ~RegistryReload() { reload(); }
  static void reload() {
    velmor::solver::_registry_reload();
    velmor::solver::invalidate_solver_cache();
  }
};

void run(const fs::path& products) {
  // A registry of its own: the aero solver and a vehicle-dynamics one (no containers).
  const fs::path data = products / ".save-gate-registry";
  fs::create_directories(data);
  velmor::files::replace_atomically(
      data / "solvers-defaults.yaml",
      "solvers:\n  aero-demo:\n    domains: [aero]\n"
      "    kpi_spec: {kpis: {cd: {direction: minimize}, range_km: {direction: maximize}}}\n"
      "  vd-demo:\n    domains: [dynamics]\n    kpi_spec: {kpis: {lap_s: {unit: s, direction: minimize}}}\n");
  platform::Services services = demo_scope::products_at(products);
  services.data_dir = [data] { return data; };
  services.mcp_client = [] { return std::make_unique<InProcessClient>(); };
  platform::ScopedServices scope(std::move(services));
  const RegistryReload reload;

  // What a finished two-domain run hands back (stand-in: no solver ran). The aero result
  // brings its provenance; the dynamics one gets a record built by the gate.
  const Mapping results{
      {"aero", Mapping{{"status", "success"}, {"cd", 0.283}, {"range_km", 511.0}, {"converged", true},
                       {"solver", "aero-demo"}, {"run_id", "run_20260421T100000000000"},
                       {"provenance", Mapping{{"fingerprint", "sha256:5be1c0de" + std::string(56, '0')},
                                              {"solver_image", "velmor/aero-demo@sha256:5be1"},
                                              {"solver_cert", "builtin"}}}}},
      {"dynamics", Mapping{{"status", "success"}, {"lap_s", 92.4}, {"manoeuvre", "double-lane-change"},
                           {"solver", "vd-demo"}}}};
  const auto product = velmor::product_model::ProductModel::load("demo");
  const velmor::kpi_gates::GateReport report = product->evaluate_gates(results);
  std::cout << "\nsaving a two-domain run through the save gate (gates: " << report.summary << ")";
  const bool saved = velmor::result_saving::prompt_save_usd(
      *product, {.results = results, .all_gates_passed = report.all_passed, .gates_payload = report.to_value().as_mapping()});
  std::cout << "  saved: " << (saved ? "yes" : "no") << "\n  new results-history lines:\n";
  const std::vector<pt::HistoryRecord> history = pt::load_product_history(product->usd_path());
  for (size_t i = history.size() - 2; i < history.size(); ++i)
    std::cout << "    " << velmor::pytext::str(history[i].get("raw")) << "\n";
  std::cout << "  derived design-intent targets:\n";
  for (const auto& [key, value] : pt::load_product(product->usd_path()))
    if (key.as_string().starts_with("target_") || key.as_string().starts_with("velmor_target_src_"))
      std::cout << "    " << key.as_string() << " = " << velmor::pytext::repr(value) << "\n";
}

}  // namespace save_gate_demo

// --- The product object: the small twin loaded by name, its records and its range ----------
namespace product_demo {

namespace fs = std::filesystem;
namespace pm = velmor::product_model;
namespace usd = velmor::usd;
using velmor::pytext::repr;

// A frontal area for the range model and one competitor, authored into the twin's root layer.
void add_range_inputs(const fs::path& root) {
  auto stage = usd::Stage::Open(root.string());
  const usd::Prim demo = stage->GetDefaultPrim();
  demo.CreateAttribute("velmor:product:frontal_area", usd::ValueTypeNames::Double).Set(2.2);
  const usd::Prim rival = stage->DefinePrim(demo.GetPath().AppendChild("Competitors").AppendChild("Rival_A"));
  rival.CreateAttribute("velmor:current:cd", usd::ValueTypeNames::Double).Set(0.32);
  rival.CreateAttribute("velmor:product:reference_area_m2", usd::ValueTypeNames::Double).Set(2.3);
  rival.CreateAttribute("velmor:product:mass", usd::ValueTypeNames::Double).Set(1900.0);
  stage->GetRootLayer()->Save();
}

void run(const fs::path& products) {
  velmor::platform::ScopedServices scope(demo_scope::products_at(products));
  add_range_inputs(products / "demo" / "demo.usda");

  const auto product = pm::ProductModel::load("demo");
  const std::vector<std::string> domains = product->available_domains();
  std::cout << "\nproduct object " << product->repr() << "\n  identifier: " << product->_product_identifier()
            << "\n  available domains: " << repr(velmor::List(domains.begin(), domains.end()))
            << "\n  targets: " << repr(product->targets()) << "\n  current: " << repr(product->current())
            << "\n  banner: " << repr(product->metadata("simulate").to_value()) << "\n";
  const velmor::ev_range::RangeReport range = product->range_competitiveness(0.292);
  std::cout << "  EV range at cd 0.292: " << velmor::pyjson::dumps(range.to_value()) << "\n";
  try {
    product->set_solver("aero", "no-such-solver");
  } catch (const velmor::ValueError& e) {
    std::cout << "  a solver no registry knows: " << e.what() << "\n";
  }
}

}  // namespace product_demo

// --- KPI gates: the product's targets against a canned aero result ---------------------------
namespace gates_demo {

namespace fs = std::filesystem;

void run(const fs::path& products) {
  velmor::platform::ScopedServices scope(demo_scope::products_at(products));
  const auto product = velmor::product_model::ProductModel::load("demo");
  // What a finished aero run hands back (stand-in: no solver ran).
  const velmor::Mapping results{
      {"aero", velmor::Mapping{{"status", "success"}, {"converged", true}, {"Cd", 0.296}, {"cl", -0.08}}}};
  const velmor::kpi_gates::LegacyGateReport legacy = product->run_gates(results);
  std::cout << "\nKPI gates of a canned aero result:\n";
  for (const velmor::kpi_gates::LegacyGate& g : legacy.gates) std::cout << "  " << g.name << "  " << g.message << "\n";
  std::cout << "  " << legacy.report << "\n";
  const velmor::kpi_gates::AssessmentReport assessment = product->assess(results);
  std::cout << "  assessment: " << velmor::pyjson::dumps(assessment.to_value()) << "\n";
}

}  // namespace gates_demo

// --- Agent tools: the aero tool table an agent offers its model for the small product --------
namespace agent_tools_demo {

namespace fs = std::filesystem;

void run(const fs::path& products) {
  velmor::platform::ScopedServices scope(demo_scope::products_at(products));
  // Stand-in for the agent outside the library: it holds the product and calls the tools
  // itself, no language model is asked.
  auto ctx = std::make_shared<velmor::platform::AgentContext>();
  ctx->platform = velmor::product_model::ProductModel::load("demo");
  ctx->vname = "Demo";
  velmor::List aero_solvers;
  for (const velmor::Value& m : velmor::solver::get_solvers_for_product("demo")) {
    if (m.get("domain") == velmor::Value("aero")) aero_solvers.push_back(m);
  }
  const velmor::aero::ToolTable tools = velmor::aero::register_tools(ctx, aero_solvers);
  std::cout << "\nagent tools for demo (agent stand-in, no model asked):\n";
  for (const auto& [name, entry] : tools) {
    const velmor::Value& function = *entry.schema.find("function");
    std::cout << "  " << name << ": " << function.get("description").as_string() << "\n    parameters "
              << velmor::pyjson::dumps(function.get("parameters")) << "\n";
  }
  std::cout << "  the agent asks for the assessment before any run:\n    "
            << velmor::aero::find(tools, "assess_aerodynamic_targets")->fn({}) << "\n";
}

}  // namespace agent_tools_demo

// --- Host pre-flight: this machine against a solver's declared requirements -------------------
namespace preflight_demo {

namespace fs = std::filesystem;
namespace hp = velmor::host_preflight;

void run(const fs::path& products) {
  // One solver whose contract asks for more than most laptops have; the gate only advises.
  const fs::path data = products / ".preflight-registry";
  fs::create_directories(data);
  velmor::files::replace_atomically(data / "solvers-defaults.yaml",
                                    "solvers:\n  cfd-demo:\n    compute:\n      requirements:\n"
                                    "        min_ram_mb: 65536\n        min_disk_mb: 1024\n        arch: [amd64, arm64]\n");
  velmor::platform::ScopedServices scope([&] {
    velmor::platform::Services s;
    s.data_dir = [data] { return data; };
    return s;
  }());
  velmor::solver::_registry_reload();  // the shipped defaults are read once per build of the registry

  const hp::HardwareProbe hw = hp::HardwareProbe::probe(products);
  std::cout << "\nhost snapshot: " << velmor::pytext::repr(hw.to_value()) << "\n";
  const hp::GateResult gate = hp::gate_solver_resources("cfd-demo", std::nullopt, hw);
  std::cout << "resource gate for " << gate.solver << ": " << gate.severity
            << (gate.passed ? " (advisory: the run may go ahead)" : "") << "\n";
  for (const std::string& line : gate.messages) std::cout << line << "\n";
}

}  // namespace preflight_demo
// --- MCP server settings: the record the server side reads, under a temporary home -----------
namespace settings_demo {

namespace fs = std::filesystem;
namespace sc = velmor::server_config;

void run(const fs::path& home) {
  velmor::platform::ScopedServices scope([&] {
    velmor::platform::Services s;
    s.velmor_home = [home] { return home; };
    return s;
  }());
  sc::server_config.cache_clear();  // built afresh under this home, and dropped after
  const auto c = sc::server_config();
  std::cout << "\n" << sc::kDescription << "\n"
            << "  port " << c->port << ", host " << c->host << "\n"
            << "  log_dir " << c->log_dir.string() << " (server_log " << c->server_log().string() << ", dispatch_log "
            << c->dispatch_log().string() << ")\n"
            << "  work_root " << c->work_root.string() << "\n"
            << "  products_dir " << c->products_dir.string() << "\n"
            << "  stall_timeout " << c->stall_timeout << " s, cpu_idle_threshold "
            << velmor::pytext::float_repr(c->cpu_idle_threshold) << " %, max_run_seconds " << c->max_run_seconds
            << " s\n"
            << "  circuit breaker: " << c->circuit_breaker_failure_threshold << " failures, reset after "
            << c->circuit_breaker_reset_seconds << " s\n"
            << "  target_refresh " << c->target_refresh << "\n";
  sc::server_config.cache_clear();
}

}  // namespace settings_demo

// --- MCP server: the example program started, found running, one tool called, stopped -------
namespace mcp_demo {

namespace fs = std::filesystem;
namespace sc = velmor::server_config;
namespace sp = velmor::server_process;
using velmor::Mapping;

// A port nothing listens on: the system picks one on loopback, and it is released at once.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw velmor::RuntimeError("no free loopback port");
  return ntohs(address.sin_port);
}

// The environment variables the server side reads, set for this block and put back after it.
class Variables {
 public:
  explicit Variables(std::vector<std::pair<std::string, std::string>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~Variables() {
    for (const auto& [name, old] : saved_) old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str());
  }
  Variables(const Variables&) = delete;
  Variables& operator=(const Variables&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The stand-in MCP client: one tools/call on the stateless road, kept on loopback. The tool's
// structured result as text, or what went wrong.
std::string call_tool(int port, const std::string& tool) {
  const Mapping meta{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                     {"io.modelcontextprotocol/clientCapabilities", Mapping{}}};
  const std::string request = velmor::pyjson::dumps(Mapping{
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
      {"params", Mapping{{"name", tool}, {"arguments", Mapping{}}, {"_meta", meta}}}});
  const velmor::http::Result r =
      velmor::http::post("http://127.0.0.1:" + std::to_string(port) + "/mcp", request,
                         {.timeout = std::chrono::seconds(10),
                          .headers = {{"Content-Type", "application/json"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", tool}},
                          .loopback_only = true});
  if (!r.answered()) return "no answer: " + r.error;
  const velmor::Value result = velmor::Value::parse_json(r.body).get("result");
  if (!result.is_mapping() || result.get("isError").truthy()) return "HTTP " + std::to_string(r.status) + ": " + r.body;
  return velmor::pytext::repr(result.get("structuredContent"));
}

// The server program this demonstration stands in with: built beside it, never installed.
std::string example_server_program() {
  return (fs::canonical("/proc/self/exe").parent_path() / "velmor_example_mcp_server").string();
}

void run(const fs::path& home) {
  const int port = free_loopback_port();
  const Variables variables({{"VELMOR_HOME", home.string()},
                             {"VELMOR_MCP_PORT", std::to_string(port)},
                             {"VELMOR_MCP_HOST", "127.0.0.1"}});
  velmor::platform::ScopedServices scope([] {
    velmor::platform::Services s;
    s.mcp_server_program = example_server_program;
    return s;
  }());
  sc::server_config.cache_clear();  // the port and home above, and dropped after
  std::cout << "\nMCP server (stand-in: the example server program) on 127.0.0.1:" << port << "\n";
  std::optional<pid_t> started;
  try {
    const sp::ServerStatus first = sp::ensure_server(std::cout);
    if (first.status == "started") started = first.pid;
    std::cout << "  first ensure_server: " << first.status << "\n";
    std::cout << "  second ensure_server: " << sp::ensure_server(std::cout).status << "\n";
    std::cout << "  stand-in MCP client, tools/call host_snapshot: " << call_tool(port, "host_snapshot") << "\n";
  } catch (const std::exception& e) {
    std::cout << "  failed: " << e.what() << "\n";
  }
  sp::ServerStatus stopped;
  try {
    stopped = sp::stop_server();
  } catch (const std::exception& e) {
    stopped = {.status = "error", .error = e.what()};
  }
  std::cout << "  stop_server: " << stopped.status << (stopped.error ? " (" + *stopped.error + ")" : "") << "\n";
  // Whatever failed above, the server this block started does not outlive it.
  if (stopped.status != "stopped" && started) {
    if (auto server = velmor::process::ProcessHandle::open(*started)) server->signal(SIGKILL);
  }
  sc::server_config.cache_clear();
}

}  // namespace mcp_demo

// --- Language model: egress consent, and a client whose server is not running ---------------
namespace llm_demo {

void run() {
  std::cout << "\nlanguage model\n  egress consent for a certification check (no question asked here):\n";
  for (const char* url : {"http://localhost:11434", "https://models.example.com"}) {
    const velmor::egress::EgressDecision d = velmor::egress::confirm_egress(url, "assess", /*interactive=*/false);
    std::cout << "    " << url << ": " << (d.ok ? "may send" : "refused: " + d.message) << "\n";
  }
  // Port 9 (discard) on loopback: nothing listens there, so the connection is refused at once.
  velmor::local_llm::OllamaClient client({"llama3:8b", "http://127.0.0.1:9"});
  try {
    client.chat(velmor::List{velmor::Mapping{{"role", "user"}, {"content", "hi"}}});
  } catch (const velmor::LLMUnavailableError& e) {
    std::cout << "  a chat with no Ollama server running:\n" << e.what() << "\n";
  }
}

}  // namespace llm_demo

// --- Releases: the twin frozen before and after the saved run --------------------------------
namespace release_demo {

namespace fs = std::filesystem;
namespace rel = velmor::releases;
namespace usd = velmor::usd;

// A hand-set range target on the design intent, so that the release's summary judges cd.
void set_target(const fs::path& products) {
  auto layer = usd::Layer::FindOrOpen((products / "demo" / "layers" / "design_intent.usda").string());
  usd::AttributeSpec::New(layer->GetPrimAtPath(usd::Path("/demo")), "velmor:target:cd_max", usd::ValueTypeNames::Double, usd::Variability::Varying, true)
      ->SetDefaultValue(usd::Value(0.29));
  layer->Save();
}

// Freezes the demo twin as `version` at a fixed time (git: none here, outside any repository).
void freeze(const fs::path& products, const std::string& version, int day) {
  using namespace std::chrono;
  const rel::FreezeTime at{local_days(year{2026} / 4 / day) + hours(10), minutes(0)};
  const rel::FreezeResult r = rel::freeze_release(products / "demo" / "demo.usda", version, "demo release", at);
  std::cout << "\nrelease " << version << " frozen:\n  " << velmor::pytext::repr(r.to_value()) << "\n";
}

void list(const fs::path& products) {
  std::cout << "\nreleases of demo, oldest first:\n";
  for (const rel::ReleaseRecord& r : rel::list_releases(products / "demo" / "demo.usda"))
    std::cout << "  " << r.metadata->version << "  " << r.metadata->timestamp << "  "
              << r.metadata->validation_summary.value_or("") << "\n";
}

// What the saved run changed between the two releases, as the command-line tool shows it.
void diff(const fs::path& products) {
  std::cout << "\n" << rel::render_release_diff(rel::diff_releases(products / "demo" / "demo.usda", "1.0", "1.1")) << "\n";
}

}  // namespace release_demo

// --- Certification: release 1.1 against a short regulation, with a stand-in model ------------
namespace certification_demo {

namespace fs = std::filesystem;
using velmor::Mapping;

const char* const kRegulation =
    "R1  The aerodynamic drag coefficient shall not exceed 0.30.\n"
    "R2  The range at a steady 120 km/h shall be at least 450 km.\n"
    "R3  The tyres shall carry rolling-resistance class A.\n";

// What the stand-in answers, whatever it is asked: the shape a real model is told to give.
const char* const kScriptedAnswer = R"(```json
{"findings": [
  {"requirement": "R1 drag coefficient <= 0.30", "verdict": "met",
   "evidence": "composed_values velmor:current:cd = 0.287", "confidence": "high"},
  {"requirement": "R2 range at 120 km/h >= 450 km", "verdict": "met",
   "evidence": "composed_values velmor:current:range_km = 503.2", "confidence": "medium"},
  {"requirement": "R3 tyre rolling-resistance class A", "verdict": "uncertain",
   "evidence": "the release carries no tyre data", "confidence": "high"}
]}
```)";

void run(const fs::path& products) {
  const auto release = velmor::releases::read_release(products / "demo" / "demo.usda", "1.1");
  if (!release) return;
  // STAND-IN for an Ollama server (no model runs here): it speaks Ollama's chat API on loopback
  // and gives the scripted answer above.
  httplib::Server stand_in;
  stand_in.Post("/api/chat", [](const httplib::Request&, httplib::Response& res) {
    const Mapping reply{{"message", Mapping{{"role", "assistant"}, {"content", kScriptedAnswer}}}, {"done", true}};
    res.set_content(velmor::pyjson::dumps(reply), "application/json");
  });
  const int port = stand_in.bind_to_any_port("127.0.0.1");
  if (port <= 0) return;
  std::atomic<bool> ended{false};
  std::thread serving([&] {
    stand_in.listen_after_bind();
    ended = true;
  });
  while (!stand_in.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // The caller asks consent before a check; this machine needs none, so nothing is asked.
  const velmor::egress::EgressDecision consent = velmor::egress::confirm_egress(url, "assess");
  std::cout << "\ncertification of release 1.1 by a stand-in model (scripted answer) on 127.0.0.1:\n";
  if (!consent.ok) {
    std::cout << "  " << consent.message << "\n";
  } else {
    try {
      const auto client = std::make_shared<velmor::local_llm::OllamaClient>(velmor::platform::LLMConfig{"stand-in", url});
      std::cout << velmor::certification::render_certification(
                       velmor::certification::check_release(*release, kRegulation, client))
                << "\n";
    } catch (const velmor::Error& e) {
      std::cout << "  " << e.what() << "\n";
    }
  }
  stand_in.stop();
  serving.join();
}

}  // namespace certification_demo

int main() {
  namespace platform = velmor::platform;
  std::cout << "velmor " << velmor::kVersion << "\n";
  std::cout << "platform home: " << platform::velmor_home().string() << "\n";
  std::cout << "products directory: " << platform::products_dir().string() << "\n";
  std::cout << "data directory: " << platform::data_dir().string() << "\n";
  std::cout << "host architecture (Docker's name): " << velmor::image_tools::host_machine_arch() << "\n";
  std::string pattern = (std::filesystem::temp_directory_path() / "velmor-demo-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path products = std::filesystem::path(pattern) / "products";
  std::filesystem::create_directory(products);
  twin_demo::run(products);
  release_demo::set_target(products);
  release_demo::freeze(products, "1.0", 19);
  save_demo::run(products);
  save_gate_demo::run(products);
  release_demo::freeze(products, "1.1", 20);
  release_demo::list(products);
  release_demo::diff(products);
  certification_demo::run(products);
  product_demo::run(products);
  gates_demo::run(products);
  agent_tools_demo::run(products);
  preflight_demo::run(products);
  llm_demo::run();
  settings_demo::run(std::filesystem::path(pattern) / "home");
  mcp_demo::run(std::filesystem::path(pattern) / "home");
  std::filesystem::remove_all(pattern);
  return 0;
}
