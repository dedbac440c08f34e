// The library's demonstration: one product twin from its first run to a certified release, as a
// host program drives it. Everything it makes stays in one folder beside the program (replaced
// on the next run); what is not here (an MCP transport, a solver, a language model) is played by
// stand-ins that say so on their lines. The run around the story (its output, a Ctrl-C, the MCP
// servers it starts, its end) is demo_run.hpp's.
#include <stdlib.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <httplib.h>

#include "demo_run.hpp"

#include "velmor/agent_tools/aero.hpp"
#include "velmor/core/certification.hpp"
#include "velmor/core/host_preflight.hpp"
#include "velmor/core/kpi_gates.hpp"
#include "velmor/core/product_model.hpp"
#include "velmor/core/product_twin.hpp"
#include "velmor/core/releases.hpp"
#include "velmor/core/result_saving.hpp"
#include "velmor/core/server_config.hpp"
#include "velmor/core/server_process.hpp"
#include "velmor/core/solver/solver.hpp"
#include "velmor/llm/egress.hpp"
#include "velmor/llm/local_llm.hpp"
#include "velmor/platform/agent.hpp"
#include "velmor/platform/api.hpp"
#include "velmor/platform/paths.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/pyjson.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/usd/layer.hpp"
#include "velmor/usd/stage.hpp"
#include "velmor/version.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = velmor::product_twin;
namespace rel = velmor::releases;
namespace usd = velmor::usd;
namespace platform = velmor::platform;
using velmor::Mapping;
using velmor::Value;
using velmor::pytext::str;

constexpr const char* kProduct = "sedan";

// --- Printing: short lines, paths relative to the demo's folder (the console, demo_run.hpp,
// makes those of the library's notices relative too) -------------------------------------------

// The demo's folder, set once in main before anything is printed.
fs::path folder;

std::string rel_path(const fs::path& p) { return p.lexically_relative(folder).string(); }

// `text` cut to `width` characters (UTF-8 aware enough for the texts printed here).
std::string shorten(const std::string& text, size_t width = 60) {
  if (text.size() <= width) return text;
  size_t cut = width - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

// A results-history line with each field's value shortened, so it fits on one screen line.
std::string short_history_line(const std::string& line) {
  std::string out;
  std::istringstream fields(line);
  for (std::string field; std::getline(fields, field, '|');) {
    if (!out.empty()) out += "|";
    out += shorten(field, 36);
  }
  return shorten(out, 190);
}

// Each line of a library text, indented, without trailing blanks; a line longer than the screen
// is shortened.
void print_block(const std::string& text, const std::string& indent = "  ") {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    line.erase(line.find_last_not_of(" \t") + 1);  // npos + 1 == 0: a blank line empties
    std::cout << (line.empty() ? "" : indent + shorten(line, 190)) << "\n";
  }
}

// A step of the story begins with its heading, unless a signal came.
void begin_step(const std::string& heading) {
  stop_if_interrupted();
  std::cout << "\n" << heading << "\n";
}

// --- The twin and the registry the story starts from -----------------------------------------

// A layer whose spec of /sedan holds `attributes` (name, type, value); the root layer defines the
// prim and lists the sublayers.
void write_layer(const fs::path& path, const std::vector<std::tuple<std::string, usd::ValueTypeName, usd::Value>>& attributes,
                 const std::vector<std::string>& sublayers = {}) {
  auto layer = usd::Layer::CreateNew(path.string());
  auto prim = usd::PrimSpec::New(layer, kProduct, sublayers.empty() ? usd::Specifier::Over : usd::Specifier::Def);
  for (const auto& [name, type, value] : attributes) usd::AttributeSpec::New(prim, name, type)->SetDefaultValue(value);
  if (!sublayers.empty()) {
    layer->SetDefaultPrim(kProduct);
    layer->SetSubLayerPaths(sublayers);
  }
  layer->Save();
}

