/*
 * Turns each HTTP request into its MCP answer. DELETE ends a session. A POST with a JSON body is
 * parsed within the peer's memory allowance. A single message then takes either the stateless
 * road, where version and headers are checked per message and no session exists, or the session
 * road, where initialize opens a session in sessions_ and later messages must name it. Batches run
 * only on a session at kBatchVersion. Both roads share tools_list and call_tool, and sessions_ is
 * the only state that changes after construction.
 */
#include "velmor/mcp/endpoint.hpp"

#include <algorithm>

#include "velmor/support/crypto.hpp"
#include "velmor/support/text.hpp"

namespace velmor::mcp {

namespace {

using jsonrpc::Error;
using jsonrpc::Message;

// Keys inside params._meta. The stateless road reads the first three from the client and writes
// the server-info key into its result's _meta.
constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

HttpResponse reply(int status, std::string body, Headers headers = {}) {
  return {.status = status, .body = std::move(body), .headers = std::move(headers)};
}
// The body is the error's JSON-RPC text. Protocol-level errors pass 200 here, while transport
// refusals pass 400, 404 or 503.
HttpResponse failure(int status, Error error) { return reply(status, jsonrpc::error_text(error)); }
HttpResponse plain(int status, std::string body, Headers headers = {}) {
  return {.status = status, .body = std::move(body), .content_type = "text/plain", .headers = std::move(headers)};
}
// Used for notifications and client responses: 202 with no body and no content type.
HttpResponse accepted() { return {.status = 202, .content_type = ""}; }

bool is_session_version(std::string_view v) {
  return std::find(kSessionVersions.begin(), kSessionVersions.end(), v) != kSessionVersions.end();
}

// Takes the media type before any ';', lower-cases it and trims spaces and tabs, so
// "Application/JSON; charset=utf-8" passes. A missing header or an all-blank media type fails.
bool is_json(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  const std::string media = text::ascii_lower(content_type->substr(0, content_type->find(';')));
  const size_t first = media.find_first_not_of(" \t"), last = media.find_last_not_of(" \t");
  return first != std::string::npos && media.substr(first, last - first + 1) == "application/json";
}

// A header value written "=?base64?...?=" decoded; any other value, markers in other case
// included, as it is. None when the Base64 inside is malformed.
std::optional<std::string> decoded_header(const std::string& value) {
  // The size check keeps the two markers from overlapping: "=?base64?=" starts with the opening
  // marker and ends with the closing one, but at 10 bytes it is under 11, so it is returned
  // unchanged.
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  if (value.size() < kOpen.size() + kClose.size() || !value.starts_with(kOpen) || !value.ends_with(kClose))
    return value;
  return crypto::base64_decode(std::string_view(value).substr(kOpen.size(), value.size() - kOpen.size() - kClose.size()));
}

// Only tools, with listChanged false; initialize and discover answer the same object.
Value capabilities() { return Mapping{{"tools", Mapping{{"listChanged", false}}}}; }

// An absent, null or non-object value becomes {}, so stored client info and a tool's Context
// always hold a mapping.
Value mapping_or_empty(const Value& v) { return v.is_mapping() ? v : Value(Mapping{}); }

// A message takes the stateless road by the version in its _meta, or, sent without a session,
// by the version header.
bool takes_stateless_road(const HttpRequest& request, const Message& m) {
  // A version key in _meta routes stateless even when a session header is sent. Without it, the
  // road is stateless only when there is no session header and the version header equals
  // kStatelessVersion.
  const Value& meta = m.params.get("_meta");
  return (meta.is_mapping() && meta.find(kMetaVersion)) ||
         (!request.header("mcp-session-id") && request.header("mcp-protocol-version") == kStatelessVersion);
}

// A method's result, or the error to answer, as the response object.
Value response_object(const Value& id, const std::variant<Value, Error>& answer) {
  // An Error carries its own id, so `id` is used only for results.
  const Error* e = std::get_if<Error>(&answer);
  return e ? jsonrpc::error_object(*e) : jsonrpc::result_object(id, std::get<Value>(answer));
}

// Items that failed to parse are not Messages and never count.
bool is_request(const jsonrpc::Read& item, std::string_view method) {
  const Message* m = std::get_if<Message>(&item);
  return m && m->kind == Message::Kind::request && m->method == method;
}

// The body's JSON-RPC, read within the room the peer budget gives its parsed form; or the
// refusal when it has none, as the connection layer refuses a raw body that passes it.
std::variant<jsonrpc::Body, HttpResponse> read_within_budget(const HttpRequest& request, std::size_t max_batch_items) {
  // Keeps the ledger's last answer, so the catch can tell a busy ledger (503, retry later) from a
  // body that can never fit (413).
  Room answer = Room::granted;
  JsonAllowance allowance;
  // Only when the connection layer supplies take_room is each allocation of the parsed form
  // charged to the body's hold.
  if (request.take_room)
    allowance = [&](std::size_t bytes) { return (answer = request.take_room(bytes)) == Room::granted; };
  try {
    return jsonrpc::read(request.body, allowance, max_batch_items);
  } catch (const JsonBoundError&) {
    if (answer == Room::busy) return plain(503, "Service Unavailable: too many request bodies at once\n");
    return plain(413, "Payload Too Large: the parsed body would pass the server's memory budget\n");
  }
}

}  // namespace

// Of limits, only the batch bounds and the session table's size and idle timeout are kept.
Endpoint::Endpoint(ServerInfo info, std::vector<Tool> tools, const ServerLimits& limits)
    : info_(std::move(info)),
      tools_(std::move(tools)),
      max_batch_items_(limits.max_batch_items),
      max_batch_answer_bytes_(limits.max_batch_answer_bytes),
      sessions_(limits.max_sessions, limits.session_idle_timeout) {}

// DELETE is handled before the method check and needs no content type; only POST is held to
// application/json.
HttpResponse Endpoint::handle(const HttpRequest& request) {
  if (request.method == "DELETE") return end_session(request);
  if (request.method != "POST")
    return plain(405, "Method Not Allowed: this server sends no stream\n", {{"Allow", "POST, DELETE"}});
  if (!is_json(request.header("content-type")))
    return plain(415, "Unsupported Media Type: Content-Type must be application/json\n");
  // An exception escaping post is answered as a JSON-RPC internal error with a null id at HTTP
  // 200, its message cut by excerpt.
  try {
    return post(request);
  } catch (const std::exception& e) {
    return failure(200, {Value(), jsonrpc::kInternalError, "Internal error: " + jsonrpc::excerpt(e.what())});
  } catch (...) {
    return failure(200, {Value(), jsonrpc::kInternalError, "Internal error"});
  }
}

HttpResponse Endpoint::end_session(const HttpRequest& request) {
  const std::optional<std::string> id = request.header("mcp-session-id");
  // An empty header counts as missing.
  if (!id || id->empty()) return failure(400, {Value(), jsonrpc::kInvalidRequest, "Bad Request: Mcp-Session-Id header is required"});
  if (!sessions_.end(*id)) return failure(404, {Value(), jsonrpc::kSessionNotFound, "Session not found"});
  return {.status = 204, .content_type = ""};
}

HttpResponse Endpoint::post(const HttpRequest& request) {
  auto read = read_within_budget(request, max_batch_items_);
  if (HttpResponse* refusal = std::get_if<HttpResponse>(&read)) return std::move(*refusal);
  jsonrpc::Body& body = std::get<jsonrpc::Body>(read);
  // A body that is not valid JSON-RPC is answered 400 with the parser's own error.
  if (const Error* bad = std::get_if<Error>(&body)) return failure(400, *bad);
  if (const jsonrpc::Batch* batch = std::get_if<jsonrpc::Batch>(&body)) return serve_batch(request, *batch);
  const Message& m = std::get<Message>(body);
  if (m.kind == Message::Kind::response) return accepted();  // this server asks nothing of clients
  return takes_stateless_road(request, m) ? stateless_road(request, m) : session_road(request, m);
}

std::variant<SessionTable::Lease, HttpResponse> Endpoint::named_session(const HttpRequest& request,
                                                                        const Value& reply_id) {
  const std::optional<std::string> id = request.header("mcp-session-id");
  // Checks run in this order: a non-empty id, a live session, and then a version header if one is
  // sent.
  if (!id || id->empty()) return failure(400, {reply_id, jsonrpc::kInvalidRequest, "Bad Request: Mcp-Session-Id header is required"});
  std::optional<SessionTable::Lease> lease = sessions_.find(*id);
  if (!lease) return failure(404, {reply_id, jsonrpc::kSessionNotFound, "Session not found"});
  // Any listed session version passes, not only the one the session was opened at; an absent
  // header passes too.
  if (auto version = request.header("mcp-protocol-version"); version && !is_session_version(*version))
    return failure(400, {reply_id, jsonrpc::kInvalidRequest, "Bad Request: Unsupported protocol version: " + jsonrpc::excerpt(*version)});
  return std::move(*lease);
}

HttpResponse Endpoint::session_road(const HttpRequest& request, const Message& m) {
  // initialize is served before any session lookup, since its request carries no session id yet.
  if (m.kind == Message::Kind::request && m.method == "initialize") return initialize(request, m);
  auto found = named_session(request, m.id);
  if (HttpResponse* refusal = std::get_if<HttpResponse>(&found)) return std::move(*refusal);
  // A notification is accepted only after its session checks out.
  if (m.kind != Message::Kind::request) return accepted();
  return reply(200, jsonrpc::to_json_text(response_object(m.id, session_answer(m, std::get<SessionTable::Lease>(found).session()))));
}

HttpResponse Endpoint::serve_batch(const HttpRequest& request, const jsonrpc::Batch& batch) {
  auto refuse = [](const std::string& why) {
    return failure(400, {Value(), jsonrpc::kInvalidRequest, "Invalid Request: " + why});
  };
  const auto& items = batch.items;
  // Checked first, so an oversized batch is refused before any per-item work.
  if (batch.length > max_batch_items_)
    return refuse("a batch holds at most " + std::to_string(max_batch_items_) + " messages");
  // Refused whole before anything runs: a session must never open halfway through a batch.
  if (std::any_of(items.begin(), items.end(), [](const jsonrpc::Read& item) { return is_request(item, "initialize"); }))
    return refuse("initialize must not be part of a batch");
  // One stateless-marked message refuses the whole batch, even if every other item is plain.
  if (std::any_of(items.begin(), items.end(), [&](const jsonrpc::Read& item) {
        const Message* m = std::get_if<Message>(&item);
        return m && takes_stateless_road(request, *m);
      }))
    return refuse("batches are not supported at revision " + std::string(kStatelessVersion));
  // Refusals carry a null id, since no single message owns them.
  auto found = named_session(request, Value());
  if (HttpResponse* refusal = std::get_if<HttpResponse>(&found)) return std::move(*refusal);
  const std::shared_ptr<const Session>& session = std::get<SessionTable::Lease>(found).session();
  if (session->protocol_version != kBatchVersion)
    return refuse("batches are not supported at revision " + session->protocol_version);

  // The array is written as the answers come, so that its bound is kept while it grows.
  std::string answer;
  // Once one answer would pass the bound, every later request gets the too-large error and is not
  // run.
  bool full = false;
  for (const jsonrpc::Read& item : items) {
    const Message* m = std::get_if<Message>(&item);
    // Responses and notifications add nothing to the array; items that failed to parse add their
    // error.
    if (m && m->kind != Message::Kind::request) continue;
    const Error too_large{m ? m->id : Value(), jsonrpc::kInternalError,
                          "Internal error: the batch's answer would pass " + std::to_string(max_batch_answer_bytes_) +
                              " bytes"};
    std::string text = !m     ? jsonrpc::error_text(std::get<Error>(item))
                       : full ? jsonrpc::error_text(too_large)
                              : jsonrpc::to_json_text(response_object(m->id, session_answer(*m, session)));
    // The 2 counts the opening '[' or separating ',' and the closing ']'. With a bound of 100, 90
    // bytes written and a 9-byte answer, 90+9+2=101, so the error replaces it. That request has
    // already run; only its answer is replaced.
    if (m && !full && answer.size() + text.size() + 2 > max_batch_answer_bytes_) {
      full = true;
      text = jsonrpc::error_text(too_large);
    }
    answer += (answer.empty() ? "[" : ",") + text;
  }
  // Nothing to answer, as with a batch of only notifications: 202.
  if (answer.empty()) return accepted();
  return reply(200, answer + "]");
}

Endpoint::Answer Endpoint::session_answer(const Message& m, const std::shared_ptr<const Session>& session) const {
  // ping answers an empty object.
  if (m.method == "ping") return Value(Mapping{});
  if (m.method == "tools/list") return tools_list();
  if (m.method == "tools/call")
    return call_tool(m, {m.id, session->id, session->protocol_version,
                         std::shared_ptr<const Value>(session, &session->client_info)});
  // On this road an unknown method is a JSON-RPC error at HTTP 200, unlike the stateless road's
  // 404.
  return Error{m.id, jsonrpc::kMethodNotFound, "Method not found: " + jsonrpc::excerpt(m.method)};
}

HttpResponse Endpoint::initialize(const HttpRequest& request, const Message& m) {
  const Value& requested = m.params.get("protocolVersion");
  // A non-string version is refused. Any string not in kSessionVersions is answered with
  // kLatestSessionVersion instead.
  if (!requested.is_string())
    return failure(200, {m.id, jsonrpc::kInvalidParams, "Invalid params: protocolVersion must be a string"});
  const std::string version =
      is_session_version(requested.as_string()) ? requested.as_string() : std::string(kLatestSessionVersion);
  const Value& client_info = m.params.get("clientInfo");
  if (!client_info_fits(client_info))
    return failure(200, {m.id, jsonrpc::kInvalidParams,
                         "Invalid params: clientInfo is too large: a session keeps at most " +
                             std::to_string(kMaxClientInfoBytes) + " bytes of it"});
  // Opened under the peer's address. nullopt means the table is full or that address already holds
  // its share.
  const std::optional<std::string> id = sessions_.open(peer_of(request.remote_address), version, mapping_or_empty(client_info));
  if (!id)
    return failure(503, {m.id, jsonrpc::kInternalError,
                         "Service Unavailable: every session is in use, or this address holds its share of them; try again later"});
  Mapping result{{"protocolVersion", version},
                 {"capabilities", capabilities()},
                 {"serverInfo", Mapping{{"name", info_.name}, {"version", info_.version}}}};
  if (!info_.instructions.empty()) result.set("instructions", info_.instructions);
  // The new session's id goes back in the Mcp-Session-Id header, which every later session-road
  // request must echo.
  return reply(200, jsonrpc::result_text(m.id, result), {{"Mcp-Session-Id", *id}});
}

HttpResponse Endpoint::stateless_road(const HttpRequest& request, const Message& m) {
  auto mismatch = [&](const std::string& why) {
    return failure(400, {m.id, jsonrpc::kHeaderMismatch, "Header mismatch: " + why});
  };
  // The header must equal the body's method exactly; a missing header compares unequal.
  if (request.header("mcp-method") != m.method) return mismatch("Mcp-Method must equal the method");
  if (m.method == "tools/call") {
    const std::optional<std::string> name = request.header("mcp-name");
    const std::optional<std::string> decoded = name ? decoded_header(*name) : std::nullopt;
    // Mcp-Name may be Base64-wrapped. A missing header or a malformed Base64 payload is a
    // mismatch, as is any difference from params.name.
    if (!decoded || m.params.get("name") != Value(*decoded)) return mismatch("Mcp-Name must equal params.name");
  }
  const Value& meta = m.params.get("_meta");
  const Value& version = meta.get(kMetaVersion);
  // Required on requests; a notification's headers are left open, so one that is missing passes.
  const std::optional<std::string> header = request.header("mcp-protocol-version");
  // With the header sent, it must equal the _meta version. Without it, only a request is refused,
  // so a notification may leave it out.
  if (header ? version != Value(*header) : m.kind == Message::Kind::request)
    return mismatch("MCP-Protocol-Version must be sent and equal the version in _meta");
  // The error data lists the one supported version and an excerpt of the requested one.
  if (version != Value(kStatelessVersion))
    return failure(400, {m.id, jsonrpc::kUnsupportedVersion, "Unsupported protocol version",
                         Value(Mapping{{"supported", List{kStatelessVersion}}, {"requested", jsonrpc::excerpt_value(version)}})});
  if (!meta.get(kMetaCapabilities).is_mapping())
    return failure(400, {m.id, jsonrpc::kInvalidParams, "Invalid params: _meta must hold " +
                                                            std::string(kMetaCapabilities) + " as an object"});
  // A notification runs no handler; it is accepted once every check above passes.
  if (m.kind == Message::Kind::notification) return accepted();

  // No session id on this road; client info comes from _meta on every request.
  const Context context{m.id, std::nullopt, version.as_string(),
                        std::make_shared<const Value>(mapping_or_empty(meta.get(kMetaClientInfo)))};
  // Every result except tools/call is marked as not to be cached beyond this client.
  const Value cache_hints = Mapping{{"ttlMs", 0}, {"cacheScope", "private"}};
  Answer answer;
  if (m.method == "server/discover")
    answer = discover();
  else if (m.method == "tools/list")
    answer = tools_list();
  else if (m.method == "tools/call")
    answer = call_tool(m, context);
  else
    return failure(404, {m.id, jsonrpc::kMethodNotFound, "Method not found: " + jsonrpc::excerpt(m.method)});
  // Errors from call_tool, such as bad params or an unknown tool, go back at HTTP 200.
  if (const Error* e = std::get_if<Error>(&answer)) return failure(200, *e);
  // discover, tools_list and call_tool all return mappings, so as_mapping holds.
  Mapping& result = std::get<Value>(answer).as_mapping();
  result.set("_meta", Mapping{{kMetaServerInfo, Mapping{{"name", info_.name}, {"version", info_.version}}}});
  result.set("resultType", "complete");
  if (m.method != "tools/call")
    for (const auto& [key, value] : cache_hints.as_mapping()) result.set(key, value);
  return reply(200, jsonrpc::result_text(m.id, result));
}

Value Endpoint::tools_list() const {
  List tools;
  // Tools are listed in the order they were given to the constructor.
  for (const Tool& tool : tools_)
    tools.push_back(Mapping{{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.input_schema}});
  return Mapping{{"tools", std::move(tools)}};
}

Endpoint::Answer Endpoint::call_tool(const Message& m, const Context& context) const {
  const Value& name = m.params.get("name");
  if (!m.params.is_mapping() || !name.is_string())
    return Error{m.id, jsonrpc::kInvalidParams, "Invalid params: name must be a string"};
  auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name.as_string(); });
  if (tool == tools_.end()) return Error{m.id, jsonrpc::kInvalidParams, "Unknown tool: " + jsonrpc::excerpt(name.as_string())};
  const Value* given = m.params.find("arguments");
  // A missing or null arguments becomes {}; any other non-object is refused.
  if (given && !given->is_null() && !given->is_mapping())
    return Error{m.id, jsonrpc::kInvalidParams, "Invalid params: arguments must be an object"};
  const Value arguments = given && given->is_mapping() ? *given : Value(Mapping{});

  ToolResult outcome;
  try {
    outcome = tool->handler(arguments, context);
  } catch (const std::exception& e) {
    outcome = {.text = e.what(), .is_error = true};
  } catch (...) {
    outcome = {.text = "the tool failed with no message", .is_error = true};
  }
  // The tool's text is always the one content entry; structuredContent is added only when the
  // handler gave one.
  Mapping result{{"content", List{Mapping{{"type", "text"}, {"text", outcome.text}}}}};
  if (outcome.structured_content) result.set("structuredContent", *outcome.structured_content);
  result.set("isError", outcome.is_error);
  return Value(std::move(result));
}

Value Endpoint::discover() const {
  Mapping result{{"supportedVersions", List{kStatelessVersion}}, {"capabilities", capabilities()}};
  if (!info_.instructions.empty()) result.set("instructions", info_.instructions);
  return result;
}

}  // namespace velmor::mcp
