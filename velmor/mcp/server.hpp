#pragma once
// A small MCP server over HTTP: tools a client lists and calls through JSON-RPC 2.0 on one
// endpoint, plus plain routes such as GET /health. The adapter (velmor/mcp/sdk.hpp) fronts it.
//
//   mcp::MCPServer server("velmor", "1.4.0", "Runs solvers against product twins.");
//   server.add_tool("host_snapshot", "The host's hardware", Mapping{{"type", "object"}},
//                   [](const Value& arguments, const mcp::Context& ctx) {
//                     return mcp::ToolResult{.text = "...", .structured_content = snapshot()};
//                   });
//   server.add_route("GET", "/health", [](const mcp::HttpRequest&) {
//     return mcp::HttpResponse{.body = R"({"status": "healthy"})"};
//   });
//   std::thread t([&] { server.run("streamable-http", "127.0.0.1", 0); });   // blocks
//   int port = server.wait_until_listening(5s).value();                     // 0 picked one
//   ...
//   server.stop();   // from any thread (a signal-waiting thread, a test); run() returns
//   t.join();
//
// endpoint          the MCP endpoint on given requests: both roads, errors, statuses
// jsonrpc           JSON-RPC 2.0 messages: reading, checking, answering
// sessions          the bounded table of sessions
// transport_security  the Host and Origin checks of every request
// http_listener     the connections: reading requests, deadlines, refusals, workers
// admission         the listening socket and the connection limit
// http_body         request bodies: the cap, their count in the ledger
// peer_ledger       what peers make the server hold, counted in one ledger, and its bounds
//
// The wire: streamable HTTP at "/mcp" and "/mcp/". POST carries one JSON-RPC message
// (application/json): a request is answered 200 with one JSON response, a notification or a
// response 202 with no body. A session at 2025-03-26 may also POST a batch (below). GET is 405
// (this server never pushes), DELETE ends a session (204).
// Two roads share the endpoint:
// - Sessions (revisions 2025-03-26, 2025-06-18, 2025-11-25): `initialize` opens a session whose
//   id (128 random bits, hex) comes back in Mcp-Session-Id and must come with every later
//   message; `ping`, `tools/list`, `tools/call`.
// - Stateless (revision 2026-07-28): a message whose params._meta names
//   "io.modelcontextprotocol/protocolVersion", or one without a session that sends
//   MCP-Protocol-Version 2026-07-28. No initialize, no session: every request carries its
//   version and client facts in _meta and mirrors version, method and tool name in
//   MCP-Protocol-Version, Mcp-Method and Mcp-Name (a missing one is a mismatch, 400 -32020);
//   `server/discover`, `tools/list`, `tools/call`, each result naming the server in _meta.
//
// Choices made here:
// - Batches (a JSON array) are served on sessions negotiated at 2025-03-26 only, the revision
//   that requires them; the later ones removed them, so elsewhere they stay refused (400,
//   -32600), as every batch once was. A batch holding a request gets 200 and the array of its
//   responses, in the batch's order (an element that is no valid message gets its -32600
//   there); one of notifications and responses only gets 202; an empty one, one holding
//   `initialize` or one of more than `max_batch_items` messages is refused whole (400, one
//   -32600 object) before anything in it runs. The answer is bounded too: once the next
//   response would take the array past `max_batch_answer_bytes`, that response and those of
//   every later request are -32603 errors carrying their ids, and the later requests never run
//   (the one whose response did not fit has run). The array then stays within the bound plus a
//   short error per request left.
// - A missing or empty session id is 400 (-32600), an unknown or ended one 404 (-32001
//   "Session not found"), so a client knows to initialize again. Unknown methods, bad params
//   and internal errors are HTTP 200 with -32601, -32602, -32603. An error quotes what the
//   client sent (a method or tool name, a version, the JSON parser's account of a bad token) as
//   jsonrpc::excerpt cuts it; only the id is echoed whole. A tool that throws gives a result
//   with `isError` true and the exception's message ("the tool failed with no message" for a
//   throw of anything but a std::exception). A route that throws, whatever it throws, answers
//   500, and so does an answer HTTP cannot carry (a header field of 64 KiB or more).
// - JSON deeper than the JSON reader's limit is a parse error (-32700).
// - Sessions are bounded in what each keeps, in number and per address: sessions.hpp states
//   the rules and the figures (its grace is `session_idle_timeout`). An initialize whose
//   clientInfo passes the bound is refused (-32602), one that finds no place gets 503 (-32603);
//   a session given up is unknown from then on (404 above).
// - Routes, tools and limits are fixed once run() starts (add_*, set_limits and mark_light then
//   raise RuntimeError). Plain routes match their path exactly.
// - The transport-security checks hold on every path, plain routes and unknown paths included:
//   a route such as /health may name the account it runs as, which a rebinding page must not
//   read. Beside the allowed hosts, the loopback names reach every path but the MCP endpoint,
//   so that a host on this machine always reaches /health (transport_security.hpp: which names,
//   and why no rebinding page can send them). A request whose Host is no host at all, or that
//   repeats Host or Origin, is refused before these checks, whatever the settings
//   (http_listener.hpp).
// - The peer budget (`peer_bytes_budget`) bounds the bytes peers make the server hold at once:
//   request bodies as their bytes arrive, an estimate on the high side of their parsed JSON
//   (HttpRequest::take_room), and answers not yet written. So bodies of any shape arriving at
//   once, and answers their peers do not read, hold about the budget, and a hostile shape is
//   refused, not built. What is counted, from when and until when, and what else bounds what a
//   peer holds: peer_ledger.hpp; the answer to a body the budget has no room for (Room below):
//   http_listener.hpp.
// - Request bodies are taken as sent, with no content coding: a coded one is refused from its
//   header with 415 (http_body.hpp says why, and how the field is read).
//
// Connections and threads: a thread run() starts waits on every socket and reads the requests, so
// an idle, kept-alive or slow peer holds no worker; ServerLimits bounds what a peer may take, and
// what passes a bound is answered at once and the peer let go (http_listener.hpp lists each
// answer, and how a request is framed). Complete requests are served concurrently by a pool of
// worker threads: tool and route handlers run there and must be safe to call at once. A request
// whose peer leaves while it waits may never run: http_listener.hpp says when a peer counts as
// gone. Light routes run on the thread that reads the requests instead, one at a time, and so
// is the 404 of a path no route serves, given from its header alone (http_listener.hpp: what
// becomes of its body and connection). stop() may come from any thread, also before run() has
// bound its socket; from then on no waiting request runs its handler, and run() returns once
// every connection is closed and the handlers already running have returned. A step of the
// reading thread that throws is logged (velmor.mcp_server) and serving goes on. Should run() end
// by an exception, the server is left as ended: port() is 0, stop() is safe.
//
// What run() changes in the process, which is the host's too, as serving starts:
// - The soft limit on open files (RLIMIT_NOFILE) is raised to the hard limit: every connection
//   is a descriptor (a host that still uses select() may then be handed ones past its 1024).
// The allocator's settings stay the host's: the server gives its free memory back to the system
// (the whole process's, the host's too) after a request whose body was large and as many
// connections close, on a worker thread; support/memory_policy.hpp says when, how often and at
// what cost. Its walk of a heap holds every thread that allocates there meanwhile: a host that
// built a heap of many free blocks on a thread that ended before run() hands that heap to the
// reading thread, which then holds every connection for each walk (memory_policy.hpp: whose
// arena it holds).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/support/value.hpp"