// The twin a designer would hand over: product parameters and hand-set targets in the design
// intent, an empty prototype layer for the runs, and one competitor for the range model.
fs::path make_twin(const fs::path& products) {
  const fs::path dir = products / kProduct;
  fs::create_directories(dir / "layers");
  namespace T = usd::ValueTypeNames;
  write_layer(dir / "layers/design_intent.usda", {{"velmor:product:mass", T::Double, 1850.0},
                                                  {"velmor:product:frontal_area", T::Double, 2.2},
                                                  {"velmor:product:domain", T::String, "aero"},
                                                  {"velmor:target:cd", T::Double, 0.285},
                                                  {"velmor:target:cd_max", T::Double, 0.29},
                                                  {"velmor:target:range_km_min", T::Double, 480.0}});
  write_layer(dir / "layers/prototype.usda", {});
  const fs::path root = dir / (std::string(kProduct) + ".usda");
  write_layer(root, {}, {"layers/design_intent.usda", "layers/prototype.usda"});
  auto stage = usd::Stage::Open(root.string());
  const usd::Prim rival = stage->DefinePrim(stage->GetDefaultPrim().GetPath().AppendChild("Competitors").AppendChild("Rival_A"));
  rival.CreateAttribute("velmor:current:cd", T::Double).Set(0.32);
  rival.CreateAttribute("velmor:product:reference_area_m2", T::Double).Set(2.3);
  rival.CreateAttribute("velmor:product:mass", T::Double).Set(1900.0);
  stage->GetRootLayer()->Save();
  return root;
}

// One aero solver (no container: an entry without image or endpoint stands as written) that
// runs the sedan and declares what it needs of the host.
void write_registry(const fs::path& data) {
  fs::create_directories(data);
  velmor::files::replace_atomically(data / "solvers-defaults.yaml",
                                    "solvers:\n  aero-demo:\n    name: Aero demo\n    domain: aero\n    domains: [aero]\n"
                                    "    products: {sedan: {domain: aero}}\n"
                                    "    kpi_spec: {kpis: {cd: {direction: minimize}, range_km: {direction: maximize}}}\n"
                                    "    compute:\n      requirements: {min_ram_mb: 2048, arch: [amd64, arm64]}\n");
}

// --- Stand-ins for what a host supplies -------------------------------------------------------

// STAND-IN solver: a fixed drag coefficient, and the range the library's EV model gives for it
// on this product (to 0.1 km, as a solver would report it).
Mapping stand_in_solver(const std::string& product_name, const std::string& solver) {
  const double cd = 0.296;
  const auto product = velmor::product_model::ProductModel::load(product_name);
  const double range_km = std::round(product->range_competitiveness(cd).range_km * 10) / 10;
  return Mapping{{"status", "success"}, {"solver", solver}, {"cd", cd},           {"cl", -0.08},
                 {"range_km", range_km}, {"converged", true}, {"timesteps_run", 1200}};
}

