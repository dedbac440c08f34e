#include "velmor/core/server_process/probes.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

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

// An IP address in a form that compares: "127.0.0.1" and "::1" as written, no brackets.
struct Address {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> bytes{};
  bool operator==(const Address&) const = default;
  bool unspecified() const { return bytes == std::array<unsigned char, 16>{}; }
};

std::optional<Address> address_of(const std::string& literal) {
  Address a;
  for (const int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, literal.c_str(), a.bytes.data()) == 1) {
      a.family = family;
      return a;
    }
  }
  return std::nullopt;
}

// Where a server of the port may be reached, in the order asked: the IPv4 loopback first, then
// the IPv6 one (a server bound to "::1", or to a name that resolved there first), then the bind
// address itself when it is an address neither reaches (a LAN address, 127.0.0.2).
std::vector<Address> probe_addresses() {
  std::vector<Address> out{*address_of("127.0.0.1"), *address_of("::1")};
  std::string bind = server_config::server_config()->host;
  if (bind.size() > 2 && bind.front() == '[' && bind.back() == ']') bind = bind.substr(1, bind.size() - 2);
  const std::optional<Address> own = address_of(bind);
  if (own && !own->unspecified() && std::find(out.begin(), out.end(), *own) == out.end()) out.push_back(*own);
  return out;
}

// Built by appending: GCC 12 at -O3 takes a literal + a temporary string for overlapping
// copies (-Wrestrict), which they are not.
std::string url(const Address& at, int64_t port, const std::string& path) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(at.family, at.bytes.data(), text, sizeof text);
  const bool v6 = at.family == AF_INET6;
  std::string out = "http://";
  out.append(v6 ? "[" : "").append(text).append(v6 ? "]:" : ":").append(std::to_string(port)).append(path);
  return out;
}

std::optional<Answer> get(const Address& at, int64_t port, const std::string& path, const Timings& t) {
  http::Result r =
      http::get(url(at, port, path), {.timeout = t.http, .connect_timeout = t.http, .max_body_bytes = kMaxBody});
  if (r.outcome == http::Outcome::body_too_large) return Answer{r.status, std::nullopt};
  if (!r.answered()) return std::nullopt;
  try {
    return Answer{r.status, Value::parse_json(r.body)};
  } catch (const ValueError&) {
    return Answer{r.status, std::nullopt};
  }
}

// The answer of the first probe address that answers at all.
std::optional<Answer> first_answer(int64_t port, const std::string& path, const Timings& t) {
  for (const Address& at : probe_addresses())
    if (std::optional<Answer> a = get(at, port, path, t)) return a;
  return std::nullopt;
}

// The answer's top-level object: a false-valued document counts as an empty one; a document
// that has no fields (a non-empty list, a text, a number) gives none.
std::optional<Value> document(const Answer& a) {
  if (!a.json) return std::nullopt;
  if (!a.json->truthy()) return Value(Mapping{});
  if (!a.json->is_mapping()) return std::nullopt;
  return a.json;
}

// How directly a listening socket takes a connection to `target`, lower first: bound to it, to
// every address of its family, or (an IPv4 target) to every IPv6 address, which takes IPv4 as
// well unless it is v6-only. None when it does not take it. `name` is lsof's "ADDRESS:PORT", the
// address "*" for every one, an IPv6 one in brackets.
std::optional<int> reach(const Address& target, int family, std::string_view name) {
  const size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = name.substr(0, colon);
  if (host == "*") {
    if (family == target.family) return 1;
    if (family == AF_INET6) return 2;
    return std::nullopt;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::optional<Address> bound = address_of(std::string(host));
  return bound && *bound == target ? std::optional(0) : std::nullopt;
}

// The PID whose listening socket takes the connection to `target`, from lsof's fields ("p" the
// process, "t" the family, "n" the address of each socket); -1 when none does.
pid_t listener_pid(const Address& target, int64_t port, const Timings& t) {
  try {
    process::Result r = process::run(
        {"lsof", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fptn"}, {.timeout = t.lsof});
    if (r.outcome != process::Outcome::completed || r.returncode != 0) return -1;
    const std::string out = text::decode_utf8(r.out);
    pid_t pid = -1, best = -1;
    int family = AF_UNSPEC, best_rank = std::numeric_limits<int>::max();
    for (size_t start = 0; start < out.size();) {
      const size_t end = std::min(out.find('\n', start), out.size());
      const std::string_view line = std::string_view(out).substr(start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      const std::string_view value = line.substr(1);
      if (line[0] == 'p') {
        const bool number = !value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == value.npos;
        const long n = number ? std::stol(std::string(value)) : 0;
        pid = n > 0 ? static_cast<pid_t>(n) : -1;
        family = AF_UNSPEC;
      } else if (line[0] == 't') {
        family = value == "IPv4" ? AF_INET : value == "IPv6" ? AF_INET6 : AF_UNSPEC;
      } else if (line[0] == 'n' && pid > 0) {
        const std::optional<int> rank = reach(target, family, value);
        if (rank && *rank < best_rank) {
          best_rank = *rank;
          best = pid;
        }
      }
    }
    return best;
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
  for (const Address& at : probe_addresses()) {
    std::optional<Answer> health = get(at, port, "/health", timings);
    const bool up = health && !(health->status == 200 && health->json && !health->json->is_mapping());
    if (up || get(at, port, "/mcp/", timings)) return listener_pid(at, port, timings);
  }
  return std::nullopt;
}

std::optional<std::string> server_owner_conflict(int64_t port, const Timings& timings) {
  std::optional<Answer> health = first_answer(port, "/health", timings);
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
  std::optional<Answer> health = first_answer(port, "/health", timings);
  std::optional<Value> doc = health ? document(*health) : std::nullopt;
  if (!doc) return std::nullopt;
  const Value& running = doc->get("version");
  if (!running.truthy() || running == Value(installed) || running == Value("unknown")) return std::nullopt;
  return pytext::str(running);
}

}  // namespace velmor::server_process
