#pragma once
// The MCP endpoint on requests already read off the wire and past the transport-security
// checks (internal to velmor/mcp): the HTTP method and media type, one JSON-RPC message or a batch
// (served on sessions at 2025-03-26 only), its road (session or stateless) and its answer.
// No HTTP library here, so every rule is tested on plain values; server.cpp feeds it from the
// connection layer.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmor/mcp/jsonrpc.hpp"
#include "velmor/mcp/server.hpp"
#include "velmor/mcp/sessions.hpp"

namespace velmor::mcp {

inline constexpr std::array<std::string_view, 3> kSessionVersions = {"2025-03-26", "2025-06-18", "2025-11-25"};
inline constexpr std::string_view kLatestSessionVersion = "2025-11-25";
inline constexpr std::string_view kStatelessVersion = "2026-07-28";
// The one session revision that takes JSON-RPC batches: the later ones removed them.
inline constexpr std::string_view kBatchVersion = "2025-03-26";

struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;  // left out of answers when empty
};

struct Tool {
  std::string name;
  std::string description;
  Value input_schema;
  ToolHandler handler;
};

class Endpoint {
 public:
  // Of `limits`: the sessions and batch bounds.
  Endpoint(ServerInfo info, std::vector<Tool> tools, const ServerLimits& limits);

  // Any thread, concurrently.
  HttpResponse handle(const HttpRequest& request);

 private:
  // A method's result, or the error to answer.
  using Answer = std::variant<Value, jsonrpc::Error>;

  HttpResponse post(const HttpRequest& request);
  HttpResponse end_session(const HttpRequest& request);
  // The live session the request names, held in use while the request is served, or the
  // refusal (its error carries `reply_id`).
  std::variant<SessionTable::Lease, HttpResponse> named_session(const HttpRequest& request, const Value& reply_id);
  HttpResponse session_road(const HttpRequest& request, const jsonrpc::Message& m);
  HttpResponse serve_batch(const HttpRequest& request, const jsonrpc::Batch& batch);
  Answer session_answer(const jsonrpc::Message& m, const std::shared_ptr<const Session>& session) const;
  HttpResponse initialize(const HttpRequest& request, const jsonrpc::Message& m);
  HttpResponse stateless_road(const HttpRequest& request, const jsonrpc::Message& m);
  Value tools_list() const;
  Answer call_tool(const jsonrpc::Message& m, const Context& context) const;
  Value discover() const;

  const ServerInfo info_;
  const std::vector<Tool> tools_;
  const std::size_t max_batch_items_;
  const std::size_t max_batch_answer_bytes_;
  SessionTable sessions_;
};

}  // namespace velmor::mcp
