#pragma once
// The HTTP/1.1 connection layer of the MCP server (internal to velmor/mcp), on Boost.Beast and
// Boost.Asio: one thread (started by serve(), whose caller waits for it: memory_policy.hpp says
// why) waits on every socket at once and reads each request off the wire; only a complete
// request goes to a pool of worker threads, which runs its handler, and the answer goes back to
// the waiting thread to be written. A connection that is idle, kept alive between requests or
// trickling its bytes costs a socket and a little memory, never a worker, so one slow or idle
// peer never holds back another's request.
//
// New peers are accepted, and refused past the connection limit, as admission.hpp says; a peer
// refused there gets 503 with "Connection: close", its connection closing as below.
//
// What a peer may not do, each answered at once:
// - Miss a deadline: `header_timeout`, `body_timeout` or `idle_timeout` (ServerLimits says what
//   each bounds). Each is absolute, however the bytes trickle in; the peer is dropped.
// - Send a body over `max_body_bytes` however it comes (a Content-Length, chunked): 413 as soon
//   as the cap is passed, the rest never read into memory. A header past its bounds: 431. A body
//   whose bytes would pass the limit of the ledger of what peers hold (peer_ledger.hpp,
//   `peer_bytes_budget`): 503, or 413 when it alone would pass the whole limit; a
//   Content-Length refuses it so before any of it is read, and takes nothing. A body in any
//   content coding: 415, from the header (http_body.hpp), as a path no route serves is answered
//   (below). Any Transfer-Encoding but a lone "chunked" (a list, or a coding on a line of its
//   own, included): 501, but "chunked" named twice (in one field or two) is a framing no sender
//   may write: 400. So is a missing, empty or malformed Host (transport_security.hpp), more
//   than one Host or Origin field, or other malformed HTTP.
// - Frame a chunked body with more than a header may hold: a chunk line (its size and
//   extensions, with the CRLF that ends the chunk before it), or the last chunk's line with the
//   trailer fields after it, past 16 KiB, the bound a header line has (the whole header's: no
//   line has one of its own): 400, whether the line has ended or not. So the bytes waiting for
//   their line's end are never more than a header's. The parser takes up its search for a
//   line's end where it left off, so it goes over each byte a bounded number of times, but for
//   the last chunk's line: until the trailer section after it ends, each read that brings more
//   of that section has the line (its size and extensions) parsed again. The waiting thread's
//   work on a chunked body is so linear in its bytes plus, for each read of its trailer
//   section, at most the 16 KiB that line and section may take together.
// What each connection, body and answer holds is counted as peer_ledger.hpp says.
//
// A header is bounded twice, 16 KiB and 100 fields, each checked as it is parsed, so one past
// either is refused with no more of it held. A field costs about 64 B held beyond its bytes, so
// bytes alone would let a header of empty fields ("a:", 4 bytes sent) hold 16 times its size;
// 100 fields (a common server's default, several times what a client or proxy sends) keep what
// a header holds within twice the 16 KiB bound, beside the read buffer (the connection's,
// peer_ledger.hpp). It is held once, as the request's fields (the parser's copy goes as soon as
// they are taken), from its end until its request is answered or refused: to the body deadline
// for a body that never comes. 1,000 peers each holding 98 fields in 15 KB so raise the server's
// resident memory by 41 MiB, buffers and sockets included (bench/mcp_hostile.cpp,
// fields_at_the_bound). A chunked body's trailer fields are dropped as they are parsed, bounded
// by the 16 KiB alone.
//
// A step of the event loop that throws is logged (velmor.mcp_server) and serving goes on, with
// accepting taken up again if the throw stopped it.
//
// A refused request ends its connection, and so does the answer to a request served from its
// header (Serving::from_header): the answer is written, the writing side shut down and a bounded
// amount of what the peer still sends is read and dropped before the close, since closing with
// unread bytes resets the connection and the peer would lose the answer.
//
// A request with neither Content-Length nor Transfer-Encoding has no body (HTTP/1.1's rule for
// requests); bytes that follow it are read as the next request. "Expect: 100-continue" is
// answered before the body is read, on HTTP/1.1 only. Fields after a chunked body (trailers)
// are read and dropped: the request's headers are those before its body. A trailer may not
// frame the message, though: one named Content-Length or Transfer-Encoding makes the request
// malformed (400), as a sender may never put them there.
//
// A request that waits for a worker, or runs on one, has its peer watched. A peer whose
// connection resets or fails is gone, whatever it sent before (bytes of a next request, the end
// of its stream): a request no worker has taken yet leaves the workers' queue and never runs,
// and its body's bytes and its connection are freed at once (the connection's slot with it); a
// worker that takes a request checks its socket once more first (connection.hpp says how). A
// peer that shuts its sending side after a whole request (or closes, which looks the same from
// here) is not gone: it may still read, as `nc -N`, simple scripts and some proxies do. Its
// request is served and answered, and the end of its stream then closes the connection as on a
// kept-alive connection. After stop() no worker runs a request it takes; serve() returns once
// those already running end.
//
// Each peer's connection, its states and the rules of its life: connection.hpp. Here: the
// accept loop (admission.hpp) and the workers' queue.
//
// HEAD is answered as the handler answers GET, without body; so is every answer to a HEAD
// request, a refusal included once its request line was read, its Content-Length the GET's.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "velmor/mcp/server.hpp"
#include "velmor/support/memory_policy.hpp"

