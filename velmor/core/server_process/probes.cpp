#include "velmor/core/server_process/probes.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>

#include "velmor/core/server_config.hpp"
#include "velmor/core/server_process/server_program.hpp"
#include "velmor/platform/paths.hpp"
#include "velmor/support/http.hpp"
#include "velmor/support/process.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"

namespace velmor::server_process {

namespace {

constexpr std::size_t kMaxBody = 1 << 20;

struct Answer {
  int status = 0;
  std::optional<Value> json;  // none when the body does not parse
};

std::optional<Answer> get(int64_t port, const std::string& path, const Timings& t) {
  http::Result r = http::get("http://127.0.0.1:" + std::to_string(port) + path,
                             {.timeout = t.http, .connect_timeout = t.http, .max_body_bytes = kMaxBody});
  if (r.outcome == http::Outcome::body_too_large) return Answer{r.status, std::nullopt};
  if (!r.answered()) return std::nullopt;
  try {
    return Answer{r.status, Value::parse_json(r.body)};
  } catch (const ValueError&) {
    return Answer{r.status, std::nullopt};
  }
}

// The answer's top-level object: a false-valued document counts as an empty one; a document
// that has no fields (a non-empty list, a text, a number) gives none.
std::optional<Value> document(const Answer& a) {
  if (!a.json) return std::nullopt;
  if (!a.json->truthy()) return Value(Mapping{});
  if (!a.json->is_mapping()) return std::nullopt;
  return a.json;
}

pid_t listener_pid(int64_t port, const Timings& t) {
  try {
    process::Result r = process::run({"lsof", "-tiTCP:" + std::to_string(port), "-sTCP:LISTEN"}, {.timeout = t.lsof});
    if (r.outcome != process::Outcome::completed || r.returncode != 0) return -1;
    const std::string out = text::decode_utf8(r.out);
    const size_t begin = out.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string::npos) return -1;
    const std::string field = out.substr(begin, out.find_first_of(" \t\r\n\f\v", begin) - begin);
    if (field.size() > 9 || field.find_first_not_of("0123456789") != std::string::npos) return -1;
    const long pid = std::stol(field);
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
  } catch (const Error&) {
    return -1;
  }
}

// The text form of an answer's value, safe to print; the empty text for a false value.
std::string shown(const Value* v) { return v && v->truthy() ? text::terminal_safe(pytext::str(*v)) : std::string(); }

// A uid as an integer value, the way the dynamic-language tools convert one; none when it
// does not convert.
std::optional<Value> integer(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return Value(v.as_bool() ? 1 : 0);
    case Value::Kind::Int: return v;
    case Value::Kind::Float:
      if (!std::isfinite(v.as_float())) return std::nullopt;
      return Value(std::trunc(v.as_float()));
    case Value::Kind::String: return pytext::parse_int(v.as_string());
    default: return std::nullopt;
  }
}

std::string unreadable_owner(int64_t port) {
  return "the MCP server on port " + std::to_string(port) +
         " answered /health with an owner that cannot be read. Stop it by hand, or set VELMOR_MCP_PORT to a free "
         "port.";
}

}  // namespace

int64_t server_port() { return server_config::server_config()->port; }

std::optional<pid_t> is_server_running(const Timings& timings) {
  const int64_t port = server_port();
  std::optional<Answer> health = get(port, "/health", timings);
  const bool up = health && !(health->status == 200 && health->json && !health->json->is_mapping());
  if (!up && !get(port, "/mcp/", timings)) return std::nullopt;
  return listener_pid(port, timings);
}

std::optional<std::string> server_owner_conflict(int64_t port, const Timings& timings) {
  std::optional<Answer> health = get(port, "/health", timings);
  if (!health || health->status != 200) return std::nullopt;
  std::optional<Value> doc = document(*health);
  if (!doc) return std::nullopt;
  const Value* found = doc->find("owner");
  const Value owner = found && found->truthy() ? *found : Value(Mapping{});
  if (!owner.is_mapping()) return unreadable_owner(port);
  const std::string at = "the MCP server on port " + std::to_string(port);

  const std::string their_exe = shown(owner.find("executable"));
  const std::string my_exe = located_server_program().value_or("");
  if (!their_exe.empty() && !my_exe.empty() && resolved_path(pytext::str(owner.get("executable"))) != resolved_path(my_exe)) {
    return at + " was started by a DIFFERENT velmor install (" + their_exe + "), not this one (" + my_exe +
           "). Stop it with that install, or set VELMOR_MCP_PORT to a free port.";
  }

  const std::string user = shown(owner.find("user"));
  const Value& their_uid = owner.get("uid");
  if (!their_uid.is_null()) {
    std::optional<Value> uid = integer(their_uid);
    if (!uid) return unreadable_owner(port);
    const uid_t mine = ::getuid();
    if (*uid == Value(static_cast<int64_t>(mine))) return std::nullopt;
    const std::string uid_text = text::terminal_safe(pytext::str(their_uid));
    return at + " is owned by " + (user.empty() ? "uid " + uid_text : user) + " (uid " + uid_text + "), not you (uid " +
           std::to_string(mine) + "). Stop it as that user, or set VELMOR_MCP_PORT to a free port.";
  }

  const std::string my_home = platform::velmor_home().string();
  const Value& their_home = owner.get("home");
  if (their_home.truthy() && pytext::str(their_home) != my_home) {
    return at + " is owned by " + (user.empty() ? "another account" : user) + " (home " + shown(&their_home) +
           "), not you (home " + my_home + "). Stop it as that user, or set VELMOR_MCP_PORT to a free port.";
  }
  return std::nullopt;
}

std::optional<std::string> stale_server_version(int64_t port, const Timings& timings) {
  std::string installed;
  try {
    installed = platform::installed_version();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<Answer> health = get(port, "/health", timings);
  std::optional<Value> doc = health ? document(*health) : std::nullopt;
  if (!doc) return std::nullopt;
  const Value& running = doc->get("version");
  if (!running.truthy() || running == Value(installed) || running == Value("unknown")) return std::nullopt;
  return pytext::str(running);
}

}  // namespace velmor::server_process