namespace velmor::mcp {

// What a tool handler learns about the request it serves.
struct Context {
  Value request_id;                       // the JSON-RPC id: text or integer
  std::optional<std::string> session_id;  // none on the stateless road
  std::string protocol_version;           // the session's, or the request's own when stateless
  // As the client sent it (an empty mapping when absent); never null. On a session, the
  // session's own record: reading it copies nothing, and a handler may keep the pointer.
  std::shared_ptr<const Value> client_info;
};

struct ToolResult {
  std::string text{};                       // one text content item
  std::optional<Value> structured_content{};  // sent as `structuredContent` when given
  bool is_error = false;
};

using ToolHandler = std::function<ToolResult(const Value& arguments, const Context& context)>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The answer to a request's ask for more of the budget that bounds request bodies.
enum class Room {
  granted,
  busy,   // other requests hold the budget now: 503, and a later try may pass
  never,  // this request alone would pass the whole budget: 413
};

struct HttpRequest {
  std::string method;
  std::string path;
  Headers headers;  // as received
  std::string body;
  // More of the peer budget for what the handler builds from the body (the MCP endpoint: its
  // parsed JSON), held with the body until the answer is made. Set by the server for a request
  // with a body while its handler runs; unset, nothing is bounded.
  std::function<Room(std::size_t bytes)> take_room{};
  // The peer's IP address as text ("127.0.0.1", "::1", an IPv4 peer of an IPv6 socket as
  // "::ffff:192.0.2.7"), set by the server; empty for a request that came from no socket.
  std::string remote_address{};

