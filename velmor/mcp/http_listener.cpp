#include "velmor/mcp/http_listener.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <exception>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "velmor/mcp/admission.hpp"
#include "velmor/mcp/decoded_body.hpp"
#include "velmor/mcp/http_body.hpp"
#include "velmor/mcp/jsonrpc.hpp"
#include "velmor/mcp/peer_ledger.hpp"
#include "velmor/mcp/transport_security.hpp"
#include "velmor/support/log.hpp"
#include "velmor/support/memory_policy.hpp"
#include "velmor/support/text.hpp"

namespace velmor::mcp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// After a refusal: what is read and dropped, at most, before the close.
constexpr std::size_t kDrainBytes = 256 * 1024;
constexpr auto kDrainTime = 2s;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

using Parser = bhttp::request_parser<DecodedBody>;
using Response = bhttp::response<bhttp::string_body>;

HttpResponse plain(int status, std::string body) {
  return {.status = status, .body = std::move(body), .content_type = "text/plain"};
}

// The answer to a request that could not be read whole; none when the peer just went away or
// missed a deadline (nothing to say then).
std::optional<HttpResponse> refusal_for(const error_code& ec) {
  if (ec.category() == body_fault_category()) {
    switch (static_cast<BodyFault>(ec.value())) {
      case BodyFault::too_large: return refusal_for(bhttp::error::body_limit);
      case BodyFault::past_budget: return plain(413, "Payload Too Large: the body would pass the server's memory budget\n");
      case BodyFault::over_budget: return plain(503, "Service Unavailable: too many request bodies at once\n");
      case BodyFault::unsupported_encoding: return plain(415, "Unsupported Media Type: unknown Content-Encoding\n");
      default: return plain(400, "Bad Request: malformed compressed body\n");
    }
  }
  if (ec == bhttp::error::body_limit) return plain(413, "Payload Too Large\n");
  if (ec == bhttp::error::header_limit) return plain(431, "Request Header Fields Too Large\n");
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) return plain(400, "Bad Request\n");
  return std::nullopt;
}

// The one Transfer-Encoding read here: a single field that is exactly "chunked".
bool lone_chunked(const bhttp::fields& fields) {
  const auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
  return first != last && std::next(first) == last && beast::iequals(first->value(), "chunked");
}

// Chunked named more than once across the Transfer-Encoding fields: a framing no sender may
// write, so the request is malformed rather than of a coding this server lacks.
bool chunked_more_than_once(const bhttp::fields& fields) {
  std::size_t named = 0;
  for (auto [at, end] = fields.equal_range(bhttp::field::transfer_encoding); at != end; ++at)
    for (const auto token : bhttp::token_list(at->value())) named += beast::iequals(token, "chunked") ? 1 : 0;
  return named > 1;
}

std::string path_of(beast::string_view target) { return std::string(view(target).substr(0, view(target).find('?'))); }

// An answer as it goes on the wire, framed by Beast.
Response framed(HttpResponse answer, unsigned version, bool keep_alive) {
  Response response(static_cast<bhttp::status>(answer.status), version);
  for (const auto& [name, value] : answer.headers) response.insert(name, value);
  if (!answer.content_type.empty()) response.set(bhttp::field::content_type, answer.content_type);
  response.keep_alive(keep_alive);
  response.body() = std::move(answer.body);
  if (answer.status != 204 && answer.status != 304 && answer.status >= 200) response.prepare_payload();
  return response;
}

HttpResponse too_many_clients() {
  HttpResponse busy = plain(503, "Service Unavailable: too many clients\n");
  busy.headers.emplace_back("Retry-After", "1");
  return busy;
}

// What an answer holds until written: its body and header fields.
std::size_t answer_bytes(const HttpResponse& answer) {
  std::size_t n = answer.body.size() + answer.content_type.size();
  for (const auto& [name, value] : answer.headers) n += name.size() + value.size();
  return n;
}

// Whether the parser may be handed the `waiting` bytes read and not yet parsed. Beast 1.74
// asserts, wrongly, when a chunked body's last chunk line has come and fewer than five bytes
// follow it, so a chunked body's parser is handed bytes only once at least five wait: the least
// that can remain of such a body ("0\r\n\r\n"), so no valid body stalls for it. No build of
// the connection layer may abort.
bool parse_now(const Parser& parser, std::size_t waiting) {
  constexpr std::size_t kLeastChunkedRest = 5;
  return !parser.chunked() || waiting >= kLeastChunkedRest;
}

