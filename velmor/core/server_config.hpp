#pragma once
// The MCP server side's settings: port and bind address, log and work directories, the
// products directory, a solver run's time limits, the circuit breaker and the target-refresh
// policy of derived design-intent targets, read from the environment into one record.
//
//   #include "velmor/core/server_config.hpp"
//   namespace sc = velmor::server_config;
//   std::shared_ptr<const sc::ServerConfig> config = sc::server_config();   // built once, shared
//   http::get("http://127.0.0.1:" + std::to_string(config->port) + "/health");
//   append_line(config->dispatch_log(), record);                            // <log_dir>/dispatch.jsonl
//   sc::server_config.cache_clear();                 // the next call reads the environment again
//
//   // A record of one's own: the given fields are checked against their bounds.
//   sc::ServerConfig c = sc::ServerConfig::build({.stall_timeout = 30});    // ValidationError for 0
//
// Each field comes from its own variable (see kFields for the texts), with a built-in default:
//   port                 VELMOR_MCP_PORT, else VELMOR_GATEWAY_PORT          8100
//   host                 VELMOR_MCP_HOST, else VELMOR_GATEWAY_HOST          "127.0.0.1"
//   log_dir              VELMOR_LOG_DIR                                     <home>/logs
//   work_root            VELMOR_WORK_ROOT                                   <home>/work
//   products_dir         VELMOR_PRODUCTS_DIR, else VELMOR_ROOT/products     <resolved cwd>/products
//   stall_timeout        VELMOR_STALL_TIMEOUT                               600
//   cpu_idle_threshold   VELMOR_CPU_IDLE_THRESHOLD                          1.0
//   max_run_seconds      VELMOR_MAX_RUN_SECONDS                             43200
//   circuit_breaker_failure_threshold  VELMOR_CIRCUIT_BREAKER_FAILURES      3
//   circuit_breaker_reset_seconds      VELMOR_CIRCUIT_BREAKER_RESET_S       300
//   target_refresh       VELMOR_TARGET_REFRESH, else config.yaml's target_refresh   "auto"
// <home> is the platform home (platform::velmor_home()), read at each build.
//
// Reading rules:
// - Port and host: a variable set to the empty text counts as unset (the legacy one is asked
//   next). The values are not trimmed or checked further: any integer is a port, any text a host.
// - The five numeric settings without a legacy name: a variable set to the empty text is read,
//   and fails. Integers are read as the dynamic-language tools read them (white space around, a
//   sign, "_" between digits, digits of any script); an integer beyond 64 bits fails too. The
//   idle threshold is read as a float in the same way. A value that does not read is a
//   ValueError naming the field and its variable; nothing is stored then.
// - Values from the environment are never checked against the bounds (a stall time-out of 0
//   gives 0); values given to build() are (ValidationError, a ValueError naming the field).
// - VELMOR_LOG_DIR and VELMOR_WORK_ROOT are used whenever set: the empty text is the empty
//   relative path, the current directory. Paths are taken literally (no "~", no absolute form),
//   except the current-directory fallback of products_dir, whose symbolic links are resolved.
// - target_refresh: the variable, trimmed and lower-cased when set and not empty (blanks alone
//   give the empty text); else the configuration value, whose false-valued forms (null, false,
//   0, "", [], {}) count as empty and any other value is taken in its text form, trimmed and
//   lower-cased; empty there gives "auto". The word is not checked.
//
// Concurrency: server_config() may be called from any thread; the one record is kept behind a
// mutex and shared read-only until cache_clear(). Building reads the environment, the current
// directory and the user configuration; nothing is read while the library loads. Logs nothing,
// writes nothing, creates no directory.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/support/errors.hpp"

namespace velmor::server_config {

// A value given to ServerConfig::build() outside its field's bounds.
class ValidationError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Name, description text and inclusive bounds (when it has any) of one field.
struct FieldInfo {
  std::string_view name;
  std::string_view description;
  std::optional<double> min{};
  std::optional<double> max{};
};

inline constexpr std::string_view kDescription =
    "MCP server configuration \u2014 all paths and thresholds in one place.";

// Every field, in declaration order.
inline constexpr FieldInfo kFields[] = {
    {"port", "MCP server HTTP port"},
    {"host", "MCP server bind address"},
    {"log_dir", "MCP server and dispatch log directory"},
    {"work_root", "Per-product solver work directories (mesh caches, field output)"},
    {"products_dir", "Product USD directory (products/{name}/{name}.usda)"},
    {"stall_timeout", "Seconds with no solver output before checking CPU usage", 1},
    {"cpu_idle_threshold", "CPU % below which a stalled solver is killed", 0.0, 100.0},
    {"max_run_seconds",
     "Absolute ceiling on a single solver run. A run that exceeds it always ends as a typed timeout rather "
     "than hanging until the MCP read ceiling (12 h default; raise for genuinely long solves)",
     1},
    {"circuit_breaker_failure_threshold", "Consecutive solver failures before the circuit opens", 1},
    {"circuit_breaker_reset_seconds", "Seconds to wait before probing a tripped solver", 1},
    {"target_refresh",
     "How derived design-intent targets react to a new solver image: auto (refresh on image change), keep "
     "(never refresh), ask (prompt on image change)"},
};

// Values given explicitly to ServerConfig::build(); the others come from the environment.
struct Given {
  std::optional<int64_t> port{};
  std::optional<std::string> host{};
  std::optional<std::filesystem::path> log_dir{};
  std::optional<std::filesystem::path> work_root{};
  std::optional<std::filesystem::path> products_dir{};
  std::optional<int64_t> stall_timeout{};
  std::optional<double> cpu_idle_threshold{};
  std::optional<int64_t> max_run_seconds{};
  std::optional<int64_t> circuit_breaker_failure_threshold{};
  std::optional<int64_t> circuit_breaker_reset_seconds{};
  std::optional<std::string> target_refresh{};
};

struct ServerConfig {
  int64_t port = 0;
  std::string host;
  std::filesystem::path log_dir;
  std::filesystem::path work_root;
  std::filesystem::path products_dir;
  int64_t stall_timeout = 0;
  double cpu_idle_threshold = 0.0;
  int64_t max_run_seconds = 0;
  int64_t circuit_breaker_failure_threshold = 0;
  int64_t circuit_breaker_reset_seconds = 0;
  std::string target_refresh;

  // The given fields, checked against their bounds; every other field from the environment.
  // ValidationError for a given value out of bounds; ValueError for an unreadable variable.
  static ServerConfig build(const Given& given = {});

  // Path to the structured dispatch log (JSONL).
  std::filesystem::path dispatch_log() const { return log_dir / "dispatch.jsonl"; }
  // Path to the MCP server process log.
  std::filesystem::path server_log() const { return log_dir / "mcp-server.log"; }
};

// The accessor: server_config() builds the record on first use and shares it until
// server_config.cache_clear(). A failed build stores nothing.
struct Accessor {
  std::shared_ptr<const ServerConfig> operator()() const;
  void cache_clear() const;
};
inline constexpr Accessor server_config{};

// `name` when set and not empty, else `legacy` when set and not empty, else `default_value`.
std::string env(const std::string& name, const std::string& legacy, const std::string& default_value);
std::filesystem::path resolve_products_dir();
std::string resolve_target_refresh();

}  // namespace velmor::server_config
