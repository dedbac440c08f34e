#pragma once
// Services: the one value through which a host program (or a test) replaces the platform's
// outside modules. Every member left empty means "use the built-in default", so a host sets
// only what it provides:
//
//   velmor::platform::Services s;
//   s.mcp_client = [] { return std::make_unique<MyMcpClient>(); };
//   s.llm_client = [] { return std::make_shared<OllamaClient>(my_profile()); };
//   velmor::platform::install(std::move(s));      // once, at start, before other threads run
//
//   {  // in a test: replace for one scope, then put back what was there
//     velmor::platform::ScopedServices scope([] {
//       velmor::platform::Services s;
//       s.products_dir = [] { return std::filesystem::path("/tmp/p"); };
//       return s;
//     }());
//     ...
//   }
//
// Thread safety: the installed value is kept behind a mutex and handed out as an immutable
// shared snapshot, so installing while other threads call the seams is safe; a call that has
// already taken its snapshot finishes with the services it started with. Hosts should still
// install at start: swapping services under running operations mixes two configurations.
//
// Nothing here runs while the library loads: the stored value is created on first use.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmor/platform/llm.hpp"
#include "velmor/platform/mcp_client.hpp"
#include "velmor/support/value.hpp"

namespace velmor::platform {

struct Services {
  // paths
  std::function<std::filesystem::path()> velmor_home;
  std::function<std::string()> installed_version;
  std::function<std::filesystem::path()> data_dir;
  // workspace
  std::function<std::filesystem::path()> products_dir;
  std::function<std::filesystem::path()> workspace_root;
  // config
  std::function<Value(const std::string& key, const Value& default_value)> get_config_value;
  // api
  std::function<std::filesystem::path(const std::string& name)> find_product_usd;
  // geometry_cache
  std::function<void(const std::filesystem::path& product_dir)> resolve_product_geometry;
  // run_store
  std::function<std::filesystem::path(const std::filesystem::path& product_dir,
                                      const std::string& solver, const std::string& timestamp)>
      run_dir;
  // net
  std::function<std::string(const std::string& url, double timeout_seconds)> urlopen;
  // schema
  std::function<std::optional<Value>(const Value& result, const std::string& key)> get_kpi;
  std::function<Mapping(const Value& result, const Value& kpis_spec)> extract_kpis;
  // the MCP client and the MCP server program
  std::function<std::unique_ptr<SolverMCPClient>()> mcp_client;
  std::function<std::string()> mcp_server_program;
  // llm
  std::function<std::shared_ptr<LLMClient>()> llm_client;
};

// Replaces the installed services; returns the ones that were installed before.
Services install(Services services);

// The installed services (a snapshot; empty members mean the defaults).
std::shared_ptr<const Services> services();

// Installs `services` for the lifetime of the object and restores the previous ones after.
class ScopedServices {
 public:
  explicit ScopedServices(Services services) : previous_(install(std::move(services))) {}
  ~ScopedServices() { install(std::move(previous_)); }
  ScopedServices(const ScopedServices&) = delete;
  ScopedServices& operator=(const ScopedServices&) = delete;

 private:
  Services previous_;
};

}  // namespace velmor::platform
