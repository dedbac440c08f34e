/*
 * Implements the MCP server's registration and run lifecycle. add_tool, add_route, mark_light and
 * set_limits fill a State that run() then uses without change, and each of them throws once the
 * phase has left idle. run() builds an Endpoint for /mcp and /mcp/ and gives the HttpListener two
 * callbacks: one answers a request after the Host and Origin checks, and the other picks the
 * thread that serves it. One mutex and condition variable guard a phase that moves from idle
 * through binding and listening to ended. stop(), port(), wait_until_listening() and
 * peer_bytes_held() read that phase from other threads and reach the listener only through a
 * pointer that is set while run() binds and serves.
 */
#include "velmor/mcp/server.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <variant>

#include "velmor/mcp/endpoint.hpp"
#include "velmor/mcp/http_listener.hpp"
#include "velmor/mcp/transport_security.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"

namespace velmor::mcp {

namespace {

// Only spaces and tabs are trimmed from header values; any other whitespace stays part of the
// value.
constexpr std::string_view kBlanks = " \t";

// One registered plain route. Several routes may share a method and path, and route_for then takes
// the first one added.
struct Route {
  std::string method;
  std::string path;
  RouteHandler handler;
  RouteLoad load;
};

// The route serving `request`, HEAD served as GET; none when no route matches.
const Route* route_for(const std::vector<Route>& routes, const HttpRequest& request) {
  // A HEAD request is matched against GET routes, so a GET /health route also answers HEAD
  // /health.
  const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : request.method;
  for (const Route& route : routes)
    if (route.path == request.path && route.method == method) return &route;
  return nullptr;
}

// Only these two spellings reach the MCP endpoint; any other path, /mcp/x included, goes to the
// plain routes.
bool is_mcp_path(const std::string& path) { return path == "/mcp" || path == "/mcp/"; }

constexpr std::string_view kAlreadyRun = "the server is already running or has run";

}  // namespace

// Names are compared after ASCII lowering on both sides, so "HOST" finds "Host". Only the first
// matching header counts, and a value made only of blanks gives an empty string rather than none.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  const std::string wanted = text::ascii_lower(name);
  for (const auto& [n, value] : headers) {
    if (text::ascii_lower(n) != wanted) continue;
    const size_t first = value.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    return value.substr(first, value.find_last_not_of(kBlanks) - first + 1);
  }
  return std::nullopt;
}

struct MCPServer::State {
  ServerInfo info;
  ServerLimits limits;
  std::vector<Tool> tools;
  std::vector<Route> routes;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // The phase only moves forward and nothing returns it to idle, so a server object runs at most
  // once.
  enum class Phase { idle, binding, listening, ended } phase = Phase::idle;
  // stop() may set this in any phase. run() checks it both before binding and after, so a stop
  // that comes before or during the bind ends run() without serving.
  bool stop_requested = false;
  int port = 0;
  HttpListener* listener = nullptr;  // while run() binds and listens

  // Every setter calls this before making any change, so a call on a running or ended server
  // leaves the state as it was.
  void require_idle(std::string_view why = "tools and routes are fixed once the server runs") const {
    std::lock_guard lock(mutex);
    if (phase != Phase::idle) throw RuntimeError(std::string(why));
  }
};

MCPServer::MCPServer(std::string name, std::string version, std::string instructions)
    : state_(std::make_unique<State>()) {
  state_->info = {std::move(name), std::move(version), std::move(instructions)};
}

MCPServer::~MCPServer() = default;

const std::string& MCPServer::name() const { return state_->info.name; }

void MCPServer::add_tool(std::string name, std::string description, Value input_schema, ToolHandler handler) {
  state_->require_idle();
  if (!input_schema.is_mapping()) throw ValueError("the input schema of tool " + pytext::quote(name) + " must be a mapping");
  // Tool names must be unique; add_route makes no such check for routes.
  if (std::any_of(state_->tools.begin(), state_->tools.end(), [&](const Tool& t) { return t.name == name; }))
    throw ValueError("a tool named " + pytext::quote(name) + " is already registered");
  state_->tools.push_back({std::move(name), std::move(description), std::move(input_schema), std::move(handler)});
}

void MCPServer::add_route(std::string method, std::string path, RouteHandler handler, RouteLoad load) {
  state_->require_idle();
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
    throw ValueError("unsupported HTTP method for a route: " + pytext::quote(method));
  state_->routes.push_back({std::move(method), std::move(path), std::move(handler), load});
}

void MCPServer::mark_light(std::string_view method, std::string_view path) {
  state_->require_idle(kAlreadyRun);  // called by whoever is about to run the server
  // Every route with this method and path changes, since add_route admits duplicates; if none
  // matches, the routes stay as they were.
  for (Route& route : state_->routes)
    if (route.method == method && route.path == path) route.load = RouteLoad::light;
}

