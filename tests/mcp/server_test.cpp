// The MCP layer on the wire: a server on a thread of its own on 127.0.0.1, and a raw JSON-RPC
// client through cpp-httplib. Every suite here runs a server thread (names carry "Thread").
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include "mcp/gate.hpp"
#include "velmor/mcp/sdk.hpp"
#include "velmor/mcp/server.hpp"
#include "velmor/support/crypto.hpp"
#include "velmor/support/errors.hpp"

namespace velmor::mcp {
namespace {

using namespace std::chrono_literals;

// One HTTP answer; a request that never got a reply leaves status 0 and a null body.
struct Reply {
  int status = 0;
  Value body;  // null when empty
  httplib::Headers headers;
};

// A tools/call for the stateless road: version and client capabilities travel in params._meta with
// no session, and the id is always 1.
std::string stateless_call(const std::string& tool) {
  return R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": ")" + tool +
         R"(", "_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
         "io.modelcontextprotocol/clientCapabilities": {}}}})";
}
// The headers that must mirror the body on the stateless road: method, tool name and version; a
// missing or differing one is refused with -32020.
httplib::Headers stateless_headers(const std::string& tool) {
  return {{"Mcp-Method", "tools/call"}, {"Mcp-Name", tool}, {"MCP-Protocol-Version", "2026-07-28"}};
}

// One server per test with three tools and a /health route registered up front. start runs it on
// its own thread on a port the system picks, and the destructor stops it and joins the thread.
class McpServerThreadTest : public ::testing::Test {
 protected:
  // Tools and routes go in before start, since adding a tool once the server has run throws
  // RuntimeError.
  McpServerThreadTest() : server_("velmor-test", "1.2.3", "Tools for tests.") {
    server_.add_tool("echo", "Gives its arguments back", Mapping{{"type", "object"}},
                     [](const Value& args, const Context&) { return ToolResult{.text = "echoed", .structured_content = args}; });
    // Echoes the request context so tests can see the id, the session (null on the stateless
    // road), the negotiated version and the client info.
    server_.add_tool("whoami", "The request's context", Mapping{{"type", "object"}}, [](const Value&, const Context& c) {
      return ToolResult{.structured_content = Mapping{{"id", c.request_id},
                                                      {"session", c.session_id ? Value(*c.session_id) : Value()},
                                                      {"version", c.protocol_version},
                                                      {"client", *c.client_info}}};
    });
    // A throwing tool, for the isError result the server builds from it.
    server_.add_tool("fail", "Always throws", Mapping{{"type", "object"}},
                     [](const Value&, const Context&) -> ToolResult { throw ValueError("mesh not found"); });
    server_.add_route("GET", "/health", [](const HttpRequest&) { return HttpResponse{.body = R"({"status": "healthy"})"}; });
  }
  ~McpServerThreadTest() override {
    // Stop comes first so that run returns and the join can finish.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void start(const std::optional<TransportSecuritySettings>& security = std::nullopt, ServerLimits limits = {}) {
    // Limits are set before the serving thread starts.
    server_.set_limits(limits);
    // security is captured by value, since the thread outlives this call's reference parameter.
    thread_ = std::thread([this, security] { server_.run("streamable-http", "127.0.0.1", 0, security); });
    // Waits up to 30 seconds for the bind and keeps the port the system picked.
    port_ = server_.wait_until_listening(30s).value();
  }

  Reply send(const std::string& method, const std::string& body, httplib::Headers headers = {},
             const std::string& path = "/mcp") {
    // A new client per call, so no connection state carries between requests.
    httplib::Client client("127.0.0.1", port_);
    httplib::Result r = method == "POST"     ? client.Post(path.c_str(), headers, body, "application/json")
                        : method == "DELETE" ? client.Delete(path.c_str(), headers)
                                             : client.Get(path.c_str(), headers);
    // A transport failure yields the default Reply: status 0, null body.
    if (!r) return {};
    // Only an exact "application/json" content type is parsed. Any other body is kept as a string,
    // and an empty one, as with a 202, becomes null.
    const bool json = r->get_header_value("Content-Type") == "application/json";
    return {r->status, json ? Value::parse_json(r->body) : Value(r->body.empty() ? Value() : Value(r->body)), r->headers};
  }
  Reply post(const Value& message, httplib::Headers headers = {}) {
    return send("POST", message.to_json().dump(), std::move(headers));
  }

  // A session opened with `version`; its id.
  std::string initialize(const std::string& version = "2025-11-25") {
    Reply r = post(request(1, "initialize", Mapping{{"protocolVersion", version}, {"capabilities", Mapping{}},
                                                  {"clientInfo", Mapping{{"name", "tester"}}}}));
    // An empty string when the answer carried no session header, as when initialize is refused.
    return r.headers.find("Mcp-Session-Id") == r.headers.end() ? "" : r.headers.find("Mcp-Session-Id")->second;
  }

