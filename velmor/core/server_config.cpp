/*
 * Builds the MCP server's settings record. ServerConfig::build takes each field either from Given,
 * checked against its kFields bounds, or from a factory that reads the environment, with factories
 * running in declaration order. The parse helpers turn variable text into integers or floats and
 * raise ValueError naming the field and its source. Accessor keeps one built record in a
 * mutex-guarded shared_ptr that it hands out until cache_clear.
 */
#include "velmor/core/server_config.hpp"

#include <cstdlib>
#include <mutex>

#include "velmor/platform/config.hpp"
#include "velmor/platform/paths.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"

namespace velmor::server_config {
namespace fs = std::filesystem;

namespace {

// Keeps unset (nullopt) apart from set-to-empty (""), which callers treat differently.
std::optional<std::string> variable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// `source` names the field and where its text came from, for the error.
int64_t parse_integer(const std::string& text, const std::string& source) {
  std::optional<Value> v = pytext::parse_int(text);
  // Big integers are rejected so that as_int's int64 result is exact.
  if (!v || v->is_big_int()) throw ValueError(source + ": not an integer: " + pytext::quote(text));
  return v->as_int();
}

double parse_float(const std::string& text, const std::string& source) {
  std::optional<double> v = pytext::parse_float(text);
  if (!v) throw ValueError(source + ": not a number: " + pytext::quote(text));
  return *v;
}

// The text of a numeric setting: the variable whenever it is set (the empty text included, which
// then fails to read), else the default.
std::string numeric_text(const std::string& name, const std::string& default_text) {
  return variable(name).value_or(default_text);
}

int64_t integer_setting(const std::string& field, const std::string& name, const std::string& default_text) {
  return parse_integer(numeric_text(name, default_text), "ServerConfig field " + field + " (" + name + ")");
}

fs::path path_setting(const std::string& name, const std::string& below_home) {
  // A variable set to the empty text yields the empty path, not the home fallback.
  if (auto v = variable(name)) return fs::path(*v);
  return platform::velmor_home() / below_home;
}

const FieldInfo& field(std::string_view name) {
  // A linear scan over kFields; the throw is reached only for a name absent from kFields.
  for (const FieldInfo& f : kFields)
    if (f.name == name) return f;
  throw ValueError("unknown field " + std::string(name));
}

template <typename T>
T checked(std::string_view name, T value) {
  const FieldInfo& f = field(name);
  const auto d = static_cast<double>(value);
  // For stall_timeout 0 against min 1, this throws "ServerConfig field stall_timeout: 0 is out of
  // bounds (at least 1)".
  if ((f.min && !(d >= *f.min)) || (f.max && !(d <= *f.max))) {  // NaN is within no bounds
    auto bound = [&](double b) {
      return std::is_integral_v<T> ? std::to_string(static_cast<int64_t>(b)) : pytext::float_repr(b);
    };
    // Every bounded field in kFields has a min, so the one-sided form only needs min.
    std::string range = f.min && f.max ? "from " + bound(*f.min) + " to " + bound(*f.max)
                                       : "at least " + bound(*f.min);
    std::string shown = std::is_integral_v<T> ? std::to_string(static_cast<int64_t>(value)) : pytext::float_repr(d);
    throw ValidationError("ServerConfig field " + std::string(name) + ": " + shown + " is out of bounds (" + range + ")");
  }
  return value;
}

template <typename T, typename Factory>
T pick(std::string_view name, const std::optional<T>& given, Factory&& factory) {
  if (!given) return factory();
  // Only arithmetic values are checked; strings and paths pass as given, and an unbounded field
  // such as port passes through checked unchanged.
  if constexpr (std::is_arithmetic_v<T>) {
    return checked(name, *given);
  } else {
    return *given;
  }
}

std::mutex cache_mutex;
std::shared_ptr<const ServerConfig> cached;  // guarded by cache_mutex

}  // namespace

std::string env(const std::string& name, const std::string& legacy, const std::string& default_value) {
  // The new name is tried before the legacy one, and an empty value falls through to the next.
  for (const std::string* n : {&name, &legacy})
    if (auto v = variable(*n); v && !v->empty()) return *v;
  return default_value;
}

fs::path resolve_products_dir() {
  if (auto v = variable("VELMOR_PRODUCTS_DIR"); v && !v->empty()) return fs::path(*v);
  if (auto v = variable("VELMOR_ROOT"); v && !v->empty()) return fs::path(*v) / "products";
  // canonical resolves symbolic links and throws filesystem_error if the current directory cannot
  // be resolved.
  return fs::canonical(fs::current_path()) / "products";
}

std::string resolve_target_refresh() {
  auto normalise = [](const std::string& s) { return text::lower(text::strip(text::decode_utf8(s))); };
  if (auto v = variable("VELMOR_TARGET_REFRESH"); v && !v->empty()) return normalise(*v);
  const Value configured = platform::get_config_value("target_refresh", Value(""));
  // A false-valued configuration entry yields the empty word, which becomes "auto".
  std::string word = configured.truthy() ? normalise(pytext::str(configured)) : std::string();
  return word.empty() ? "auto" : word;
}

ServerConfig ServerConfig::build(const Given& given) {
  ServerConfig c;
  // Field order: each factory runs after the ones above it, as the record declares them.
  c.port = pick("port", given.port, [] {
    // A port from the environment is parsed but never bounds-checked.
    return parse_integer(env("VELMOR_MCP_PORT", "VELMOR_GATEWAY_PORT", "8100"),
                         "ServerConfig field port (VELMOR_MCP_PORT or VELMOR_GATEWAY_PORT)");
  });
  c.host = pick("host", given.host, [] { return env("VELMOR_MCP_HOST", "VELMOR_GATEWAY_HOST", "127.0.0.1"); });
  c.log_dir = pick("log_dir", given.log_dir, [] { return path_setting("VELMOR_LOG_DIR", "logs"); });
  c.work_root = pick("work_root", given.work_root, [] { return path_setting("VELMOR_WORK_ROOT", "work"); });
  c.products_dir = pick("products_dir", given.products_dir, [] { return resolve_products_dir(); });
  c.stall_timeout = pick("stall_timeout", given.stall_timeout,
                         [] { return integer_setting("stall_timeout", "VELMOR_STALL_TIMEOUT", "600"); });
  c.cpu_idle_threshold = pick("cpu_idle_threshold", given.cpu_idle_threshold, [] {
    return parse_float(numeric_text("VELMOR_CPU_IDLE_THRESHOLD", "1.0"),
                       "ServerConfig field cpu_idle_threshold (VELMOR_CPU_IDLE_THRESHOLD)");
  });
  c.max_run_seconds = pick("max_run_seconds", given.max_run_seconds,
                           [] { return integer_setting("max_run_seconds", "VELMOR_MAX_RUN_SECONDS", "43200"); });
  c.circuit_breaker_failure_threshold =
      pick("circuit_breaker_failure_threshold", given.circuit_breaker_failure_threshold, [] {
        return integer_setting("circuit_breaker_failure_threshold", "VELMOR_CIRCUIT_BREAKER_FAILURES", "3");
      });
  c.circuit_breaker_reset_seconds = pick("circuit_breaker_reset_seconds", given.circuit_breaker_reset_seconds, [] {
    return integer_setting("circuit_breaker_reset_seconds", "VELMOR_CIRCUIT_BREAKER_RESET_S", "300");
  });
  c.target_refresh = pick("target_refresh", given.target_refresh, [] { return resolve_target_refresh(); });
  return c;
}

std::shared_ptr<const ServerConfig> Accessor::operator()() const {
  std::lock_guard lock(cache_mutex);
  // The lock is held across the build, so concurrent first callers build only once; a throwing
  // build leaves cached empty and the next call tries again.
  if (!cached) cached = std::make_shared<const ServerConfig>(ServerConfig::build());
  return cached;
}

void Accessor::cache_clear() const {
  std::lock_guard lock(cache_mutex);
  // Callers still holding the old pointer keep their record; only later calls rebuild.
  cached.reset();
}

}  // namespace velmor::server_config