void MCPServer::set_limits(ServerLimits limits) {
  state_->require_idle();
  state_->limits = limits;
}

void MCPServer::run(const std::string& transport, const std::string& host, int port,
                    const std::optional<TransportSecuritySettings>& security) {
  // The transport is checked before the phase, so a wrong transport gives ValueError even on a
  // server that has already run.
  if (transport != "streamable-http") throw ValueError("Unknown transport: " + pytext::quote(transport));
  State& s = *state_;
  const TransportSecuritySettings checks = security ? *security : default_transport_security(host);
  Endpoint endpoint(s.info, s.tools, s.limits);
  auto handle = [&](const HttpRequest& request) {
    const bool mcp = is_mcp_path(request.path);
    const Reach reach = mcp ? Reach::mcp_endpoint : Reach::plain_path;
    // The checks come first on every path, so a refused request never reaches the endpoint, a
    // route handler or the 404. The reach tells refuse_request whether the loopback names are
    // admitted beside the allowed hosts.
    if (auto refusal = refuse_request(checks, reach, request.header("host"), request.header("origin"))) return *refusal;
    if (mcp) return endpoint.handle(request);
    if (const Route* route = route_for(s.routes, request)) return route->handler(request);
    return HttpResponse{.status = 404, .body = "Not Found\n", .content_type = "text/plain"};
  };
  auto serving = [&](const HttpRequest& request) {
    if (is_mcp_path(request.path)) return Serving::worker;
    const Route* route = route_for(s.routes, request);
    if (!route) return Serving::from_header;  // its 404 comes from `handle` without reading a body
    // Only a matching route marked light runs on the reading thread; every MCP request and every
    // worker route goes to the pool.
    return route->load == RouteLoad::light ? Serving::light : Serving::worker;
  };
  HttpListener listener(s.limits, handle, serving);
  {
    std::lock_guard lock(s.mutex);
    if (s.phase != State::Phase::idle) throw RuntimeError(std::string(kAlreadyRun));
    // A stop() that came before run() sets the phase to ended at once: no socket is bound and
    // run() returns normally.
    s.phase = s.stop_requested ? State::Phase::ended : State::Phase::binding;
    s.changed.notify_all();
    if (s.stop_requested) return;
    s.listener = &listener;
  }
  // finish clears the listener pointer under the lock before the local listener is destroyed, so
  // stop() never calls into a listener that is gone. The notify wakes wait_until_listening, which
  // then returns none.
  auto finish = [&] {
    std::lock_guard lock(s.mutex);
    s.phase = State::Phase::ended;
    s.listener = nullptr;
    s.changed.notify_all();
  };

  // The result holds either the bound port (a chosen one when port is 0) or the reason the bind
  // failed.
  const std::variant<int, std::string> bound = listener.bind(host, port);
  if (const std::string* why = std::get_if<std::string>(&bound)) {
    finish();
    throw RuntimeError("cannot listen on '" + text::terminal_safe_name(host) + "' port " + std::to_string(port) + ": " +
                       *why);
  }
  {
    std::lock_guard lock(s.mutex);
    // A stop() during the bind found the pointer set and stopped the listener; this check skips
    // serving and never publishes the port.
    if (s.stop_requested) {
      s.phase = State::Phase::ended;
      s.listener = nullptr;
      s.changed.notify_all();
      return;
    }
    // The port is published together with the listening phase, so port() and wait_until_listening
    // never report a port before the socket is bound.
    s.port = std::get<int>(bound);
    s.phase = State::Phase::listening;
    s.changed.notify_all();
  }
  try {
    listener.serve();
  } catch (...) {  // the listener is going: no port, and stop() must not reach it
    finish();
    throw;
  }
  finish();
}

void MCPServer::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stop_requested = true;
  // The call is made under the mutex, so finish cannot clear the listener, and run() cannot
  // destroy it, between the check and the call.
  if (state_->listener) state_->listener->stop();
}

int MCPServer::port() const {
  std::lock_guard lock(state_->mutex);
  return state_->phase == State::Phase::listening ? state_->port : 0;
}

std::optional<int> MCPServer::wait_until_listening(std::chrono::milliseconds limit) const {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  // The wait also ends on ended, so a failed bind or a stop does not make the caller wait out the
  // whole limit. A timeout while idle or binding gives none.
  s.changed.wait_for(lock, limit, [&] { return s.phase == State::Phase::listening || s.phase == State::Phase::ended; });
  if (s.phase != State::Phase::listening) return std::nullopt;
  return s.port;
}

std::size_t MCPServer::peer_bytes_held() const {
  std::lock_guard lock(state_->mutex);
  // Gives 0 whenever no listener is set, that is before binding and after run() ends.
  return state_->listener ? state_->listener->peer_bytes_held() : 0;
}

}  // namespace velmor::mcp