  static Value request(Value id, const std::string& method, Value params = Mapping{}) {
    return Mapping{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
  }
  static Value notification(const std::string& method) { return Mapping{{"jsonrpc", "2.0"}, {"method", method}}; }
  // The error code of a single error object; 0 for any other answer.
  static int code(const Reply& r) {
    // A batch reply is a list, so it gives 0 here.
    const Value c = r.body.is_mapping() ? r.body.get("error").get("code") : Value();
    return c.is_int() ? static_cast<int>(c.as_int()) : 0;
  }

  MCPServer server_;
  std::thread thread_;
  int port_ = 0;
};

// Walks a session from initialize to DELETE. A newer requested version is answered with
// 2025-11-25, and each initialize opens a fresh 32-character lower-case hex id. The closing cases
// check errors that stop before a handler or inside one.
TEST_F(McpServerThreadTest, SessionRoadFromInitializeToEnd) {
  start();
  Reply init = post(request(1, "initialize", Mapping{{"protocolVersion", "2026-07-28"}, {"clientInfo", Mapping{{"name", "t"}}}}));
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.body.get("result"),
            (Value(Mapping{{"protocolVersion", "2025-11-25"},
                           {"capabilities", Mapping{{"tools", Mapping{{"listChanged", false}}}}},
                           {"serverInfo", Mapping{{"name", "velmor-test"}, {"version", "1.2.3"}}},
                           {"instructions", "Tools for tests."}})));
  const std::string sid = init.headers.find("Mcp-Session-Id")->second;
  EXPECT_EQ(sid.size(), 32u);
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(initialize(), sid);
  // A second session at the oldest revision, used below without any version header.
  const std::string older = initialize("2025-03-26");