class Connection;

// A request handed to the workers: in their queue until one takes it or its peer is gone.
struct Task {
  std::shared_ptr<Connection> connection;
  HttpRequest request;
  std::unique_ptr<BodyDecoder> body;
};
using TaskQueue = std::list<Task>;

}  // namespace

struct HttpListener::Impl {
  Impl(ServerLimits l, RequestHandler h, ServingTest st, GiveBack gb)
      : limits(l),
        handler(std::move(h)),
        serving_test(std::move(st)),
        give_back(std::move(gb)),
        worker_threads(std::max(8u, std::thread::hardware_concurrency())),
        workers(worker_threads) {}

  // Serves a peer Admission accepted, or refuses it, as admit_as() says.
  void admit(tcp::socket socket);
  void close_all();
  // The workers' queue. Tasks go in, and are withdrawn, on the waiting thread; a worker takes
  // the first. At most one loop per worker thread takes tasks (run_tasks), each holding `io` at
  // work until the queue is empty, so that every task's answer finds the waiting thread running.
  void enqueue(Task task);
  // Drops the connection's task unless a worker took it: its request, its body's bytes and the
  // queue's reference to the connection go now.
  void withdraw(Connection& connection);
  void run_tasks();
  // From the waiting thread: give_back, on a worker.
  void give_back_on_a_worker();

