#include "velmor/core/server_process/probes.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

// An IP address in a form that compares, however it was written.
struct Address {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> bytes{};
  bool operator==(const Address&) const = default;
  bool unspecified() const { return bytes == std::array<unsigned char, 16>{}; }
};

std::optional<Address> literal(const std::string& text) {
  Address a;
  for (const int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, text.c_str(), a.bytes.data()) == 1) {
      a.family = family;
      return a;
    }
  }
  return std::nullopt;
}

Address loopback4() { return *literal("127.0.0.1"); }

// The address a server given `host` binds: the first the resolver gives, asked as the server
// asks (passive, stream; the empty text for every address). Only a literal and "localhost" are
// resolved; another name could wait on the network, with no bound of ours.
std::optional<Address> bound_address(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  if (text::ascii_lower(host) != "localhost") hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), "0", &hints, &found) != 0) return std::nullopt;
  std::optional<Address> out;
  if (found->ai_family == AF_INET) {
    out = Address{AF_INET};
    std::memcpy(out->bytes.data(), &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, 4);
  } else if (found->ai_family == AF_INET6) {
    out = Address{AF_INET6};
    std::memcpy(out->bytes.data(), &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr, 16);
  }
  ::freeaddrinfo(found);
  return out;
}

// The configured bind address when a connection to 127.0.0.1 may not reach a socket bound there:
// none for 127.0.0.1 and 0.0.0.0 (and a name that resolves to them first).
std::optional<Address> unreached_bind_address() {
  const std::optional<Address> bound = bound_address(server_config::server_config()->host);
  if (!bound || *bound == loopback4() || (bound->family == AF_INET && bound->unspecified())) return std::nullopt;
  return bound;
}

// Where a server bound to `bound` is asked: there, or at ::1 for every IPv6 address.
Address dialled(const Address& bound) { return bound.unspecified() ? *literal("::1") : bound; }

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

// The /health answer of 127.0.0.1, else, when nothing answers there, of the configured address
// that 127.0.0.1 does not reach.
std::optional<Answer> health_answer(int64_t port, const Timings& t) {
  if (std::optional<Answer> a = get(loopback4(), port, "/health", t)) return a;
  const std::optional<Address> own = unreached_bind_address();
  return own ? get(dialled(*own), port, "/health", t) : std::nullopt;
}

// Whether something answers at the address: /health with any status (a 200 whose JSON is not an
// object aside), else /mcp/.
bool answers(const Address& at, int64_t port, const Timings& t) {
  const std::optional<Answer> h = get(at, port, "/health", t);
  if (h && !(h->status == 200 && h->json && !h->json->is_mapping())) return true;
  return get(at, port, "/mcp/", t).has_value();
}

// A PID as lsof prints it: a positive decimal integer; -1 for anything else.
pid_t pid_of(std::string_view field) {
  if (field.empty() || field.size() > 9 || field.find_first_not_of("0123456789") != field.npos) return -1;
  const long pid = std::stol(std::string(field));
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

std::optional<std::string> lsof(const std::vector<std::string>& args, const Timings& t) {
  std::vector<std::string> argv{"lsof"};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    process::Result r = process::run(argv, {.timeout = t.lsof});
    if (r.outcome != process::Outcome::completed || r.returncode != 0) return std::nullopt;
    return text::decode_utf8(r.out);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The first PID that `lsof -tiTCP:<port> -sTCP:LISTEN` lists; -1 when it lists none.
pid_t first_listed_pid(int64_t port, const Timings& t) {
  const std::optional<std::string> out = lsof({"-tiTCP:" + std::to_string(port), "-sTCP:LISTEN"}, t);
  if (!out) return -1;
  const size_t begin = out->find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return -1;
  return pid_of(std::string_view(*out).substr(begin, out->find_first_of(" \t\r\n\f\v", begin) - begin));
}

// The PID whose listening socket is bound to `bound` at the port, from lsof's fields ("p" the
// process, "t" the family, "n" each socket's "ADDRESS:PORT", "*" for every address of the
// family, an IPv6 one in brackets); -1 when none is.
pid_t pid_bound_at(const Address& bound, int64_t port, const Timings& t) {
  const std::optional<std::string> out =
      lsof({"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fptn"}, t);
  if (!out) return -1;
  pid_t pid = -1;
  int family = AF_UNSPEC;
  for (size_t start = 0; start < out->size();) {
    const size_t end = std::min(out->find('\n', start), out->size());
    const std::string_view line = std::string_view(*out).substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const std::string_view value = line.substr(1);
    if (line[0] == 'p') {
      pid = pid_of(value);
    } else if (line[0] == 't') {
      family = value == "IPv4" ? AF_INET : value == "IPv6" ? AF_INET6 : AF_UNSPEC;
    } else if (line[0] == 'n' && pid > 0) {
      std::string_view host = value.substr(0, std::min(value.rfind(':'), value.size()));
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      const std::optional<Address> at = host == "*" ? std::optional(Address{family}) : literal(std::string(host));
      if (at == bound) return pid;
    }
  }
  return -1;
}

// The answer's top-level object: a false-valued document counts as an empty one; a document
// that has no fields (a non-empty list, a text, a number) gives none.
std::optional<Value> document(const Answer& a) {
  if (!a.json) return std::nullopt;
  if (!a.json->truthy()) return Value(Mapping{});
  if (!a.json->is_mapping()) return std::nullopt;
  return a.json;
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
  if (answers(loopback4(), port, timings)) return first_listed_pid(port, timings);
  const std::optional<Address> own = unreached_bind_address();
  if (own && answers(dialled(*own), port, timings)) return pid_bound_at(*own, port, timings);
  return std::nullopt;
}

std::optional<std::string> server_owner_conflict(int64_t port, const Timings& timings) {
  std::optional<Answer> health = health_answer(port, timings);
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
  std::optional<Answer> health = health_answer(port, timings);
  std::optional<Value> doc = health ? document(*health) : std::nullopt;
  if (!doc) return std::nullopt;
  const Value& running = doc->get("version");
  if (!running.truthy() || running == Value(installed) || running == Value("unknown")) return std::nullopt;
  return pytext::str(running);
}

}  // namespace velmor::server_process