  // The first value of the header `name` (without regard to case), trimmed of blanks.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  Headers headers{};
};

using RouteHandler = std::function<HttpResponse(const HttpRequest&)>;

// Where a route's handler runs. `worker`: on the pool of worker threads, as tool calls do.
// `light`: a route that does no work worth a thread (a fixed or precomputed answer, no I/O, no
// lock held long) is answered at once on the thread that reads the requests, so a pool busy
// with long tool calls never holds it back; its handler must return quickly.
enum class RouteLoad { worker, light };

// DNS-rebinding protection of every path the server answers. With protection on, a Host that
// matches no allowed entry is refused (421), but for the loopback names on paths other than the
// MCP endpoint (transport_security.hpp), and so is an Origin that is present and matches none
// (403). An entry matches itself; "name:*" matches the name with any port. Host names compare
// without regard to case.
struct TransportSecuritySettings {
  bool enable_dns_rebinding_protection = true;
  std::vector<std::string> allowed_hosts{};
  std::vector<std::string> allowed_origins{};
};

struct ServerLimits {
  std::size_t max_body_bytes = std::size_t{4} << 20;      // larger bodies: 413
  std::size_t max_sessions = 10'000;  // beyond: initialize takes an idle session's place, or gets 503
  // A session whose last request ended this long ago may give its place to a new one, once the
  // table is full or its address holds its share (sessions.hpp); never sooner.
  std::chrono::milliseconds session_idle_timeout{60'000};
  // Open connections; beyond: 503. 0: derived from the open-file limit (admission.hpp).
  std::size_t max_connections = 0;
  // Bodies, their parsed forms and unwritten answers, all peers together; beyond: 503, or 413
  // for a body that alone would pass it (Room).
  std::size_t peer_bytes_budget = std::size_t{64} << 20;
  std::size_t max_batch_items = 64;                       // a batch of more is refused whole
  std::size_t max_batch_answer_bytes = std::size_t{4} << 20;  // a batch's answer (Batches above)
  // First byte to the end of the headers; also a new connection's wait for its first byte.
  std::chrono::milliseconds header_timeout{30'000};
  std::chrono::milliseconds body_timeout{60'000};         // end of headers to end of body; an answer's write
  // Between requests on a kept-alive connection. Long: a client keeps one connection for its
  // session and posts again after however long it thought; closing under it races that post.
  std::chrono::milliseconds idle_timeout{300'000};
};

class MCPServer {
 public:
  explicit MCPServer(std::string name, std::string version = "", std::string instructions = "");
  ~MCPServer();
  MCPServer(const MCPServer&) = delete;
  MCPServer& operator=(const MCPServer&) = delete;

  const std::string& name() const;

  // ValueError for a name already taken or an input schema that is not a mapping.
  void add_tool(std::string name, std::string description, Value input_schema, ToolHandler handler);
  // `method` is GET, POST, PUT, PATCH, DELETE or OPTIONS (else ValueError).
  void add_route(std::string method, std::string path, RouteHandler handler, RouteLoad load = RouteLoad::worker);
  // Makes the routes already added for `method` and `path` light (none: nothing changes), for a
  // caller that serves routes another added.
  void mark_light(std::string_view method, std::string_view path);
  void set_limits(ServerLimits limits);

  // Serves until stop(). `transport` must be "streamable-http" (else ValueError). Port 0 picks a
  // free one. No settings: protection on, with the loopback names and the bind address allowed
  // on any port (and their http origins). RuntimeError when the address cannot be bound.
  void run(const std::string& transport, const std::string& host, int port,
           const std::optional<TransportSecuritySettings>& security = std::nullopt);
  void stop();

  // The bound port once run() listens, else 0.
  int port() const;
  // Waits until run() listens (the bound port) or ends, or the limit passes (std::nullopt).
  std::optional<int> wait_until_listening(std::chrono::milliseconds limit) const;
  // The bytes of the peer budget held now across connections: request bodies raw and parsed,
  // and answers not yet written (0 when not running).
  std::size_t peer_bytes_held() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmor::mcp