  const httplib::Headers in{{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2025-11-25"}};
  // A notification is accepted with 202 and no body.
  Reply initialized = post(notification("notifications/initialized"), in);
  EXPECT_EQ(initialized.status, 202);
  EXPECT_TRUE(initialized.body.is_null());
  EXPECT_EQ(post(request("p", "ping"), in).body.get("result"), Value(Mapping{}));

  List names;
  const Reply listed = post(request(2, "tools/list"), in);
  for (const Value& tool : listed.body.get("result").get("tools").as_list()) names.push_back(tool.get("name"));
  // Tools are listed in the order they were added.
  EXPECT_EQ(names, (List{"echo", "whoami", "fail"}));

  const Value args = Mapping{{"cd", 0.29}, {"tags", List{"a"}}};
  // The tool's text becomes one text content item, and its structured content is passed back
  // unchanged with isError false.
  EXPECT_EQ(post(request(3, "tools/call", Mapping{{"name", "echo"}, {"arguments", args}}), in).body.get("result"),
            (Value(Mapping{{"content", List{Mapping{{"type", "text"}, {"text", "echoed"}}}},
                           {"structuredContent", args},
                           {"isError", false}})));
  // On the older session no version header is sent and the call still runs. The context reports
  // that session's own version and the clientInfo from its initialize.
  EXPECT_EQ(post(request(4, "tools/call", Mapping{{"name", "whoami"}}), {{"Mcp-Session-Id", older}})
                .body.get("result").get("structuredContent"),
            (Value(Mapping{{"id", 4}, {"session", older}, {"version", "2025-03-26"}, {"client", Mapping{{"name", "tester"}}}})));
  // A throwing tool still gets a successful JSON-RPC answer, with isError true and the exception's
  // message as its text.
  Reply failed = post(request(5, "tools/call", Mapping{{"name", "fail"}}), in);
  EXPECT_EQ(failed.body.get("result").get("isError"), Value(true));
  EXPECT_EQ(failed.body.get("result").get("content"), (Value(List{Mapping{{"type", "text"}, {"text", "mesh not found"}}})));

  struct Case {
    Value message;
    httplib::Headers headers;
    int status, code;
  };
  // Errors inside a valid exchange (unknown tool, non-object arguments, unknown method, a
  // non-string protocolVersion) keep HTTP 200. No session and no stateless headers is 400, an
  // unknown session id is 404 with -32001, and a version header differing from the session's is
  // 400.
  const Case cases[] = {
      {request(6, "tools/call", Mapping{{"name", "nope"}}), in, 200, -32602},
      {request(6, "tools/call", Mapping{{"name", "echo"}, {"arguments", List{1}}}), in, 200, -32602},
      {request(6, "resources/list"), in, 200, -32601},
      {request(6, "initialize", Mapping{{"protocolVersion", 20250618}}), {}, 200, -32602},
      {request(6, "ping"), {}, 400, -32600},
      {request(6, "ping"), {{"Mcp-Session-Id", "0123"}}, 404, -32001},
      {request(6, "ping"), {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2024-11-05"}}, 400, -32600},
  };
  for (const Case& c : cases) {
    Reply r = post(c.message, c.headers);
    EXPECT_EQ(r.status, c.status) << c.message.to_json().dump();
    EXPECT_EQ(code(r), c.code) << c.message.to_json().dump();
  }

  // DELETE ends the session with 204. After that the id is unknown both to requests and to a
  // second DELETE.
  EXPECT_EQ(send("DELETE", "", {{"Mcp-Session-Id", sid}}).status, 204);
  EXPECT_EQ(post(request(7, "ping"), in).status, 404) << "an ended session";
  EXPECT_EQ(send("DELETE", "", {{"Mcp-Session-Id", sid}}).status, 404);
}

// JSON-RPC batches are taken only on sessions negotiated at 2025-03-26; every other road refuses
// the whole batch with one error object.
TEST_F(McpServerThreadTest, BatchesServedOnlyOnSessionsOfTheFirstRevision) {
  std::atomic<int> ticks = 0;
  server_.add_tool("tick", "Counts its calls", Mapping{{"type", "object"}}, [&](const Value&, const Context& c) {
    ++ticks;
    return ToolResult{.structured_content = Mapping{{"version", c.protocol_version}}};
  });
  start();
  const httplib::Headers first{{"Mcp-Session-Id", initialize("2025-03-26")}};
  // Sends raw text, since a batch body here is written by hand rather than built as a Value.
  auto batch = [&](const std::string& body, const httplib::Headers& headers) { return send("POST", body, headers); };

  // Seven elements give five answers in element order. The notification and the response get none.
  // The bare 5 and the object lacking "jsonrpc" each get -32600 with a null id, and resources/list
  // gets -32601.
  const Reply mixed = batch(R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"},
      {"jsonrpc": "2.0", "method": "notifications/initialized"},
      {"jsonrpc": "2.0", "id": "t", "method": "tools/call", "params": {"name": "tick"}},
      {"jsonrpc": "2.0", "id": 9, "result": {}},
      5, {"method": "ping"},
      {"jsonrpc": "2.0", "id": 2, "method": "resources/list"}])", first);
  EXPECT_EQ(mixed.status, 200);
  // A tool that sets no text still yields one text item, with empty text.
  const Value tick_result = Mapping{{"content", List{Mapping{{"type", "text"}, {"text", ""}}}},
                                    {"structuredContent", Mapping{{"version", "2025-03-26"}}},
                                    {"isError", false}};
  const List answers = mixed.body.is_list() ? mixed.body.as_list() : List{};
  ASSERT_EQ(answers.size(), 5u) << mixed.body.to_json().dump();
  EXPECT_EQ(answers[0], (Value(Mapping{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Mapping{}}})));
  EXPECT_EQ(answers[1], (Value(Mapping{{"jsonrpc", "2.0"}, {"id", "t"}, {"result", tick_result}})));
  for (size_t i : {2, 3}) {
    EXPECT_EQ(answers[i].get("id"), Value()) << i;
    EXPECT_EQ(answers[i].get("error").get("code"), Value(-32600)) << i;
  }
  EXPECT_EQ(answers[4].get("id"), Value(2));
  EXPECT_EQ(answers[4].get("error").get("code"), Value(-32601));
  EXPECT_EQ(ticks, 1);

  // A batch holding only a notification and a response has nothing to answer, so it gets 202 and
  // no body.
  const Reply quiet = batch(R"([{"jsonrpc": "2.0", "method": "notifications/initialized"},
                                {"jsonrpc": "2.0", "id": 9, "error": {"code": 1, "message": "no"}}])", first);
  EXPECT_EQ(quiet.status, 202);
  EXPECT_TRUE(quiet.body.is_null());

  const std::string ticking = R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "tick"}})";
  const std::string stateless_tick = R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "tick",
      "_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {}}}})";
  const std::string init = R"({"jsonrpc": "2.0", "id": 4, "method": "initialize", "params": {"protocolVersion": "2025-03-26"}})";
  struct Case {
    const char* what;
    std::string body;
    httplib::Headers headers;
    int status, code;
  };
  // The opening element plus 64 more makes 65, one past the bound.
  std::string too_long = "[" + ticking;
  for (int i = 0; i < 64; ++i) too_long += ", " + ticking;
  // Each of these is refused as a whole before any element runs, as the tick count after the loop
  // confirms.
  const Case refused[] = {
      {"empty", "[]", first, 400, -32600},
      {"65 messages, one past the bound", too_long + "]", first, 400, -32600},
      {"holding initialize", "[" + ticking + ", " + init + "]", first, 400, -32600},
      {"initialize first, no session yet", "[" + init + ", " + ticking + "]", {}, 400, -32600},
      {"no session", "[" + ticking + "]", {}, 400, -32600},
      {"unknown session", "[" + ticking + "]", {{"Mcp-Session-Id", "0123"}}, 404, -32001},
      {"2025-06-18 session", "[" + ticking + "]", {{"Mcp-Session-Id", initialize("2025-06-18")}}, 400, -32600},
      {"2025-11-25 session", "[" + ticking + "]", {{"Mcp-Session-Id", initialize("2025-11-25")}}, 400, -32600},
      {"stateless element", "[" + stateless_tick + "]", first, 400, -32600},
      {"stateless headers", "[" + stateless_tick + "]",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "tick"}}, 400, -32600},
  };
  for (const Case& c : refused) {
    const Reply r = batch(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    ASSERT_TRUE(r.body.is_mapping()) << c.what << ": one error object";
    EXPECT_EQ(code(r), c.code) << c.what;
  }
  EXPECT_EQ(ticks, 1) << "a refused batch runs nothing";
}

