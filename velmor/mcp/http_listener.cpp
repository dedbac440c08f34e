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
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "velmor/mcp/admission.hpp"
#include "velmor/mcp/decoded_body.hpp"
#include "velmor/mcp/http_body.hpp"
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

class Connection;

}  // namespace

struct HttpListener::Impl {
  Impl(ServerLimits l, RequestHandler h, ServingTest st)
      : limits(l),
        handler(std::move(h)),
        serving_test(std::move(st)),
        workers(std::max(8u, std::thread::hardware_concurrency())) {}

  // Serves a peer Admission accepted, or refuses it, as admit_as() says.
  void admit(tcp::socket socket);
  void close_all();

  // Declared in this order so that what a connection touches as it is destroyed (the budget,
  // `open`, its timer's context) outlives both places that may still hold connections: `io`'s
  // pending handlers and the workers' queue, which go first.
  const ServerLimits limits;
  const RequestHandler handler;
  const ServingTest serving_test;
  BodyBudget budget{limits.body_budget_bytes};
  const Response busy = framed(too_many_clients(), 11, false);
  std::array<char, 16 * 1024> scratch{};  // drained bytes land here: one I/O thread
  // Set by stop() from any thread: from then on a worker that takes a request runs no handler.
  std::atomic<bool> stopping{false};
  // The waiting thread's alone.
  std::size_t max_connections = 0;  // settled when serving starts
  std::unordered_set<Connection*> open;
  memory::ConnectionFall connection_fall;  // of `open`: memory goes back as it falls (memory_policy.hpp)
  std::size_t serving = 0;   // open connections less those being refused
  std::size_t refusing = 0;  // refused, their answer being written or drained
  asio::io_context io{1};
  Admission admission{io, stopping, busy, asio::buffer(scratch), [this](tcp::socket peer) { admit(std::move(peer)); }};
  asio::thread_pool workers;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpListener::Impl& server, tcp::socket socket, bool refuse)
      : server_(server), socket_(std::move(socket)), deadline_(server.io), refusing_(refuse) {
    server_.open.insert(this);
    ++(refusing_ ? server_.refusing : server_.serving);
  }
  ~Connection() { leave(); }

  void start() {
    // A new peer owes its first byte within the header deadline: the idle time is for peers
    // that have been served and keep their connection for the next request.
    if (!refusing_) return await_request(server_.limits.header_timeout);
    arm(server_.limits.body_timeout);
    bhttp::async_write(socket_, server_.busy, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->close_politely();
    });
  }

  void close() {
    error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
  }

 private:
  // The clock of one phase: when it runs out, the socket closes and the pending read fails.
  // It does not keep the connection alive: the pending operation does, so a connection whose
  // step threw is gone at once with that step.
  void arm(std::chrono::milliseconds limit) {
    deadline_.expires_after(limit);
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      const std::shared_ptr<Connection> self = weak.lock();
      if (self && !ec && self->deadline_.expiry() <= asio::steady_timer::clock_type::now()) self->close();
    });
  }

  void await_request(std::chrono::milliseconds limit) {
    if (buffer_.size() > 0) return read_header();  // pipelined: the next request is here
    buffer_.shrink_to_fit();
    arm(limit);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) return self->close();
      self->read_header();
    });
  }

  void read_header() {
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
    if (message.count(bhttp::field::host) > 1) return refuse(plain(400, "Bad Request: more than one Host field\n"));
    if (message.count(bhttp::field::origin) > 1) return refuse(plain(400, "Bad Request: more than one Origin field\n"));
    if (!well_formed_host(view(message[bhttp::field::host])))
      return refuse(plain(400, "Bad Request: a missing, empty or malformed Host field\n"));
    if (chunked_more_than_once(message)) return refuse(plain(400, "Bad Request: chunked more than once\n"));
    if (message.count(bhttp::field::transfer_encoding) && !lone_chunked(message))
      return refuse(plain(501, "Not Implemented: Transfer-Encoding other than chunked\n"));
    // The header's fields, taken now: fields that follow a chunked body are no header fields.
    request_ = {std::string(view(message.method_string())), path_of(message.target()), {}, {}};
    for (const auto& field : message) request_.headers.emplace_back(view(field.name_string()), view(field.value()));
    keep_alive_ = message.keep_alive();
    head_ = message.method() == bhttp::verb::head;
    version_ = message.version();
    serving_ = server_.serving_test(request_);
    if (parser_->is_done()) return dispatch();
    // Nothing serves it: answered from the header, none of the body read.
    if (serving_ == Serving::nowhere) return refuse(answer(request_));
    const std::string_view coding = view(message[bhttp::field::content_encoding]);
    const std::size_t raw_limit = raw_body_limit(server_.limits.max_body_bytes, !is_identity(coding));
    const auto length = parser_->content_length();
    if (length.value_or(0) > raw_limit) return fail(bhttp::error::body_limit);
    parser_->body_limit(raw_limit);
    auto decoder = std::make_unique<BodyDecoder>(coding, server_.limits.max_body_bytes, server_.budget);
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
  // waits only when parse_now() allows (decoded_body.hpp). A peer that ends meanwhile has not
  // sent the whole body, and its connection closes unanswered as on any early end.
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
    parser_.reset();  // what was read of the body leaves the budget now
    if (std::optional<HttpResponse> refusal = refusal_for(ec); refusal && !server_.stopping) return refuse(*refusal);
    close();
  }

  // Answers a light request at once; hands any other to a worker, whose answer comes back to
  // this thread to be written. Meanwhile the peer is watched: gone before a worker takes its
  // request, the request never runs.
  void dispatch() {
    deadline_.cancel();
    HttpRequest request = std::move(request_);
    std::unique_ptr<BodyDecoder> body = std::move(parser_->get().body().decoder);
    if (body) {
      request.body = body->take();
      request.take_room = [decoder = body.get()](std::size_t bytes) { return decoder->take_room(bytes); };
    }
    parser_.reset();
    if (serving_ != Serving::worker) {
      HttpResponse response = answer(request);
      BudgetHold hold = hold_answer(response, body.get());
      return reply(std::move(response), keep_alive_, std::move(hold));
    }
    {
      std::lock_guard lock(queued_mutex_);
      queued_.emplace(Queued{std::move(request), std::move(body)});
    }
    asio::post(server_.workers, [self = shared_from_this(), work = asio::make_work_guard(server_.io)]() mutable {
      serve_queued(std::move(self));
    });
    watch_peer();
  }

  // On a worker. The request's answer goes back to the waiting thread to be written; none when
  // the peer left before (peer_gone took the request) or the server is stopping.
  static void serve_queued(std::shared_ptr<Connection> self) {
    std::optional<Queued> queued;
    {
      std::lock_guard lock(self->queued_mutex_);
      queued.swap(self->queued_);
    }
    std::optional<HttpResponse> response;
    BudgetHold hold;
    if (queued && !self->server_.stopping) {
      response = self->answer(queued->request);
      queued->request = {};
      const std::size_t held = queued->body ? queued->body->held() : 0;
      hold = self->hold_answer(*response, queued->body.get());
      queued.reset();  // what the answer did not take over leaves the budget now
      if (held >= memory::kLargeRequest) memory::give_back();
    }
    queued.reset();
    // Also with no answer: the connection is let go of on the waiting thread, whose state its
    // destructor touches.
    asio::io_context& io = self->server_.io;
    asio::post(io, [self = std::move(self), response = std::move(response), hold = std::move(hold)]() mutable {
      if (response) self->reply(std::move(*response), self->keep_alive_, std::move(hold));
    });
  }

  // Waits for the peer's next move while its request is with the workers: the end of its
  // stream or a reset means it is gone. Bytes of a next request mean it is there; they wait
  // for the answer.
  void watch_peer() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), watch = ++watches_](error_code ec) {
      if (ec || watch != self->watches_) return;  // answered meanwhile, or closed
      char next;
      const ssize_t n = ::recv(self->socket_.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_peer();
      if (n <= 0) self->peer_gone();
    });
  }

  // The queued request and its body's budget go now, and the connection's place with them.
  void peer_gone() {
    {
      std::lock_guard lock(queued_mutex_);
      queued_.reset();
    }
    close();
    leave();
  }

  // Frees the connection's place in the server's counts; once.
  void leave() {
    if (!counted_) return;
    counted_ = false;
    server_.open.erase(this);
    if (server_.connection_fall.fell(server_.open.size())) memory::give_back();
    --(refusing_ ? server_.refusing : server_.serving);
  }

  // The answer's bytes held in the budget until written, taken over from the body's share first.
  BudgetHold hold_answer(const HttpResponse& response, BodyDecoder* body) const {
    const std::size_t n = answer_bytes(response);
    if (body) return body->hand_over(n);
    server_.budget.add(n);
    return BudgetHold(server_.budget, n);
  }

  HttpResponse answer(const HttpRequest& request) const {
    try {
      return server_.handler(request);
    } catch (const std::exception& e) {
      return plain(500, std::string("Internal Server Error: ") + e.what() + "\n");
    } catch (...) {
      return plain(500, "Internal Server Error\n");
    }
  }

  void refuse(HttpResponse response) {
    head_ = false;
    version_ = 11;
    BudgetHold hold = hold_answer(response, nullptr);
    reply(std::move(response), false, std::move(hold));
  }

  void reply(HttpResponse answer, bool keep_alive, BudgetHold hold) {
    answer_hold_ = std::move(hold);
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
  tcp::socket socket_;
  asio::steady_timer deadline_;
  const bool refusing_;
  beast::flat_buffer buffer_{kReadBufferBytes};
  std::optional<Parser> parser_;
  std::optional<Response> response_;
  BudgetHold answer_hold_;  // response_'s bytes, until written
  HttpRequest request_;  // the one being read: its header, once read
  Serving serving_ = Serving::worker;  // request_'s, by its header
  struct Queued {
    HttpRequest request;
    std::unique_ptr<BodyDecoder> body;
  };
  std::mutex queued_mutex_;
  std::optional<Queued> queued_;  // handed to the workers, until one takes it or the peer is gone
  unsigned watches_ = 0;          // the current watch of the peer (watch_peer); older ones are stale
  bool counted_ = true;           // in the server's counts (leave)
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  std::size_t drained_ = 0;
};

}  // namespace

void HttpListener::Impl::admit(tcp::socket socket) {
  switch (admit_as(serving, refusing, max_connections)) {
    case Admit::serve: return std::make_shared<Connection>(*this, std::move(socket), false)->start();
    case Admit::refuse: return std::make_shared<Connection>(*this, std::move(socket), true)->start();
    case Admit::refuse_at_once: break;
  }
  admission.refuse_at_once(std::move(socket));
}

void HttpListener::Impl::close_all() {
  admission.close();
  for (Connection* c : open) c->close();
}

HttpListener::HttpListener(ServerLimits limits, RequestHandler handler, ServingTest serving)
    : impl_(std::make_unique<Impl>(limits, std::move(handler), std::move(serving))) {}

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

std::size_t HttpListener::buffered_body_bytes() const { return impl_->budget.in_use(); }

}  // namespace velmor::mcp
