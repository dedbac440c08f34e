#include "velmor/mcp/connection.hpp"

#include <poll.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "velmor/mcp/jsonrpc.hpp"
#include "velmor/mcp/transport_security.hpp"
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

using Parser = RequestParser;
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
      case BodyFault::ledger_full: return plain(503, "Service Unavailable: too many request bodies at once\n");
      case BodyFault::none: break;
    }
  }
  if (ec == bhttp::error::body_limit) return plain(413, "Payload Too Large\n");
  if (ec == bhttp::error::header_limit)
    return plain(431, "Request Header Fields Too Large: a header takes at most " + std::to_string(kHeaderLimit / 1024) +
                          " KiB and " + std::to_string(RequestParser::kMaxHeaderFields) + " fields\n");
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) return plain(400, "Bad Request\n");
  return std::nullopt;
}

// The peer's address as text; empty when the socket has none (its peer already gone).
std::string address_of(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  return ec ? std::string() : peer.address().to_string();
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

// Whether every Content-Encoding field names no coding (http_body.hpp), or there is none.
bool names_no_coding(const bhttp::fields& fields) {
  const auto [first, last] = fields.equal_range(bhttp::field::content_encoding);
  return std::all_of(first, last, [](const auto& field) { return uncoded(view(field.value())); });
}

// The answer to a coded body: the one coding taken here named, as RFC 9110 (15.5.16) asks.
HttpResponse coded_body_refused() {
  HttpResponse refusal = plain(415, "Unsupported Media Type: request bodies are taken in no content coding\n");
  refusal.headers.emplace_back("Accept-Encoding", "identity");
  return refusal;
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

// What a peer's socket says now, without waiting. An error or hang-up comes unasked.
enum class PeerNow {
  quiet,  // nothing came
  sent,   // bytes, the end of its stream or urgent data wait
  gone,   // an error or hang-up: reset, or closed here
};
PeerNow peer_now(int socket) {
  pollfd p{.fd = socket, .events = POLLIN | POLLPRI, .revents = 0};
  if (::poll(&p, 1, 0) < 0) return PeerNow::quiet;  // interrupted or short of memory: nothing known
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return PeerNow::gone;
  return p.revents ? PeerNow::sent : PeerNow::quiet;
}

}  // namespace

void RequestParser::on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                                  error_code& ec) {
  if (is_header_done()) return;  // a trailer's
  if (++fields_ > kMaxHeaderFields) {
    ec = bhttp::error::header_limit;
    return;
  }
  get().insert(name, name_string, value);
}

ConnectionHost::ConnectionHost(ServerLimits l, RequestHandler h, ServingTest st, GiveBack gb)
    : limits(l),
      handler(std::move(h)),
      serving_test(std::move(st)),
      give_back(std::move(gb)),
      busy(framed(too_many_clients(), 11, false)) {}

Connection::Connection(ConnectionHost& server, tcp::socket socket, ConnectionSlot::Kind kind)
    : server_(server),
      slot_(server.ledger, kind),
      socket_(std::move(socket)),
      remote_address_(address_of(socket_)),
      deadline_(server.io),
      buffer_(kReadBufferBytes) {
  server_.open.insert(this);
}

Connection::~Connection() {
  server_.open.erase(this);
  if (server_.connection_fall.fell(server_.open.size())) server_.give_back_on_a_worker();
}

void Connection::start() {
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

void Connection::close() {
  state_ = State::closed;
  error_code ignored;
  socket_.close(ignored);
  deadline_.cancel();
}

void Connection::serve(Task task) {
  Connection& self = *task.connection;
  std::optional<HttpResponse> response;
  ByteHold hold;
  if (!self.server_.stopping && peer_now(task.peer) != PeerNow::gone) {
    const std::size_t received = task.request.body.size();  // not what its parsed form was allowed
    response = self.answer(task.request);
    task.request = {};
    hold = self.hold_answer(*response, task.body.get());
    task.body.reset();  // what the answer did not take over leaves the ledger now
    if (received >= memory::kLargeRequest) self.server_.give_back_now();
  }
  self.server_.handler_done();
  // Also with no answer: the last reference goes back to the waiting thread.
  asio::post(self.server_.io, [connection = std::move(task.connection), response = std::move(response),
                               hold = std::move(hold)]() mutable {
    if (!response) return connection->close();
    connection->reply(std::move(*response), connection->keep_alive_, std::move(hold));
  });
}

void Connection::arm(std::chrono::milliseconds limit) {
  deadline_.expires_after(limit);
  deadline_.async_wait([weak = weak_from_this()](error_code ec) {
    const std::shared_ptr<Connection> self = weak.lock();
    if (self && !ec && self->deadline_.expiry() <= asio::steady_timer::clock_type::now()) self->close();
  });
}

void Connection::await_request(std::chrono::milliseconds limit) {
  if (buffer_.size() > 0) return read_header();  // pipelined: the next request is here
  state_ = State::awaiting;
  buffer_.shrink_to_fit();
  arm(limit);
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec) return self->close();
    self->read_header();
  });
}

void Connection::read_header() {
  state_ = State::reading;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // Set once the header is read, so that its checks come first. No limit at all would be
  // boost::none, which Beast 1.74 compares with a Content-Length as less than any.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  arm(server_.limits.header_timeout);
  bhttp::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) return self->fail(ec);
    self->read_body();
  });
}