// The batch answer is capped in bytes. Once adding an answer would pass the cap, that answer and
// every later call's become -32603 errors that keep their ids, and the later calls are never run.
TEST_F(McpServerThreadTest, BatchAnswerStopsGrowingAtItsBound) {
  std::atomic<int> ticks = 0;
  server_.add_tool("tick", "Counts its calls", Mapping{{"type", "object"}}, [&](const Value&, const Context&) {
    ++ticks;
    // Each answer carries 100 bytes of text; with the 400-byte cap set below, two fit and the
    // third does not.
    return ToolResult{.text = std::string(100, 't')};
  });
  start(std::nullopt, {.max_batch_answer_bytes = 400});
  std::string body = "[";
  for (int id = 1; id <= 5; ++id)
    body += std::string(id > 1 ? ", " : "") + R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) +
            R"(, "method": "tools/call", "params": {"name": "tick"}})";
  // A trailing bare 7 is an invalid element; its -32600 is still answered after the cap is
  // reached.
  const Reply r = send("POST", body + ", 7]", {{"Mcp-Session-Id", initialize("2025-03-26")}});
  EXPECT_EQ(r.status, 200);
  const List answers = r.body.is_list() ? r.body.as_list() : List{};
  ASSERT_EQ(answers.size(), 6u) << r.body.to_json().dump();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(answers[i].get("id"), Value(i + 1));
    EXPECT_EQ(answers[i].get("error").get("code"), i < 2 ? Value() : Value(-32603)) << i;
  }
  EXPECT_EQ(answers[5].get("error").get("code"), Value(-32600)) << "an invalid element keeps its own error";
  EXPECT_EQ(ticks, 3) << "the third ran, its answer did not fit; the rest never ran";
}

// Handlers that throw a non-standard exception, or answer with a 64 KiB header, get a 500 on both
// worker and light routes while /health keeps answering. A tool throwing an int becomes an isError
// result with a fixed message.
TEST_F(McpServerThreadTest, NothingAHandlerThrowsOrAnswersEndsTheServer) {
  const auto throws_int = [](const HttpRequest&) -> HttpResponse { throw 42; };
  const auto huge_header = [](const HttpRequest&) {
    return HttpResponse{.body = "{}", .headers = {{"X-Huge", std::string(64 * 1024, 'h')}}};
  };
  server_.add_route("GET", "/int", throws_int);
  server_.add_route("GET", "/int-light", throws_int, RouteLoad::light);
  server_.add_route("GET", "/huge", huge_header);
  server_.add_route("GET", "/huge-light", huge_header, RouteLoad::light);
  server_.add_tool("throw_int", "Throws an int", Mapping{{"type", "object"}},
                   [](const Value&, const Context&) -> ToolResult { throw 42; });
  start();
  for (const std::string path : {"/int", "/int-light", "/huge", "/huge-light"}) {
    EXPECT_EQ(send("GET", "", {}, path).status, 500) << path;
    EXPECT_EQ(send("GET", "", {}, "/health").status, 200) << "after " << path;
  }
  // Taken on the stateless road, so no session is needed.
  const Reply called = post(Value::parse_json(stateless_call("throw_int")), stateless_headers("throw_int"));
  EXPECT_EQ(called.status, 200);
  EXPECT_EQ(called.body.get("result").get("isError"), Value(true));
  EXPECT_EQ(called.body.get("result").get("content"),
            (Value(List{Mapping{{"type", "text"}, {"text", "the tool failed with no message"}}})));
  EXPECT_EQ(server_.port(), port_) << "still serving";
}

TEST_F(McpServerThreadTest, MalformedMessagesAndHttpLevelRefusals) {
  // Bodies capped at 4096 bytes, two sessions at most, and an idle timeout of zero so any session
  // may be dropped at once.
  start(std::nullopt, {.max_body_bytes = 4096, .max_sessions = 2, .session_idle_timeout = 0ms});
  struct Case {
    std::string body;
    int status, code;
  };
  // Unparsable input is -32700, including 1001 levels of nesting and a number beyond the double
  // range. Parsed input of the wrong shape is -32600: a batch without a session, a scalar, a wrong
  // or missing "jsonrpc", a non-string method, a fractional or object id, or neither method nor
  // result. All of these are HTTP 400.
  const Case cases[] = {
      {"{", 400, -32700},
      {std::string(1001, '[') + std::string(1001, ']'), 400, -32700},
      {R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"x": 1e400}})", 400, -32700},
      {R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}])", 400, -32600},
      {"5", 400, -32600},
      {R"({"jsonrpc": "1.0", "id": 1, "method": "ping"})", 400, -32600},
      {R"({"id": 1, "method": "ping"})", 400, -32600},
      {R"({"jsonrpc": "2.0", "id": 1, "method": 5})", 400, -32600},
      {R"({"jsonrpc": "2.0", "id": 1.5, "method": "ping"})", 400, -32600},
      {R"({"jsonrpc": "2.0", "id": {}, "method": "ping"})", 400, -32600},
      {R"({"jsonrpc": "2.0", "id": 1})", 400, -32600},
  };
  for (const Case& c : cases) {
    Reply r = send("POST", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(code(r), c.code) << c.body.substr(0, 60);
  }
  // A lone response needs no session and gets 202.
  EXPECT_EQ(send("POST", R"({"jsonrpc": "2.0", "id": 1, "result": {}})").status, 202) << "a response";
  // 8192 spaces plus "{}" is 8194 bytes, past the 4096-byte limit, so the body is refused with 413
  // although it would parse.
  EXPECT_EQ(send("POST", std::string(8192, ' ') + "{}").status, 413);
  // GET on the endpoint is not served: 405.
  EXPECT_EQ(send("GET", "").status, 405);

  httplib::Client client("127.0.0.1", port_);
  const std::string init = R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}})";
  // Another media type gets 415. The type is matched without regard to case and may carry
  // parameters, and the trailing slash reaches the same endpoint.
  EXPECT_EQ(client.Post("/mcp/", init, "text/plain")->status, 415);
  EXPECT_EQ(client.Post("/mcp/", init, "Application/JSON; charset=utf-8")->status, 200);

  // Two sessions at most: a third drops the least recently used, idle long enough at once.
  const std::string a = initialize(), b = initialize();
  // Pinging a makes it the more recently used, so the next initialize drops b instead.
  EXPECT_EQ(post(request(1, "ping"), {{"Mcp-Session-Id", a}}).status, 200);
  initialize();
  // b gave up its place to the third session, while a survives.
  EXPECT_EQ(post(request(1, "ping"), {{"Mcp-Session-Id", b}}).status, 404);
  EXPECT_EQ(post(request(1, "ping"), {{"Mcp-Session-Id", a}}).status, 200);
}

