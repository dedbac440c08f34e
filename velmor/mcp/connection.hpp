#pragma once
// One peer's connection to the MCP server's HTTP/1.1 layer (internal to velmor/mcp): it reads
// each request off the wire, answers a light one or hands it to the listener's workers, and writes
// the answer back, under the deadlines, caps and refusals http_listener.hpp states. Everything here
// runs on the listener's waiting thread but Connection::serve(), which runs on a worker.
//
// The rules of its life:
// - It is in one state at a time (State): awaiting a request, reading one, with the workers,
//   writing an answer, draining before the close, or closed. A worker's answer that comes back to
//   a closed connection is dropped, with its bytes; a watch of the peer acts only while the
//   connection is with the workers.
// - Every arm of its deadline is followed, in the same step, by the one operation the deadline
//   bounds (a wait for bytes, a read, a write, the drain), whose handler holds the connection;
//   the deadline itself holds it weakly and ends that operation by closing the socket. So a
//   deadline never keeps a connection alive, and a connection whose step threw is freed with
//   that step. While with the workers no deadline runs: the workers' time is not the peer's.
// - The last reference drops on the waiting thread: pending operations' handlers run there, a
//   task is withdrawn from the queue there, and a worker done with a task posts the connection
//   back there, answer or none. Its destructor touches the waiting thread's state (the host's
//   `open`). Only when the listener is destroyed do the handlers still pending go on the
//   destroying thread, after serve() has returned and the workers have ended.
// - A watch of the peer (while with the workers) is stale once an answer began to be written
//   or the connection closed: each watch carries the number it was started with, and any
//   later one, or a reply, moves the number on.
// - A peer is gone when its socket has an error or is hung up (a reset sets both; the end of
//   its stream sets neither): the watch asks that whenever the socket wakes it, and a worker
//   asks it once more, without waiting, as it takes the request (a poll() of the descriptor).
//   The watch waits for any byte or the end of the stream first, then, since the socket stays
//   readable after them, for an error or hang-up alone; urgent (out-of-band) data, which wakes
//   that wait too and stays, ends the watch, the worker's check remaining. So a reset peer's
//   request never runs once the reset has come, whatever the peer sent before it.
// - What it holds (its slot, a body's bytes raw and parsed, its unwritten answer) is counted in
//   the ledger for exactly as long as it exists, as peer_ledger.hpp says.
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "velmor/mcp/admission.hpp"
#include "velmor/mcp/counted_body.hpp"
#include "velmor/mcp/http_body.hpp"
#include "velmor/mcp/http_listener.hpp"
#include "velmor/mcp/peer_ledger.hpp"
#include "velmor/mcp/server.hpp"
#include "velmor/support/memory_policy.hpp"

namespace velmor::mcp {

class Connection;

// A request handed to the workers: in their queue until one takes it or its peer is gone.
struct Task {
  std::shared_ptr<Connection> connection;
  HttpRequest request;
  std::unique_ptr<RequestBody> body;
  // The connection's descriptor when queued, which the worker that takes the task checks. Should
  // the connection have closed meanwhile, its answer is dropped whatever the check finds.
  int peer = -1;
};
using TaskQueue = std::list<Task>;

// What every connection of one listener shares: the listener owns it and it outlives them all.
// Its state is the waiting thread's but for `stopping`; the workers' queue is the listener's,
// behind enqueue() and withdraw(), both called on the waiting thread, and handler_done().
struct ConnectionHost {
  ConnectionHost(ServerLimits l, RequestHandler h, ServingTest st, GiveBack gb);
  virtual ~ConnectionHost() = default;
  ConnectionHost(const ConnectionHost&) = delete;
  ConnectionHost& operator=(const ConnectionHost&) = delete;

  // Hands the task to the workers; its connection's `queued_at` says where it waits.
  virtual void enqueue(Task task) = 0;
  // Drops the connection's task unless a worker took it: its request, its body's bytes and the
  // queue's reference to the connection go now.
  virtual void withdraw(Connection& connection) = 0;
  // Hands give_back_now() to a worker unless the server is stopping: it may take a second,
  // which the waiting thread never spends.
  virtual void give_back_on_a_worker() = 0;
  // On a worker: give_back, and when it did not run, the same again on a worker after an
  // interval (memory::kGiveBackInterval) with none asked, until one runs or the server stops.
  virtual void give_back_now() = 0;
  // On the worker that took a task, once its handler is done and before its answer goes back.
  virtual void handler_done() = 0;