namespace velmor::mcp {

// Runs on a worker thread, several at once, or on the waiting thread for a request that is
// light or that nothing serves; anything it throws becomes a 500 answer, which quotes the
// exception's message cut as errors cut outside text (jsonrpc::excerpt).
using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;
// Where a request is served, told by its header alone (the request has no body yet).
enum class Serving {
  worker,       // on the pool of worker threads
  light,        // at once on the waiting thread, never queued behind the workers
  from_header,  // at once on the waiting thread, from its header alone (a path no route
                // serves): a body it announced is never read, and the connection closes after
};
// Runs on the waiting thread.
using ServingTest = std::function<Serving(const HttpRequest&)>;
// Gives the process's free memory back (memory::give_back; a test's stand-in counts the calls);
// whether it ran (the process's gate: memory_policy.hpp). Called on a worker, never on the
// waiting thread: after a request whose body received memory::kLargeRequest or more, before its
// answer goes back to be written, and handed to a worker when the open connections fall to half
// a high peak (memory::ConnectionFall), unless the server is stopping. One that did not run is
// called again once memory::kGiveBackInterval has passed with no other asked (while large
// requests keep coming, their own calls run as the gate lets them), and so on until one runs.
// It may take a second, a worker then serving no request, and what the waiting thread may wait
// for meanwhile is the walk of its own arena: the server's free blocks, or a host's heap that
// glibc handed it (memory_policy.hpp says when, and what each costs).
using GiveBack = std::function<bool()>;

class HttpListener {
 public:
  HttpListener(ServerLimits limits, RequestHandler handler, ServingTest serving,
               GiveBack give_back = [] { return memory::give_back(); });
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The bound port, or why the address could not be bound. `host` is a name or an address.
  std::variant<int, std::string> bind(const std::string& host, int port);
  // After bind(): serves until stop(); returns once every connection is closed and every handler
  // has returned, with no thread of its own left running. Waits on the sockets from a thread of
  // its own, or, when no thread can be started, from the caller's.
  void serve();
  // Any thread, also before serve() has started (it then returns at once).
  void stop();

  // The bytes peers hold now in the ledger: request bodies, their parsed forms and unwritten
  // answers. Any thread.
  std::size_t peer_bytes_held() const;
  // The connections made and not yet freed, open or closed: their slots in the ledger. Any
  // thread.
  std::size_t connections() const;

  struct Impl;  // the waiting thread's state: the connections' host (connection.hpp)

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::mcp