// On the stateless road, version and capabilities ride in params._meta and are mirrored in
// headers. No session is opened, and results carry serverInfo in _meta.
TEST_F(McpServerThreadTest, StatelessRoadNeedsNoSessionAndMirrorsTheBodyInHeaders) {
  start();
  const Mapping meta{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                     {"io.modelcontextprotocol/clientCapabilities", Mapping{}},
                     {"io.modelcontextprotocol/clientInfo", Mapping{{"name", "new-client"}}}};
  auto params = [&](Mapping p, Mapping m) {
    p.set("_meta", std::move(m));
    return Value(std::move(p));
  };
  const std::pair<std::string, std::string> version{"MCP-Protocol-Version", "2026-07-28"};
  const httplib::Headers discover_headers{{"Mcp-Method", "server/discover"}, version};
  // server/discover lists only 2026-07-28 as supported and answers with a zero ttlMs and a private
  // cache scope.
  EXPECT_EQ(post(request(1, "server/discover", params({}, meta)), discover_headers).body.get("result"),
            (Value(Mapping{{"supportedVersions", List{"2026-07-28"}},
                           {"capabilities", Mapping{{"tools", Mapping{{"listChanged", false}}}}},
                           {"instructions", "Tools for tests."},
                           {"_meta", Mapping{{"io.modelcontextprotocol/serverInfo", Mapping{{"name", "velmor-test"}, {"version", "1.2.3"}}}}},
                           {"resultType", "complete"},
                           {"ttlMs", 0},
                           {"cacheScope", "private"}})));
  const Value server_info = Mapping{{"io.modelcontextprotocol/serverInfo", Mapping{{"name", "velmor-test"}, {"version", "1.2.3"}}}};
  const Value list =
      post(request(2, "tools/list", params({}, meta)), {{"Mcp-Method", "tools/list"}, version}).body.get("result");
  EXPECT_EQ(list.get("tools").as_list().size(), 3u);
  EXPECT_EQ(list.get("ttlMs"), Value(0));
  EXPECT_EQ(list.get("_meta"), server_info);

  const Value call = request("c", "tools/call", params({{"name", "whoami"}}, meta));
  const std::string encoded = "=?base64?" + crypto::base64_encode("whoami") + "?=";
  // Header names match in any case and values are trimmed. The tool name may also come
  // Base64-encoded between "=?base64?" and "?=".
  for (const std::string& name : {std::string("whoami"), encoded}) {
    Reply r = post(call, {{"mcp-method", " tools/call "}, {"MCP-NAME", name}, {"mcp-protocol-version", "2026-07-28"}});
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.body.get("result").get("resultType"), Value("complete"));
    // Unlike tools/list, a tools/call result carries no ttlMs.
    EXPECT_EQ(r.body.get("result").find("ttlMs"), nullptr);
    EXPECT_EQ(r.body.get("result").get("_meta"), server_info);
    EXPECT_EQ(r.body.get("result").get("structuredContent"),
              (Value(Mapping{{"id", "c"}, {"session", Value()}, {"version", "2026-07-28"}, {"client", Mapping{{"name", "new-client"}}}})));
  }

  // old_meta asks for a version the server does not know; no_caps leaves out the client
  // capabilities.
  Mapping old_meta = meta, no_caps = meta;
  old_meta.set("io.modelcontextprotocol/protocolVersion", "2027-01-01");
  no_caps.erase("io.modelcontextprotocol/clientCapabilities");
  struct Case {
    const char* what;
    Value message;
    httplib::Headers headers;
    int status, code;
  };
  // A missing or mismatched mirror header is -32020, an unknown version -32022 and missing
  // capabilities -32602, all HTTP 400. ping and initialize are unknown on this road (404, -32601),
  // while an unknown tool still gets HTTP 200.
  const Case cases[] = {
      {"no Mcp-Method", call, {{"Mcp-Name", "whoami"}}, 400, -32020},
      {"Mcp-Method differs", call, {{"Mcp-Method", "tools/list"}, {"Mcp-Name", "whoami"}}, 400, -32020},
      {"no Mcp-Name", call, {{"Mcp-Method", "tools/call"}}, 400, -32020},
      {"Mcp-Name differs", call, {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "echo"}}, 400, -32020},
      {"version header differs", call, {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "whoami"}, {"MCP-Protocol-Version", "2025-11-25"}}, 400, -32020},
      {"no version header", call, {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "whoami"}}, 400, -32020},
      {"no version header on a list", request(1, "tools/list", params({}, meta)), {{"Mcp-Method", "tools/list"}}, 400, -32020},
      {"upper-case Base64 markers are part of the name", call,
       {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?BASE64?" + crypto::base64_encode("whoami") + "?="}, version}, 400, -32020},
      {"unknown version", request(1, "tools/list", params({}, old_meta)), {{"Mcp-Method", "tools/list"}, {"MCP-Protocol-Version", "2027-01-01"}}, 400, -32022},
      {"no client capabilities", request(1, "tools/list", params({}, no_caps)), {{"Mcp-Method", "tools/list"}, version}, 400, -32602},
      {"ping was removed", request(1, "ping", params({}, meta)), {{"Mcp-Method", "ping"}, version}, 404, -32601},
      {"initialize was removed", request(1, "initialize", params({}, meta)), {{"Mcp-Method", "initialize"}, version}, 404, -32601},
      {"unknown tool", request(1, "tools/call", params({{"name", "x"}}, meta)), {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "x"}, version}, 200, -32602},
  };
  for (const Case& c : cases) {
    Reply r = post(c.message, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(code(r), c.code) << c.what;
  }
  // The unknown-version error names both the supported versions and the one requested.
  EXPECT_EQ(post(request(1, "tools/list", params({}, old_meta)), {{"Mcp-Method", "tools/list"}, {"MCP-Protocol-Version", "2027-01-01"}})
                .body.get("error").get("data"),
            (Value(Mapping{{"supported", List{"2026-07-28"}}, {"requested", "2027-01-01"}})));
  Value note = notification("notifications/cancelled");
  note.as_mapping().set("params", params({}, meta));
  EXPECT_EQ(post(note, {{"Mcp-Method", "notifications/cancelled"}}).status, 202) << "a notification needs no version header";
  EXPECT_EQ(post(request(1, "tools/list", Mapping{}), {{"Mcp-Method", "tools/list"}, {"MCP-Protocol-Version", "2026-07-28"}}).status,
            400)
      << "the version header alone takes the road; the body must still name it";
}