  // Declared in this order so that what a connection touches as it is destroyed (the ledger,
  // `open`, its timer's context) outlives every place that may still hold connections: the
  // workers' queue, `io`'s pending handlers and the workers, which go first.
  const ServerLimits limits;
  const RequestHandler handler;
  const ServingTest serving_test;
  const GiveBack give_back;
  PeerLedger ledger{limits.body_budget_bytes};
  const Response busy = framed(too_many_clients(), 11, false);
  std::array<char, 16 * 1024> scratch{};  // drained bytes land here: one I/O thread
  // Set by stop() from any thread: from then on a worker that takes a request runs no handler.
  std::atomic<bool> stopping{false};
  // The waiting thread's alone.
  std::size_t max_connections = 0;  // settled when serving starts
  // unkeyed: the addresses of connections this process made.
  std::unordered_set<Connection*> open;
  memory::ConnectionFall connection_fall;  // of `open`: memory goes back as it falls (memory_policy.hpp)
  asio::io_context io{1};
  // The workers' queue, the waiting thread's and the workers', under the mutex.
  std::mutex tasks_mutex;
  TaskQueue tasks;          // in the order they came
  unsigned task_loops = 0;  // run_tasks loops posted and not yet ended
  const unsigned worker_threads;
  Admission admission{io, stopping, busy, asio::buffer(scratch), [this](tcp::socket peer) { admit(std::move(peer)); }};
  asio::thread_pool workers;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpListener::Impl& server, tcp::socket socket, ConnectionSlot::Kind kind)
      : server_(server), slot_(server.ledger, kind), socket_(std::move(socket)), deadline_(server.io) {
    server_.open.insert(this);
  }
  ~Connection() {
    server_.open.erase(this);
    if (server_.connection_fall.fell(server_.open.size())) server_.give_back_on_a_worker();
  }

  void start() {
    // A new peer owes its first byte within the header deadline: the idle time is for peers
    // that have been served and keep their connection for the next request.
    if (slot_.kind() == ConnectionSlot::Kind::serving) return await_request(server_.limits.header_timeout);
    state_ = State::writing;
    arm(server_.limits.body_timeout);
    bhttp::async_write(socket_, server_.busy, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->close_politely();
    });
  }

  void close() {
    state_ = State::closed;
    error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
  }

  // On a worker. The request's answer goes back to the waiting thread to be written; none when
  // the server is stopping.
  static void serve(Task task) {
    Connection& self = *task.connection;
    std::optional<HttpResponse> response;
    ByteHold hold;
    if (!self.server_.stopping) {
      const std::size_t received = task.request.body.size();  // not what its parsed form was allowed
      response = self.answer(task.request);
      task.request = {};
      hold = self.hold_answer(*response, task.body.get());
      task.body.reset();  // what the answer did not take over leaves the ledger now
      if (received >= memory::kLargeRequest) self.server_.give_back();
    }
    // Also with no answer: the last reference goes back to the waiting thread.
    asio::post(self.server_.io, [connection = std::move(task.connection), response = std::move(response),
                                 hold = std::move(hold)]() mutable {
      if (response) connection->reply(std::move(*response), connection->keep_alive_, std::move(hold));
    });
  }

  // Where the connection's task waits in the workers' queue; none once a worker took it or it
  // was withdrawn. Under the queue's mutex.
  std::optional<TaskQueue::iterator> queued_at;

 private:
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
  void arm(std::chrono::milliseconds limit) {
    deadline_.expires_after(limit);
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      const std::shared_ptr<Connection> self = weak.lock();
      if (self && !ec && self->deadline_.expiry() <= asio::steady_timer::clock_type::now()) self->close();
    });
  }

  void await_request(std::chrono::milliseconds limit) {
    if (buffer_.size() > 0) return read_header();  // pipelined: the next request is here
    state_ = State::awaiting;
    buffer_.shrink_to_fit();
    arm(limit);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) return self->close();
      self->read_header();
    });
  }

  void read_header() {
    state_ = State::reading;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(raw_body_limit(server_.limits.max_body_bytes, true));  // narrowed once the coding is known
    arm(server_.limits.header_timeout);
    bhttp::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->fail(ec);
      self->read_body();
    });
  }

  void read_body() {
    const auto& message = parser_->get();
    head_ = message.method() == bhttp::verb::head;
    if (message.count(bhttp::field::host) > 1)
      return reply_and_close(plain(400, "Bad Request: more than one Host field\n"));
    if (message.count(bhttp::field::origin) > 1)
      return reply_and_close(plain(400, "Bad Request: more than one Origin field\n"));
    if (!well_formed_host(view(message[bhttp::field::host])))
      return reply_and_close(plain(400, "Bad Request: a missing, empty or malformed Host field\n"));
    if (chunked_more_than_once(message)) return reply_and_close(plain(400, "Bad Request: chunked more than once\n"));
    if (message.count(bhttp::field::transfer_encoding) && !lone_chunked(message))
      return reply_and_close(plain(501, "Not Implemented: Transfer-Encoding other than chunked\n"));
    // The header's fields, taken now: fields that follow a chunked body are no header fields.
    request_ = {std::string(view(message.method_string())), path_of(message.target()), {}, {}};
    for (const auto& field : message) request_.headers.emplace_back(view(field.name_string()), view(field.value()));
    keep_alive_ = message.keep_alive();
    version_ = message.version();
    serving_ = server_.serving_test(request_);
    if (parser_->is_done()) return dispatch();
    // Answered from the header: none of the body is read.
    if (serving_ == Serving::from_header) return reply_and_close(answer(request_));
    const std::string_view coding = view(message[bhttp::field::content_encoding]);
    const std::size_t raw_limit = raw_body_limit(server_.limits.max_body_bytes, !is_identity(coding));
    const auto length = parser_->content_length();
    if (length.value_or(0) > raw_limit) return fail(bhttp::error::body_limit);
    parser_->body_limit(raw_limit);
    auto decoder = std::make_unique<BodyDecoder>(coding, server_.limits.max_body_bytes, server_.ledger);
    BodyFault fault = decoder->fault();
    if (fault == BodyFault::none && length) fault = decoder->announce_length(static_cast<std::size_t>(*length));
    if (fault != BodyFault::none) return fail(to_error(fault));
    parser_->get().body().decoder = std::move(decoder);
    arm(server_.limits.body_timeout);
    if (version_ >= 11 && text::ascii_lower(view(message[bhttp::field::expect])) == "100-continue") {
      response_.emplace(bhttp::status::continue_, version_);
      bhttp::async_write(socket_, *response_, [self = shared_from_this()](error_code ec, std::size_t) {
        self->response_.reset();
        if (ec) return self->close();
        self->read_rest();
      });
      return;
    }
    read_rest();
  }

  // The body, read as Beast's own loop reads it but for one rule: the parser is handed what
  // waits only when parse_now() allows. A peer that ends meanwhile has not sent the whole body,
  // and its connection closes unanswered as on any early end.
  void read_rest() {
    parser_->eager(true);
    if (parse_now(*parser_, buffer_.size())) {
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (!ec && parser_->is_done()) return dispatch();
      if (ec && ec != bhttp::error::need_more) return fail(ec);
    }
    if (buffer_.size() == buffer_.max_size()) return fail(bhttp::error::buffer_overflow);
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadBufferBytes)),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->fail(ec);
                              self->buffer_.commit(n);
                              self->read_rest();
                            });
  }

  void fail(const error_code& ec) {
    head_ = parser_ && parser_->get().method() == bhttp::verb::head;  // once its request line was read
    parser_.reset();  // what was read of the body leaves the ledger now
    if (std::optional<HttpResponse> refusal = refusal_for(ec); refusal && !server_.stopping)
      return reply_and_close(*refusal);
    close();
  }

  // Answers a light request at once; hands any other to the workers, whose answer comes back to
  // this thread to be written. Meanwhile the peer is watched.
  void dispatch() {
    deadline_.cancel();  // the workers' time is not the peer's
    HttpRequest request = std::move(request_);
    std::unique_ptr<BodyDecoder> body = std::move(parser_->get().body().decoder);
    if (body) {
      request.body = body->take();
      request.take_room = [decoder = body.get()](std::size_t bytes) { return decoder->take_room(bytes); };
    }
    parser_.reset();
    if (serving_ != Serving::worker) {
      HttpResponse response = answer(request);
      ByteHold hold = hold_answer(response, body.get());
      return reply(std::move(response), keep_alive_, std::move(hold));
    }
    state_ = State::with_workers;
    server_.enqueue({shared_from_this(), std::move(request), std::move(body)});
    watch_peer();
  }

  // Waits for the peer's next move while its request is with the workers: a reset or a read
  // error means it is gone. Bytes of a next request, or the end of its stream (it shut its
  // sending side and waits for the answer), end the watch: the answer is written as usual.
  void watch_peer() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), watch = ++watches_](error_code ec) {
      if (ec || watch != self->watches_ || self->state_ != State::with_workers) return;  // stale
      char next;
      const ssize_t n = ::recv(self->socket_.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_peer();
      if (n < 0) self->peer_gone();
    });
  }

  // Its task, if no worker took it yet, leaves the queue with its request and body's bytes; the
  // connection closes, and is freed once the last step that holds it ends.
  void peer_gone() {
    server_.withdraw(*this);
    close();
  }

  // The answer's bytes held in the ledger until written, taken over from the body's hold first.
  ByteHold hold_answer(const HttpResponse& response, BodyDecoder* body) const {
    const std::size_t n = answer_bytes(response);
    return body ? body->hand_over(n) : ByteHold(server_.ledger).split(n);
  }

  HttpResponse answer(const HttpRequest& request) const {
    try {
      return server_.handler(request);
    } catch (const std::exception& e) {
      return plain(500, "Internal Server Error: " + jsonrpc::excerpt(e.what()) + "\n");
    } catch (...) {
      return plain(500, "Internal Server Error\n");
    }
  }

  // The last answer on this connection: a refusal, or the answer to a header whose body is
  // never read. Without a body for HEAD, as every answer to it.
  void reply_and_close(HttpResponse response) {
    version_ = 11;
    ByteHold hold = hold_answer(response, nullptr);
    reply(std::move(response), false, std::move(hold));
  }

  void reply(HttpResponse answer, bool keep_alive, ByteHold hold) {
    if (state_ == State::closed) return;  // the peer is gone: the answer goes, and its hold
    answer_hold_ = std::move(hold);
    state_ = State::writing;
    ++watches_;  // the peer is no longer watched: what it sends now is its next request
    error_code ignored;
    socket_.cancel(ignored);
    keep_alive = keep_alive && !server_.stopping;
    try {
      response_.emplace(framed(std::move(answer), version_, keep_alive));
    } catch (...) {  // an answer HTTP cannot carry: a header field of 64 KiB or more, say
      keep_alive = false;
      response_.emplace(framed(plain(500, "Internal Server Error: the answer could not be framed\n"), version_, false));
    }
    if (head_) response_->body().clear();
    arm(server_.limits.body_timeout);
    bhttp::async_write(socket_, *response_, [self = shared_from_this(), keep_alive](error_code ec, std::size_t) {
      self->response_.reset();
      self->answer_hold_.release();
      if (ec) return self->close();
      if (keep_alive) return self->await_request(self->server_.limits.idle_timeout);
      self->close_politely();
    });
  }

  // Shuts the writing side so the peer reads the whole answer, then drops a bounded amount of
  // what it still sends before the close.
  void close_politely() {
    state_ = State::draining;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime));
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(server_.scratch), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kDrainBytes) return self->close();
      self->drain();
    });
  }

  HttpListener::Impl& server_;
  const ConnectionSlot slot_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  State state_ = State::awaiting;
  beast::flat_buffer buffer_{kReadBufferBytes};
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

}  // namespace