  // Declared in this order so that what a connection touches as it is destroyed (the ledger,
  // `open`, its timer's context) outlives every place that may still hold connections: the
  // workers' queue, `io`'s pending handlers and the workers, which a host declares after.
  const ServerLimits limits;
  const RequestHandler handler;
  const ServingTest serving_test;
  const GiveBack give_back;
  PeerLedger ledger{limits.peer_bytes_budget};
  const BusyAnswer busy;  // the 503 of a refused connection, "Connection: close"
  std::array<char, 16 * 1024> scratch{};  // drained bytes land here: one I/O thread
  // Set by stop() from any thread: from then on a worker that takes a request runs no handler.
  std::atomic<bool> stopping{false};
  // unkeyed: the addresses of connections this process made.
  std::unordered_set<Connection*> open;
  memory::ConnectionFall connection_fall;  // of `open`: memory goes back as it falls (memory_policy.hpp)
  boost::asio::io_context io{1};
};

// Beast's request parser, but a header of more than kMaxHeaderFields fields is refused
// (header_limit, answered 431) as the field past the bound is read, and a trailer's fields,
// which no request keeps, are dropped as they are read instead of held until the body ends.
class RequestParser final : public boost::beast::http::request_parser<CountedBody> {
 public:
  static constexpr std::size_t kMaxHeaderFields = 100;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override;

  std::size_t fields_ = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using tcp = boost::asio::ip::tcp;

  // Holds its slot in the ledger, of `kind`, from now until freed.
  Connection(ConnectionHost& server, tcp::socket socket, ConnectionSlot::Kind kind);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Awaits the first request, or writes the 503 of a refused connection and drains.
  void start();
  void close();

  // On a worker. The request's answer goes back to the waiting thread to be written; none when
  // the server is stopping or the peer is gone, and then the connection closes there.
  static void serve(Task task);

  // Where the connection's task waits in the workers' queue; none once a worker took it or it
  // was withdrawn. Under the queue's mutex.
  std::optional<TaskQueue::iterator> queued_at;

 private:
  using error_code = boost::system::error_code;
  using Parser = RequestParser;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  enum class State {
    awaiting,      // for the first byte of a request: the connection's first, or the next one
    reading,       // a request's header, then its body (a 100 Continue before it included)
    with_workers,  // its request waits for a worker or runs on one; the peer is watched
    writing,       // an answer: a request's, a refusal or the 503 of a refused connection
    draining,      // the writing side is shut; what the peer still sends is dropped
    closed,        // the socket is closed: what is pending ends with an error, nothing starts
  };

  // The clock of one phase: when it runs out, the socket closes and the pending operation ends.
  // It keeps nothing alive (it holds the connection weakly): the operation it bounds does.
  void arm(std::chrono::milliseconds limit);
  void await_request(std::chrono::milliseconds limit);
  void read_header();
  void read_body();
  // The body, read as Beast's own loop reads it but for two rules: the parser is handed what
  // waits only when parse_now() allows, and a chunked body's bytes at most a header's bound
  // (16 KiB) at a time, so that a chunk line or trailer section the parser cannot end within
  // them is refused, ended or not. A peer that ends meanwhile has not sent the whole body, and
  // its connection closes unanswered as on any early end.
  void read_rest();
  void fail(const error_code& ec);
  // Ends the request being read: answered with `refusal`, the connection's last answer, or,
  // with none, by the close.
  void refuse(std::optional<HttpResponse> refusal);
  // Answers a light request at once; hands any other to the workers, whose answer comes back to
  // this thread to be written. Meanwhile the peer is watched.
  void dispatch();
  // Watches the peer while its request is with the workers, until it is gone (a reset, an
  // error). Bytes of a next request, or the end of its stream (it shut its sending side and
  // waits for the answer), are not gone: they wait for the answer, and the watch goes on for an
  // error or hang-up alone (`spoke`).
  void watch_peer(bool spoke);
  // Its task, if no worker took it yet, leaves the queue with its request and body's bytes; the
  // connection closes, and is freed once the last step that holds it ends.
  void peer_gone();
  // The answer's bytes held in the ledger until written, taken over from the body's hold first.
  ByteHold hold_answer(const HttpResponse& response, RequestBody* body) const;
  HttpResponse answer(const HttpRequest& request) const;
  // The last answer on this connection: a refusal, or the answer to a header whose body is
  // never read. Without a body for HEAD, as every answer to it. The bytes read and not parsed,
  // and the header, are dropped at once.
  void reply_and_close(HttpResponse response);
  void reply(HttpResponse answer, bool keep_alive, ByteHold hold);
  // Shuts the writing side so the peer reads the whole answer, then drops a bounded amount of
  // what it still sends before the close.
  void close_politely();
  void drain();

  ConnectionHost& server_;
  const ConnectionSlot slot_;
  tcp::socket socket_;
  const std::string remote_address_;  // the peer's, for each request's HttpRequest::remote_address
  boost::asio::steady_timer deadline_;
  State state_ = State::awaiting;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<Response> response_;
  ByteHold answer_hold_;  // response_'s bytes, until written
  HttpRequest request_;  // the one being read: its header, once read
  Serving serving_ = Serving::worker;  // request_'s, by its header
  unsigned watches_ = 0;  // the current watch of the peer (watch_peer); older ones are stale
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  std::size_t drained_ = 0;
};

}  // namespace velmor::mcp