// An error quotes what the client sent to a short prefix marked as cut; only the id comes back
// whole, as JSON-RPC asks. The texts stay within the header limit, for the cases that mirror them
// in a header.
TEST_F(McpServerThreadTest, ErrorsQuoteOutsideTextToAShortPrefix) {
  start();
  // 8000 bytes of client text must come back cut, keeping the error object under 400 bytes.
  const std::string sent(8000, 'z');
  // The id is just as long, yet must come back whole.
  const Value id(std::string(8000, 'd'));
  const Mapping meta{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                     {"io.modelcontextprotocol/clientCapabilities", Mapping{}}};
  Mapping long_version = meta;
  long_version.set("io.modelcontextprotocol/protocolVersion", sent);
  auto with_meta = [](Mapping p, const Mapping& m) {
    p.set("_meta", m);
    return Value(std::move(p));
  };
  auto text = [](const Value& message) { return message.to_json().dump(); };
  const std::string session = initialize();
  const std::pair<std::string, std::string> version{"MCP-Protocol-Version", "2026-07-28"};
  struct Case {
    const char* what;
    std::string body;
    httplib::Headers headers;
    Value id;
    bool ours;  // the quoted text is the client's as sent, not the JSON parser's account of it
  };
  // For the malformed token the body never parsed, so the id comes back null and only the error's
  // size is checked.
  const Case cases[] = {
      {"an unknown method on a session", text(request(id, sent)), {{"Mcp-Session-Id", session}}, id, true},
      {"an unknown method without a session", text(request(id, sent, with_meta({}, meta))),
       {{"Mcp-Method", sent}, version}, id, true},
      {"an unknown tool", text(request(id, "tools/call", with_meta({{"name", sent}}, meta))),
       {{"Mcp-Method", "tools/call"}, {"Mcp-Name", sent}, version}, id, true},
      {"an unknown version in _meta", text(request(id, "tools/list", with_meta({}, long_version))),
       {{"Mcp-Method", "tools/list"}, {"MCP-Protocol-Version", sent}}, id, true},
      {"an unknown version header", text(request(id, "ping")),
       {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", sent}}, id, true},
      {"a malformed token", R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"x": ")" + sent + "\x01\"}}",
       {}, Value(), false},
  };
  for (const Case& c : cases) {
    const Reply r = send("POST", c.body, c.headers);
    ASSERT_TRUE(r.body.is_mapping()) << c.what;
    EXPECT_EQ(r.body.get("id"), c.id) << c.what;
    const std::string error = r.body.get("error").to_json().dump();
    EXPECT_LT(error.size(), 400u) << c.what << ": " << error.substr(0, 400);
    if (c.ours) {
      // The cut keeps the first bytes, then an ellipsis and the full length of what was sent.
      EXPECT_NE(error.find("zzz... (cut, 8000 bytes)"), std::string::npos) << c.what << ": " << error;
    }
  }
}

// Every check is an initialize whose protocolVersion "x" still gets 200, so each status here comes
// from the Host and Origin checks alone.
TEST(McpServerThread, HostAndOriginChecksOnEachSettingsRoad) {
  struct Road {
    const char* what;
    std::optional<TransportSecuritySettings> settings;
    std::vector<std::pair<httplib::Headers, int>> checks;  // headers -> status of an initialize
  };
  // Without settings on loopback, localhost and [::1] pass on any port and in any case, while
  // foreign hosts get 421 and foreign origins 403. With an allowlist, a request without an
  // explicit Host is refused, "alpha:*" takes any numeric port, "beta:9000" only that port, and a
  // non-numeric port gets 400. An Origin is refused even when its host is listed. With protection
  // off, everything passes.
  const std::vector<Road> roads = {
      {"defaults", std::nullopt,
       {{{}, 200},
        {{{"Host", "localhost:1"}}, 200},
        {{{"Host", "LOCALHOST"}}, 200},
        {{{"Host", "[::1]:8100"}}, 200},
        {{{"Host", "evil.example:80"}}, 421},
        {{{"Origin", "http://localhost:3000"}}, 200},
        {{{"Origin", "http://evil.example"}}, 403}}},
      {"allowlist only", TransportSecuritySettings{.allowed_hosts = {"alpha", "alpha:*", "beta:9000"}},
       {{{}, 421},
        {{{"Host", "Alpha:1234"}}, 200},
        {{{"Host", "beta:9000"}}, 200},
        {{{"Host", "beta:9001"}}, 421},
        {{{"Host", "alpha:12x"}}, 400},
        {{{"Host", "alpha"}, {"Origin", "http://alpha"}}, 403}}},
      {"protection off", TransportSecuritySettings{.enable_dns_rebinding_protection = false},
       {{{{"Host", "evil.example"}, {"Origin", "http://evil.example"}}, 200}}},
  };
  for (const Road& road : roads) {
    // A fresh server per road, so settings never carry over.
    MCPServer server("s");
    std::thread t([&] { server.run("streamable-http", "127.0.0.1", 0, road.settings); });
    const int port = server.wait_until_listening(30s).value();
    httplib::Client client("127.0.0.1", port);
    for (const auto& [headers, status] : road.checks) {
      auto r = client.Post("/mcp", headers, R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "x"}})",
                           "application/json");
      ASSERT_TRUE(r);
      // Names the road and the first header value sent.
      EXPECT_EQ(r->status, status) << road.what << " " << (headers.empty() ? "" : headers.begin()->second);
    }
    server.stop();
    t.join();
  }
}