void Connection::read_body() {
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
  request_.remote_address = remote_address_;
  request_.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) request_.headers.emplace_back(view(field.name_string()), view(field.value()));
  keep_alive_ = message.keep_alive();
  version_ = message.version();
  const bool expects_continue =
      version_ >= 11 && text::ascii_lower(view(message[bhttp::field::expect])) == "100-continue";
  const bool coded = !names_no_coding(message);
  // The header is held once, as request_, while the body comes: the parser's framing is its own.
  parser_->get().clear();
  serving_ = server_.serving_test(request_);
  if (parser_->is_done()) return dispatch();
  // Answered from the header: none of the body is read.
  if (serving_ == Serving::from_header) return reply_and_close(answer(request_));
  if (coded) return reply_and_close(coded_body_refused());  // so, too, none of the body is read
  const auto length = parser_->content_length();
  if (length.value_or(0) > server_.limits.max_body_bytes) return fail(bhttp::error::body_limit);
  parser_->body_limit(server_.limits.max_body_bytes);
  auto body = std::make_unique<RequestBody>(server_.limits.max_body_bytes, server_.ledger);
  if (length) {
    if (const BodyFault fault = body->announce_length(static_cast<std::size_t>(*length)); fault != BodyFault::none)
      return fail(to_error(fault));
  }
  parser_->get().body().body = std::move(body);
  arm(server_.limits.body_timeout);
  if (expects_continue) {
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

void Connection::read_rest() {
  parser_->eager(true);
  while (parse_now(*parser_, buffer_.size())) {
    const std::size_t window = parser_->chunked() ? std::min(buffer_.size(), kHeaderLimit) : buffer_.size();
    error_code ec;
    const std::size_t used = parser_->put(asio::const_buffer(buffer_.data().data(), window), ec);
    buffer_.consume(used);
    if (!ec && parser_->is_done()) return dispatch();
    if (ec && ec != bhttp::error::need_more) return fail(ec);
    if (used == 0 && window == kHeaderLimit)
      return refuse(plain(400, "Bad Request: a chunk line or trailer section past 16 KiB\n"));
    if (used == 0 || !parser_->chunked()) break;
  }
  if (buffer_.size() == buffer_.max_size()) return fail(bhttp::error::buffer_overflow);
  socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadBufferBytes)),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            if (ec) return self->fail(ec);
                            self->buffer_.commit(n);
                            self->read_rest();
                          });
}

void Connection::fail(const error_code& ec) { refuse(refusal_for(ec)); }

void Connection::refuse(std::optional<HttpResponse> refusal) {
  head_ = parser_ && parser_->get().method() == bhttp::verb::head;  // once its request line was read
  parser_.reset();  // what was read of the body leaves the ledger now
  if (refusal && !server_.stopping) return reply_and_close(std::move(*refusal));
  close();
}

void Connection::dispatch() {
  deadline_.cancel();  // the workers' time is not the peer's
  HttpRequest request = std::move(request_);
  std::unique_ptr<RequestBody> body = std::move(parser_->get().body().body);
  if (body) {
    request.body = body->take();
    request.take_room = [held = body.get()](std::size_t bytes) { return held->take_room(bytes); };
  }
  parser_.reset();
  if (serving_ != Serving::worker) {
    HttpResponse response = answer(request);
    ByteHold hold = hold_answer(response, body.get());
    return reply(std::move(response), keep_alive_, std::move(hold));
  }
  state_ = State::with_workers;
  server_.enqueue({shared_from_this(), std::move(request), std::move(body), socket_.native_handle()});
  watch_peer(false);
}

// Each wait re-arms the socket's readiness in the reactor (an EPOLL_CTL_MOD in Asio), so a reset
// that came before it wakes it at once.
void Connection::watch_peer(bool spoke) {
  socket_.async_wait(spoke ? tcp::socket::wait_error : tcp::socket::wait_read,
                     [self = shared_from_this(), watch = ++watches_, spoke](error_code ec) {
                       if (ec || watch != self->watches_ || self->state_ != State::with_workers) return;  // stale
                       switch (peer_now(self->socket_.native_handle())) {
                         case PeerNow::gone: return self->peer_gone();
                         case PeerNow::quiet: return self->watch_peer(spoke);
                         case PeerNow::sent:
                           if (!spoke) return self->watch_peer(true);
                           return;  // urgent data, which would wake every wait: the worker's check remains
                       }
                     });
}

void Connection::peer_gone() {
  server_.withdraw(*this);
  close();
}

ByteHold Connection::hold_answer(const HttpResponse& response, RequestBody* body) const {
  const std::size_t n = answer_bytes(response);
  return body ? body->hand_over(n) : ByteHold(server_.ledger).split(n);
}

HttpResponse Connection::answer(const HttpRequest& request) const {
  try {
    return server_.handler(request);
  } catch (const std::exception& e) {
    return plain(500, "Internal Server Error: " + jsonrpc::excerpt(e.what()) + "\n");
  } catch (...) {
    return plain(500, "Internal Server Error\n");
  }
}

void Connection::reply_and_close(HttpResponse response) {
  version_ = 11;
  // Nothing more is read into the buffer (the drain drops what comes): what it holds of the
  // peer's bytes, and the header read from them, go now, not with the close after the drain.
  buffer_.clear();
  buffer_.shrink_to_fit();
  parser_.reset();
  request_ = {};
  ByteHold hold = hold_answer(response, nullptr);
  reply(std::move(response), false, std::move(hold));
}

void Connection::reply(HttpResponse answer, bool keep_alive, ByteHold hold) {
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

void Connection::close_politely() {
  state_ = State::draining;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  arm(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime));
  drain();
}

void Connection::drain() {
  socket_.async_read_some(asio::buffer(server_.scratch), [self = shared_from_this()](error_code ec, std::size_t n) {
    self->drained_ += n;
    if (ec || self->drained_ >= kDrainBytes) return self->close();
    self->drain();
  });
}

}  // namespace velmor::mcp