// STAND-IN MCP client (no MCP call is made): a run gets the pre-flight the MCP server makes
// before a dispatch, then the stand-in solver's result; a save is written into the twin here,
// with the twin's own writer, as the server's save operation would.
class StandInClient : public platform::SolverMCPClient {
 public:
  std::optional<Mapping> simulate(const platform::SimulateRequest& q) override {
    refuse_if_interrupted("the run");
    namespace hp = velmor::host_preflight;
    const hp::HardwareProbe hw = hp::HardwareProbe::probe(folder);
    std::cout << "  host pre-flight: " << hw.ram_mb << " MiB RAM free, " << hw.cpu_cores << " cores, " << hw.arch << ", "
              << (hw.vram_mb ? std::to_string(*hw.vram_mb) + " MiB GPU memory" : "no NVIDIA GPU") << ", " << hw.disk_mb
              << " MiB disk free\n";
    const hp::GateResult gate = hp::gate_solver_resources(q.solver, std::nullopt, hw);
    std::cout << "  resource gate for " << gate.solver << ": " << gate.severity << "\n";
    for (const std::string& line : gate.messages) std::cout << "  " << line << "\n";
    for (const std::string& warning : hp::filter_overrides(q.solver, q.case_yaml).warnings)
      std::cout << "    " << warning << "\n";
    const Mapping result = stand_in_solver(q.product_name, q.solver);
    std::cout << "  stand-in MCP client: result of a stand-in solver (no solver ran): cd " << str(*result.find("cd"))
              << ", range_km " << str(*result.find("range_km")) << "\n";
    return result;
  }
  std::optional<Mapping> save_results(const platform::ResultSaveRequest& q) override {
    refuse_if_interrupted("the save");
    return write(q.product_name, q.domain, q.kpis,
                 {.solver = q.solver, .provenance = q.provenance.as_mapping(),
                  .extra_meta = q.extra_meta.is_null() ? Mapping{} : q.extra_meta.as_mapping(),
                  .save_target = q.save_target, .converged = q.converged});
  }
  std::optional<Mapping> save_results(const platform::TargetSaveRequest& q) override {
    refuse_if_interrupted("the save");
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

// STAND-IN model server on loopback: it speaks Ollama's chat API and answers the certification
// request from the release facts the request itself carried, so every value it cites is the
// release's own. It knows the three requirements of kRegulation below.
const char* const kRegulation =
    "R1  The aerodynamic drag coefficient shall not exceed 0.30.\n"
    "R2  The range at a steady 120 km/h shall be at least 450 km.\n"
    "R3  The tyres shall carry rolling-resistance class A.\n";

Value facts_of_request(const std::string& body) {
  const Value messages = Value::parse_json(body).get("messages");
  const std::string user = messages.as_list().back().get("content").as_string();
  const std::string opening = "RELEASE FACTS (the only facts that exist for this check):\n";
  const size_t from = user.find(opening);
  const size_t to = user.rfind("\n\nAnswer with the JSON object only.");
  if (from == std::string::npos || to == std::string::npos || to < from) return Mapping{};
  return Value::parse_json(user.substr(from + opening.size(), to - from - opening.size()));
}

// One finding: "met"/"not_met" by `holds` when the release carries `attribute`, else uncertain.
Mapping finding(const std::string& requirement, const Value& composed, const std::string& attribute,
                bool (*holds)(double)) {
  const Value* value = composed.is_mapping() ? composed.as_mapping().find(attribute) : nullptr;
  if (!value || !value->is_number())
    return Mapping{{"requirement", requirement}, {"verdict", "uncertain"},
                   {"evidence", "the release carries no " + attribute}, {"confidence", "high"}};
  return Mapping{{"requirement", requirement},
                 {"verdict", holds(value->as_float()) ? "met" : "not_met"},
                 {"evidence", "composed_values " + attribute + " = " + str(*value)},
                 {"confidence", "high"}};
}

std::string stand_in_answer(const std::string& request_body) {
  const Value composed = facts_of_request(request_body).get("composed_values");
  const velmor::List findings{
      finding("R1 drag coefficient <= 0.30", composed, "velmor:current:cd", [](double cd) { return cd <= 0.30; }),
      finding("R2 range at 120 km/h >= 450 km", composed, "velmor:current:range_km", [](double km) { return km >= 450; }),
      Mapping{{"requirement", "R3 tyre rolling-resistance class A"}, {"verdict", "uncertain"},
              {"evidence", "the release carries no tyre data"}, {"confidence", "high"}}};
  return "```json\n" + velmor::pyjson::dumps(Mapping{{"findings", findings}}) + "\n```";
}

class StandInModelServer {
 public:
  StandInModelServer() {
    server_.Post("/api/chat", [](const httplib::Request& req, httplib::Response& res) {
      const Mapping reply{{"message", Mapping{{"role", "assistant"}, {"content", stand_in_answer(req.body)}}}, {"done", true}};
      res.set_content(velmor::pyjson::dumps(reply), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw velmor::RuntimeError("the stand-in model server found no loopback port");
    serving_ = std::thread([this] {
      server_.listen_after_bind();
      ended_ = true;
    });
    while (!server_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StandInModelServer() {
    server_.stop();
    serving_.join();
  }
  StandInModelServer(const StandInModelServer&) = delete;
  StandInModelServer& operator=(const StandInModelServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<bool> ended_{false};
  std::thread serving_;
};

// --- The story ----------------------------------------------------------------------------------

void show_twin(const fs::path& root) {
  begin_step("1. The product twin " + rel_path(root));
  const pt::ProductSpec record = pt::load_product(root);
  std::cout << "  its record, " << record.size() << " entries (no run yet: a KPI holds its target):\n";
  for (const auto& [key, value] : record) {
    const bool inside = value.is_string() && value.as_string().starts_with(folder.string() + "/");
    const Value* target = record.find("target_" + key.as_string());
    std::cout << "    " << key.as_string() << " = " << shorten(velmor::pytext::repr(inside ? Value(rel_path(value.as_string())) : value))
              << (target && *target == value ? "  (the target)" : "") << "\n";
  }
}

// A gate row as the value, then the target it was judged against, so that the line reads true
// whatever the status (the library's message puts the target's bound after the value, which
// reads as a claim that fails on a FAIL row: "cd=0.2960 ≤ 0.2900 → FAIL"). A row without a value
// keeps the library's message.
std::string gate_line(const velmor::kpi_gates::KpiGate& g) {
  if (!g.value) return velmor::kpi_gates::_gate_message(g);
  using velmor::pytext::float_repr;
  std::string target;
  if (g.target_min && g.target_max) {
    target = "within [" + float_repr(*g.target_min) + ", " + float_repr(*g.target_max) + "]";
  } else if (g.target_max) {
    target = "at most " + float_repr(*g.target_max);
  } else if (g.target_min) {
    target = "at least " + float_repr(*g.target_min);
  }
  if (g.target_nominal) target += (target.empty() ? "nominal " : ", nominal ") + float_repr(*g.target_nominal);
  return g.kpi + " = " + float_repr(*g.value) + (target.empty() ? "" : "; target: " + target);
}

// Gates of a run's result, one row a line; a failing row says why.
velmor::kpi_gates::GateReport show_gates(const velmor::product_model::ProductModel& product, const Mapping& results) {
  const velmor::kpi_gates::GateReport report = product.evaluate_gates(results);
  std::cout << "  KPI gates: " << report.summary << "\n";
  for (const velmor::kpi_gates::KpiGate& g : report.gates) {
    std::cout << "    " << g.status << "  " << gate_line(g);
    const std::string reason = velmor::kpi_gates::_coverage_reason(g);
    if (!reason.empty()) std::cout << "  (" << reason << ")";
    std::cout << "\n";
  }
  return report;
}

Mapping run_and_gate(const velmor::product_model::ProductModel& product) {
  begin_step("2. An aero run: the MCP server made sure to run, then the product's simulate");
  // simulate makes sure of the server itself before each run, telling std::cout; done first
  // here, through the same call, so that a server that cannot start ends the story (simulate
  // would only try once more).
  const velmor::server_process::ServerStatus server = velmor::server_process::ensure_server(std::cout);
  stop_if_interrupted();
  if (server.status != "started" && server.status != "already_running")
    throw velmor::RuntimeError("the MCP server did not start (the lines above say why)");
  const std::optional<Mapping> result = product.simulate("aero");
  stop_if_interrupted();
  if (!result) throw velmor::RuntimeError("the run gave no result");
  const Mapping results{{"aero", *result}};
  show_gates(product, results);
  return results;
}

void save(const velmor::product_model::ProductModel& product, const Mapping& results) {
  begin_step("3. Saving the run through the save gate");
  const velmor::kpi_gates::GateReport report = product.evaluate_gates(results);
  const bool saved = velmor::result_saving::prompt_save_usd(
      product, {.results = results, .all_gates_passed = report.all_passed, .gates_payload = report.to_value().as_mapping()});
  stop_if_interrupted();
  const std::vector<pt::HistoryRecord> history = pt::load_product_history(product.usd_path());
  std::cout << "  saved: " << (saved ? "yes" : "no") << "; results history, " << history.size() << " line(s), the new one:\n"
            << "    " << short_history_line(str(history.back().get("raw"))) << "\n";
}

void freeze(const fs::path& root, const std::string& version, const std::string& notes) {
  stop_if_interrupted();
  const rel::FreezeResult r = rel::freeze_release(root, version, notes);
  // A release made is told, a signal or not; a Ctrl-C at a terminal may also reach the freeze's
  // git child, and then the story ends here rather than go on to the next release.
  if (r.ok())
    std::cout << "  release " << r.version << " frozen at " << r.timestamp << ": " << rel_path(r.path) << ", "
              << r.attributes_captured << " attributes, " << r.layers_captured.size() << " layers\n";
  stop_if_interrupted();
  if (!r.ok()) throw velmor::RuntimeError(r.error);
}

// The design intent's cd ceiling as a user edits it: the layer opened, the value set, saved
// (unless a signal came meanwhile).
void set_cd_ceiling(const fs::path& root, double ceiling) {
  const fs::path layer_path = root.parent_path() / "layers" / "design_intent.usda";
  auto layer = usd::Layer::FindOrOpen(layer_path.string());
  layer->GetAttributeAtPath(usd::Path(std::string("/") + kProduct + ".velmor:target:cd_max"))->SetDefaultValue(usd::Value(ceiling));
  stop_if_interrupted();
  layer->Save();
  std::cout << "  the team accepts a higher drag ceiling for this trim: velmor:target:cd_max = "
            << velmor::pytext::float_repr(ceiling) << " in " << rel_path(layer_path) << ", saved\n";
}

// Why a release's summary reads as it does: each range target with the value it judged.
std::string summary_reason(const rel::ReleaseSnapshot& release) {
  std::string reason;
  for (const auto& [key, target] : release.attributes) {
    const std::string name = key.as_string();
    const std::string prefix = "velmor:target:";
    if (!name.starts_with(prefix) || !(name.ends_with("_min") || name.ends_with("_max"))) continue;
    const std::string kpi = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const Value* value = release.attributes.find("velmor:current:" + kpi);
    if (!reason.empty()) reason += "; ";
    reason += kpi + " " + (value ? str(*value) : "?") + (name.ends_with("_min") ? " vs min " : " vs max ") + str(target);
  }
  return reason;
}

void releases(const fs::path& root) {
  begin_step("4. Releases");
  freeze(root, "1.0", "first aero run");
  set_cd_ceiling(root, 0.30);
  freeze(root, "1.1", "cd ceiling 0.30 accepted");
  std::cout << "  releases of " << kProduct << ", oldest first (the summary, then what it judged):\n";
  for (const rel::ReleaseRecord& r : rel::list_releases(root)) {
    if (!r.metadata) continue;
    const std::optional<rel::ReleaseSnapshot> release = rel::read_release(root, r.metadata->version);
    std::cout << "    " << r.metadata->version << "  " << r.metadata->timestamp << "  "
              << r.metadata->validation_summary.value_or("") << "  <- " << (release ? summary_reason(*release) : "") << "\n";
  }
  std::cout << "  what changed from 1.0 to 1.1:\n";
  print_block(rel::render_release_diff(rel::diff_releases(root, "1.0", "1.1")), "    ");
}

void certify(const fs::path& root) {
  const std::optional<rel::ReleaseSnapshot> release = rel::read_release(root, "1.1");
  if (!release) throw velmor::RuntimeError("release 1.1 is missing");
  begin_step("5. Certifying release 1.1 through the Ollama client, against a stand-in model server on 127.0.0.1 "
             "(its answer is built from the facts the request carried)");
  const StandInModelServer model;
  std::cout << "  regulation:\n";
  print_block(kRegulation, "    ");
  const velmor::egress::EgressDecision consent = velmor::egress::confirm_egress(model.url(), "assess");
  if (!consent.ok) throw velmor::RuntimeError(consent.message);
  const auto client = std::make_shared<velmor::local_llm::OllamaClient>(platform::LLMConfig{"stand-in", model.url()});
  const velmor::certification::CertificationReport report = velmor::certification::check_release(*release, kRegulation, client);
  stop_if_interrupted();
  print_block(velmor::certification::render_certification(report));
}

void agent_tools(const std::shared_ptr<velmor::product_model::ProductModel>& product) {
  begin_step("6. The agent tools (an agent stand-in calls them; no model is asked)");
  auto ctx = std::make_shared<platform::AgentContext>();
  ctx->platform = product;
  ctx->vname = "Sedan";
  velmor::List aero_solvers;
  for (const Value& m : velmor::solver::get_solvers_for_product(kProduct))
    if (m.get("domain") == Value("aero")) aero_solvers.push_back(m);
  const velmor::aero::ToolTable tools = velmor::aero::register_tools(ctx, aero_solvers);
  for (const auto& [name, entry] : tools)
    std::cout << "  tool " << name << ": " << shorten(entry.schema.find("function")->get("description").as_string(), 100) << "\n";
  for (const char* name : {"run_simulation", "assess_aerodynamic_targets", "get_range_competitiveness"}) {
    stop_if_interrupted();
    std::cout << "  the agent calls " << name << ":\n";
    const std::string answer = velmor::aero::find(tools, name)->fn({});
    stop_if_interrupted();
    print_block(answer, "    ");
  }
}

void story(const fs::path& products) {
  stop_if_interrupted();
  const fs::path root = make_twin(products);
  show_twin(root);
  const auto product = velmor::product_model::ProductModel::load(kProduct);
  const Mapping results = run_and_gate(*product);
  save(*product, results);
  releases(root);
  certify(root);
  agent_tools(velmor::product_model::ProductModel::load(kProduct));
}

}  // namespace

int main() {
  folder = fs::canonical("/proc/self/exe").parent_path() / "velmor-demo";
  const fs::path home = folder / "home";
  const fs::path products = folder / "products";
  const fs::path registry = folder / "registry";
  const int port = free_loopback_port();
  ::setenv("VELMOR_HOME", home.c_str(), 1);
  ::setenv("VELMOR_MCP_PORT", std::to_string(port).c_str(), 1);
  ::setenv("VELMOR_MCP_HOST", "127.0.0.1", 1);
  ::setenv("VELMOR_PRODUCTS_DIR", products.c_str(), 1);
  if (const std::optional<std::string> refused = begin_run(folder, home)) {
    std::cerr << "The demonstration did not start: " << *refused << "\n";
    return 1;
  }

  platform::Services services;
  services.velmor_home = [home] { return home; };
  services.products_dir = [products] { return products; };
  services.data_dir = [registry] { return registry; };
  services.mcp_client = [] { return std::make_unique<StandInClient>(); };
  services.mcp_server_program = server_program_to_start;
  const platform::ScopedServices scope(std::move(services));

  std::cout << "velmor " << velmor::kVersion << ": one product twin from its first run to a certified release\n"
            << "  folder " << folder.string() << " (the lines below give paths relative to it)\n"
            << "  products " << rel_path(products) << "/, solver registry " << rel_path(registry) << "/, home "
            << rel_path(home) << "/\n"
            << "  MCP server: the example program velmor_example_mcp_server (a stand-in), on 127.0.0.1:" << port << "\n";
  int status = 0;
  try {
    write_registry(registry);
    story(products);
  } catch (const std::exception& e) {
    // A step that failed once a signal came failed for it (a start or a save refused, a run
    // cut short): the story was interrupted, not broken, and the line says what was refused.
    if (interruption() == 0) {
      std::cout << "\nThe demonstration failed: " << e.what() << "\n";
      status = 1;
    } else {
      std::cout << "  " << e.what() << "\n";
    }
  } catch (const Interrupted&) {
  }
  return end_run(status);
}