// With the table full, initialize may drop only a session idle past the timeout, and only one. If
// none is idle, the newcomer gets 503 with -32603 and every existing session stays.
TEST(McpServerThread, AFullSessionTableGivesUpOnlyIdleSessions) {
  struct Case {
    const char* what;
    std::chrono::milliseconds idle_timeout;
    int newcomer;     // the status of initialize once the table is full
    int oldest_ping;  // then the status of a ping on the session used least recently
  };
  const Case cases[] = {
      {"every session used within the grace", 1h, 503, 200},
      {"the oldest idle past the limit", 1ms, 200, 404},
  };
  const std::string init = R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25"}})";
  const std::string ping = R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})";
  for (const Case& c : cases) {
    MCPServer server("sessions");
    server.set_limits({.max_sessions = 2, .session_idle_timeout = c.idle_timeout});
    std::thread serving([&] { server.run("streamable-http", "127.0.0.1", 0); });
    httplib::Client client("127.0.0.1", server.wait_until_listening(30s).value());
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      auto r = client.Post("/mcp", init, "application/json");
      ASSERT_TRUE(r && r->status == 200) << c.what;
      ids.push_back(r->get_header_value("Mcp-Session-Id"));
    }
    std::this_thread::sleep_for(20ms);  // past the short limit
    auto newcomer = client.Post("/mcp", init, "application/json");
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->status, c.newcomer) << c.what;
    // Only the refused newcomer carries a JSON-RPC error to check.
    if (c.newcomer == 503) {
      EXPECT_EQ(Value::parse_json(newcomer->body).get("error").get("code"), Value(-32603)) << c.what;
    }
    auto oldest = client.Post("/mcp", {{"Mcp-Session-Id", ids[0]}}, ping, "application/json");
    auto newer = client.Post("/mcp", {{"Mcp-Session-Id", ids[1]}}, ping, "application/json");
    ASSERT_TRUE(oldest && newer);
    EXPECT_EQ(oldest->status, c.oldest_ping) << c.what;
    EXPECT_EQ(newer->status, 200) << c.what << ": only the one place needed is taken";
    server.stop();
    serving.join();
  }
}