void HttpListener::Impl::enqueue(Task task) {
  Connection& connection = *task.connection;
  bool another_loop = false;
  {
    std::lock_guard lock(tasks_mutex);
    connection.queued_at = tasks.insert(tasks.end(), std::move(task));
    another_loop = task_loops < worker_threads;
    task_loops += another_loop ? 1 : 0;
  }
  if (another_loop) asio::post(workers, [this, work = asio::make_work_guard(io)] { run_tasks(); });
}

void HttpListener::Impl::withdraw(Connection& connection) {
  std::optional<Task> dropped;  // freed once the lock is let go
  std::lock_guard lock(tasks_mutex);
  if (!connection.queued_at) return;
  dropped.emplace(std::move(**connection.queued_at));
  tasks.erase(*connection.queued_at);
  connection.queued_at.reset();
}

void HttpListener::Impl::run_tasks() {
  for (;;) {
    std::optional<Task> task;
    {
      std::lock_guard lock(tasks_mutex);
      if (tasks.empty()) {
        --task_loops;
        return;
      }
      task.emplace(std::move(tasks.front()));
      tasks.pop_front();
      task->connection->queued_at.reset();
    }
    Connection::serve(std::move(*task));
  }
}

void HttpListener::Impl::give_back_on_a_worker() {
  if (!stopping) asio::post(workers, [this] { give_back(); });
}

