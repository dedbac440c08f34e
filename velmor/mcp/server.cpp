#include "velmor/mcp/server.hpp"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "velmor/mcp/endpoint.hpp"
#include "velmor/mcp/transport_security.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"

namespace velmor::mcp {

namespace {

constexpr std::string_view kBlanks = " \t";

struct Route {
  std::string method;
  std::string path;
  RouteHandler handler;
};

// A path as a pattern of cpp-httplib's router that matches exactly that path.
std::string literal_pattern(const std::string& path) {
  std::string pattern;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

HttpRequest from_httplib(const httplib::Request& req) {
  HttpRequest request{req.method, req.path, {}, req.body};
  for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
  return request;
}

void to_httplib(const HttpResponse& response, httplib::Response& res) {
  res.status = response.status;
  for (const auto& [name, value] : response.headers) res.set_header(name, value);
  if (!response.content_type.empty()) res.set_content(response.body, response.content_type.c_str());
}

}  // namespace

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
  enum class Phase { idle, binding, listening, ended } phase = Phase::idle;
  bool stop_requested = false;
  int port = 0;
  httplib::Server* server = nullptr;  // while run() binds and listens

  void require_idle() const {
    std::lock_guard lock(mutex);
    if (phase != Phase::idle) throw RuntimeError("tools and routes are fixed once the server runs");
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
  if (std::any_of(state_->tools.begin(), state_->tools.end(), [&](const Tool& t) { return t.name == name; }))
    throw ValueError("a tool named " + pytext::quote(name) + " is already registered");
  state_->tools.push_back({std::move(name), std::move(description), std::move(input_schema), std::move(handler)});
}

void MCPServer::add_route(std::string method, std::string path, RouteHandler handler) {
  state_->require_idle();
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
    throw ValueError("unsupported HTTP method for a route: " + pytext::quote(method));
  state_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void MCPServer::set_limits(ServerLimits limits) {
  state_->require_idle();
  state_->limits = limits;
}

void MCPServer::run(const std::string& transport, const std::string& host, int port,
                    const std::optional<TransportSecuritySettings>& security) {
  if (transport != "streamable-http") throw ValueError("Unknown transport: " + pytext::quote(transport));
  State& s = *state_;
  httplib::Server server;
  {
    std::lock_guard lock(s.mutex);
    if (s.phase != State::Phase::idle) throw RuntimeError("the server is already running or has run");
    if (s.stop_requested) {
      s.phase = State::Phase::ended;
      s.changed.notify_all();
      return;
    }
    s.phase = State::Phase::binding;
    s.server = &server;
  }
  auto finish = [&] {
    std::lock_guard lock(s.mutex);
    s.phase = State::Phase::ended;
    s.server = nullptr;
    s.changed.notify_all();
  };

  Endpoint endpoint(s.info, s.tools, security ? *security : default_transport_security(host), s.limits.max_sessions);
  auto serve_mcp = [&endpoint](const httplib::Request& req, httplib::Response& res) {
    to_httplib(endpoint.handle(from_httplib(req)), res);
  };
  for (const char* path : {"/mcp", "/mcp/"}) {
    server.Get(path, serve_mcp);
    server.Post(path, serve_mcp);
    server.Put(path, serve_mcp);
    server.Patch(path, serve_mcp);
    server.Delete(path, serve_mcp);
    server.Options(path, serve_mcp);
  }
  for (const Route& route : s.routes) {
    auto serve = [&route](const httplib::Request& req, httplib::Response& res) {
      to_httplib(route.handler(from_httplib(req)), res);
    };
    const std::string pattern = literal_pattern(route.path);
    if (route.method == "GET") server.Get(pattern, serve);
    if (route.method == "POST") server.Post(pattern, serve);
    if (route.method == "PUT") server.Put(pattern, serve);
    if (route.method == "PATCH") server.Patch(pattern, serve);
    if (route.method == "DELETE") server.Delete(pattern, serve);
    if (route.method == "OPTIONS") server.Options(pattern, serve);
  }
  server.set_payload_max_length(s.limits.max_body_bytes);

  const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    finish();
    throw RuntimeError("cannot listen on " + host + ":" + std::to_string(port));
  }
  {
    std::lock_guard lock(s.mutex);
    if (s.stop_requested) {
      s.phase = State::Phase::ended;
      s.server = nullptr;
      s.changed.notify_all();
      return;
    }
    s.port = bound;
    s.phase = State::Phase::listening;
    s.changed.notify_all();
  }
  server.listen_after_bind();
  finish();
}

void MCPServer::stop() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.stop_requested = true;
  // cpp-httplib's stop() does nothing until its loop runs, which starts right after run()
  // leaves the lock: wait out that moment.
  while (s.phase == State::Phase::listening && !s.server->is_running())
    s.changed.wait_for(lock, std::chrono::milliseconds(1));
  if (s.phase == State::Phase::listening) s.server->stop();
}

int MCPServer::port() const {
  std::lock_guard lock(state_->mutex);
  return state_->phase == State::Phase::listening ? state_->port : 0;
}

std::optional<int> MCPServer::wait_until_listening(std::chrono::milliseconds limit) const {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait_for(lock, limit, [&] { return s.phase == State::Phase::listening || s.phase == State::Phase::ended; });
  if (s.phase != State::Phase::listening) return std::nullopt;
  return s.port;
}

}  // namespace velmor::mcp