// Two tool calls must be inside their handlers together while /health answers; if calls ran one at
// a time, entered.wait would never return.
TEST(McpServerThread, TwoCallsRunAtOnceWhileHealthAnswers) {
  MCPServer server("parallel");
  // entered opens once both handlers are in; release holds them there until the test lets go.
  std::latch entered(2), release(1);
  server.add_tool("wait", "Waits for the test", Mapping{{"type", "object"}}, [&](const Value& args, const Context&) {
    entered.count_down();
    release.wait();
    return ToolResult{.text = args.get("n").is_int() ? std::to_string(args.get("n").as_int()) : ""};
  });
  server.add_route("GET", "/health", [](const HttpRequest&) { return HttpResponse{.body = "{}"}; });
  std::thread serving([&] { server.run("streamable-http", "127.0.0.1", 0); });
  const int port = server.wait_until_listening(30s).value();

  // Each call goes through the stateless road on its own client; text stays empty on a transport
  // failure.
  auto call = [port](int n, std::string& text) {
    httplib::Client client("127.0.0.1", port);
    const std::string body = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "wait",
      "arguments": {"n": )" + std::to_string(n) + R"(}, "_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
      "io.modelcontextprotocol/clientCapabilities": {}}}})";
    auto r = client.Post("/mcp", {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "wait"}, {"MCP-Protocol-Version", "2026-07-28"}},
                         body, "application/json");
    text = r ? Value::parse_json(r->body).get("result").get("content").as_list().at(0).get("text").as_string() : "";
  };
  std::string first, second;
  std::thread a(call, 1, std::ref(first)), b(call, 2, std::ref(second));
  entered.wait();  // both handlers are inside at once
  httplib::Client probe("127.0.0.1", port);
  auto health = probe.Get("/health");
  EXPECT_TRUE(health && health->status == 200);
  release.count_down();
  a.join();
  b.join();
  // Each caller gets its own argument back, so the two answers did not cross.
  EXPECT_EQ(first, "1");
  EXPECT_EQ(second, "2");
  server.stop();
  serving.join();
}

// A route added light, and /health served through the adapter even though added as a worker route,
// must answer while every worker is held by a slow tool. An unknown path still gets 404 meanwhile.
TEST(McpServerThread, LightRoutesAnswerWhileEveryWorkerIsBusy) {
  // At least 8 held calls, or one per hardware thread when there are more.
  const int workers = static_cast<int>(std::max(8u, std::thread::hardware_concurrency()));
  struct Case {
    const char* what;
    RouteLoad load;
    bool through_adapter;
  };
  const Case cases[] = {
      {"a route added light", RouteLoad::light, false},
      {"/health served through the adapter", RouteLoad::worker, true},
  };
  for (const Case& c : cases) {
    MCPServer server("busy");
    Gate gate;
    server.add_tool("slow", "Waits for the test", Mapping{{"type", "object"}},
                    [&](const Value&, const Context&) { return gate.pass(); });
    server.add_route("GET", "/health", [](const HttpRequest&) { return HttpResponse{.body = "{}"}; }, c.load);
    std::thread serving([&] {
      // serve_http takes the place of run here, and the lambda returns before reaching run.
      if (c.through_adapter) return sdk::serve_http(server, "127.0.0.1", 0);
      server.run("streamable-http", "127.0.0.1", 0);
    });
    const int port = server.wait_until_listening(30s).value();
    std::vector<std::thread> calls;
    for (int i = 0; i < workers; ++i)
      calls.emplace_back([port] {
        httplib::Client client("127.0.0.1", port);
        // A long read timeout keeps each held call waiting until the gate opens.
        client.set_read_timeout(60s);
        client.Post("/mcp", stateless_headers("slow"), stateless_call("slow"), "application/json");
      });
    // Goes on only once every call is inside the tool.
    ASSERT_TRUE(gate.wait_inside(workers)) << c.what;

    httplib::Client probe("127.0.0.1", port);
    probe.set_read_timeout(10s);  // a limit against a hang: every worker stays busy meanwhile
    const auto health = probe.Get("/health");
    EXPECT_TRUE(health && health->status == 200) << c.what;
    const auto missing = probe.Get("/nowhere");
    EXPECT_TRUE(missing && missing->status == 404) << c.what;
    // Releases every held call so the threads can be joined.
    gate.open();
    for (std::thread& t : calls) t.join();
    server.stop();
    serving.join();
  }
}

// stop before run makes run return at once, and a stop racing the bind still ends run. Afterwards
// the port reads 0 and no tool can be added.
TEST(McpServerThread, RunAndStopInEitherOrder) {
  MCPServer early("early");
  early.stop();
  early.run("streamable-http", "127.0.0.1", 0);  // returns at once: stopped before it began

  MCPServer server("s");
  // An unsupported transport name is refused with ValueError.
  EXPECT_THROW(server.run("stdio", "127.0.0.1", 0), ValueError);
  std::thread serving([&] { server.run("streamable-http", "127.0.0.1", 0); });
  std::thread stopper([&] { server.stop(); });  // may come before, during or after the bind
  stopper.join();
  serving.join();
  EXPECT_EQ(server.port(), 0);
  // Adding a tool after the server has run throws RuntimeError.
  EXPECT_THROW(server.add_tool("late", "", Mapping{}, nullptr), RuntimeError);
}

}  // namespace
}  // namespace velmor::mcp