void HttpListener::Impl::admit(tcp::socket socket) {
  switch (admit_as(ledger.slots(ConnectionSlot::Kind::serving), ledger.slots(ConnectionSlot::Kind::refusing),
                   max_connections)) {
    case Admit::serve:
      return std::make_shared<Connection>(*this, std::move(socket), ConnectionSlot::Kind::serving)->start();
    case Admit::refuse:
      return std::make_shared<Connection>(*this, std::move(socket), ConnectionSlot::Kind::refusing)->start();
    case Admit::refuse_at_once: break;
  }
  admission.refuse_at_once(std::move(socket));
}

void HttpListener::Impl::close_all() {
  admission.close();
  for (Connection* c : open) c->close();
}

HttpListener::HttpListener(ServerLimits limits, RequestHandler handler, ServingTest serving, GiveBack give_back)
    : impl_(std::make_unique<Impl>(limits, std::move(handler), std::move(serving), std::move(give_back))) {}

HttpListener::~HttpListener() { impl_->workers.join(); }

std::variant<int, std::string> HttpListener::bind(const std::string& host, int port) {
  return impl_->admission.bind(host, port);
}

void HttpListener::serve() {
  impl_->max_connections = connection_limit(impl_->limits.max_connections);
  impl_->admission.start();
  // Until stopped and every connection and handler is done. A step that throws ends there and is
  // logged: a connection's, and that connection with it as the step's handler lets go of it,
  // while the others are served on; or accepting's, which is taken up again after the accept
  // pause, so that the server never goes on without accepting and a throw that repeats (memory
  // that stays short) does not spin.
  for (bool done = false; !done;) {
    try {
      if (!impl_->stopping && !impl_->admission.accepting()) impl_->admission.pause();
      impl_->io.run();
      done = true;
    } catch (const std::exception& e) {
      log::mcp_server.warning(std::string("MCP server: a step of its event loop failed: ") + e.what());
    } catch (...) {
      log::mcp_server.warning("MCP server: a step of its event loop failed with no message");
    }
  }
  impl_->workers.join();
}

void HttpListener::stop() {
  impl_->stopping = true;
  asio::post(impl_->io, [impl = impl_.get()] { impl->close_all(); });
}

std::size_t HttpListener::buffered_body_bytes() const { return impl_->ledger.bytes(); }

std::size_t HttpListener::connections() const { return impl_->ledger.connections(); }

}  // namespace velmor::mcp
