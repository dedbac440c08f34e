#include "velmor/mcp/http_listener.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_set>

#include "velmor/mcp/http_body.hpp"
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
// Accepting failed (out of descriptors, say): try again after this pause instead of spinning.
constexpr auto kAcceptPause = 50ms;

constexpr std::string_view kRefusal =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 1\r\nContent-Type: text/plain\r\n"
    "Content-Length: 37\r\n\r\nService Unavailable: too many clients\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

class BodyFaultCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "velmor.mcp.body"; }
  std::string message(int) const override { return "request body refused"; }
};
const BodyFaultCategory& body_fault_category() {
  static const BodyFaultCategory category;
  return category;
}
error_code to_error(BodyFault fault) {
  return fault == BodyFault::none ? error_code() : error_code(static_cast<int>(fault), body_fault_category());
}

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

struct BodyRules {
  std::size_t cap;
  BodyBudget& budget;
};

// A Beast body that decodes and caps as the parser hands over raw bytes.
struct DecodedBody {
  struct value_type {
    const BodyRules* rules = nullptr;
    std::unique_ptr<BodyDecoder> decoder;  // once the body starts
  };

  class reader {
   public:
    // Made with the parser, before the headers are read: the coding is looked up in init().
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>& header, value_type& body)
        : body_(body), coding_([&header] { return view(header[bhttp::field::content_encoding]); }) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      const std::string_view coding = coding_();
      body_.decoder = std::make_unique<BodyDecoder>(coding, body_.rules->cap, body_.rules->budget);
      if (length) body_.decoder->expect(static_cast<std::size_t>(*length));
      ec = to_error(body_.decoder->fault());
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      std::size_t used = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        ec = to_error(body_.decoder->put({static_cast<const char*>(b.data()), b.size()}));
        if (ec) return used;
        used += b.size();
      }
      return used;
    }
    // Also called for a request without body, where init never was.
    void finish(error_code& ec) { ec = body_.decoder ? to_error(body_.decoder->finish()) : error_code(); }

   private:
    value_type& body_;
    std::function<std::string_view()> coding_;
  };
};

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

std::string path_of(beast::string_view target) { return std::string(view(target).substr(0, view(target).find('?'))); }

class Connection;

}  // namespace

struct HttpListener::Impl {
  Impl(ServerLimits l, RequestHandler h)
      : limits(l),
        handler(std::move(h)),
        rules{limits.max_body_bytes, budget},
        workers(std::max(8u, std::thread::hardware_concurrency())) {}

  void accept();
  void close_all();

  const ServerLimits limits;
  const RequestHandler handler;
  BodyBudget budget{limits.body_budget_bytes};
  const BodyRules rules;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  asio::thread_pool workers;
  std::array<char, 16 * 1024> scratch{};  // drained bytes land here: one I/O thread
  // The waiting thread's alone.
  std::unordered_set<Connection*> open;
  std::size_t serving = 0;  // open connections less those being refused
  bool stopping = false;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpListener::Impl& server, tcp::socket socket, bool refuse)
      : server_(server), socket_(std::move(socket)), deadline_(server.io), refusing_(refuse) {
    server_.open.insert(this);
    if (!refusing_) ++server_.serving;
  }
  ~Connection() {
    server_.open.erase(this);
    if (!refusing_) --server_.serving;
  }

  void start() {
    if (!refusing_) return await_request();
    arm(server_.limits.body_timeout);
    asio::async_write(socket_, asio::buffer(kRefusal.data(), kRefusal.size()),
                      [self = shared_from_this()](error_code ec, std::size_t) {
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
  void arm(std::chrono::milliseconds limit) {
    deadline_.expires_after(limit);
    deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->deadline_.expiry() <= asio::steady_timer::clock_type::now()) self->close();
    });
  }

  void await_request() {
    if (buffer_.size() > 0) return read_header();  // pipelined: the next request is here
    buffer_.shrink_to_fit();
    arm(server_.limits.idle_timeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec) return self->close();
      self->read_header();
    });
  }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(server_.limits.max_body_bytes);
    parser_->get().body().rules = &server_.rules;
    arm(server_.limits.header_timeout);
    bhttp::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->fail(ec);
      self->read_body();
    });
  }

  void read_body() {
    const auto& request = parser_->get();
    if (request.count(bhttp::field::transfer_encoding) && !parser_->chunked())
      return refuse(plain(501, "Not Implemented: Transfer-Encoding other than chunked\n"));
    if (parser_->is_done()) return dispatch();
    arm(server_.limits.body_timeout);
    if (text::ascii_lower(view(request[bhttp::field::expect])) == "100-continue") {
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->read_rest();
                        });
      return;
    }
    read_rest();
  }

  void read_rest() {
    bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->fail(ec);
      self->dispatch();
    });
  }

  void fail(const error_code& ec) {
    parser_.reset();  // what was read of the body leaves the budget now
    if (std::optional<HttpResponse> refusal = refusal_for(ec); refusal && !server_.stopping) return refuse(*refusal);
    close();
  }

  // Hands the request to a worker; its answer comes back to this thread to be written.
  void dispatch() {
    deadline_.cancel();
    auto& message = parser_->get();
    HttpRequest request{std::string(view(message.method_string())), path_of(message.target()), {}, {}};
    for (const auto& field : message) request.headers.emplace_back(view(field.name_string()), view(field.value()));
    std::unique_ptr<BodyDecoder> body = std::move(message.body().decoder);
    if (body) {
      request.body = body->take();
      request.take_room = [decoder = body.get()](std::size_t bytes) { return decoder->reserve(bytes); };
    }
    keep_alive_ = message.keep_alive();
    head_ = message.method() == bhttp::verb::head;
    version_ = message.version();
    parser_.reset();
    asio::post(server_.workers, [self = shared_from_this(), request = std::move(request), body = std::move(body),
                                 work = asio::make_work_guard(server_.io)]() mutable {
      HttpResponse response = self->answer(request);
      request = {};
      body.reset();  // the body's bytes leave the budget before the answer is written
      asio::io_context& io = self->server_.io;
      asio::post(io, [self = std::move(self), response = std::move(response)]() mutable {
        self->reply(std::move(response), self->keep_alive_);
      });
    });
  }

  HttpResponse answer(const HttpRequest& request) const {
    try {
      return server_.handler(request);
    } catch (const std::exception& e) {
      return plain(500, std::string("Internal Server Error: ") + e.what() + "\n");
    }
  }

  void refuse(HttpResponse response) {
    head_ = false;
    version_ = 11;
    reply(std::move(response), false);
  }

  void reply(HttpResponse answer, bool keep_alive) {
    keep_alive = keep_alive && !server_.stopping;
    response_.emplace(static_cast<bhttp::status>(answer.status), version_);
    for (const auto& [name, value] : answer.headers) response_->insert(name, value);
    if (!answer.content_type.empty()) response_->set(bhttp::field::content_type, answer.content_type);
    response_->keep_alive(keep_alive);
    response_->body() = std::move(answer.body);
    if (answer.status != 204 && answer.status != 304 && answer.status >= 200) response_->prepare_payload();
    if (head_) response_->body().clear();
    arm(server_.limits.body_timeout);
    bhttp::async_write(socket_, *response_, [self = shared_from_this(), keep_alive](error_code ec, std::size_t) {
      self->response_.reset();
      if (ec) return self->close();
      if (keep_alive) return self->await_request();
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
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  std::size_t drained_ = 0;
};

}  // namespace

void HttpListener::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
      accept_pause.expires_after(kAcceptPause);
      accept_pause.async_wait([this](error_code wait_ec) {
        if (!wait_ec && !stopping) accept();
      });
      return;
    }
    std::make_shared<Connection>(*this, std::move(socket), serving >= limits.max_connections)->start();
    accept();
  });
}

void HttpListener::Impl::close_all() {
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  for (Connection* c : open) c->close();
}

HttpListener::HttpListener(ServerLimits limits, RequestHandler handler)
    : impl_(std::make_unique<Impl>(limits, std::move(handler))) {}

HttpListener::~HttpListener() { impl_->workers.join(); }

std::variant<int, std::string> HttpListener::bind(const std::string& host, int port) {
  error_code ec;
  tcp::resolver resolver(impl_->io);
  const auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec) return ec.message();
  for (const auto& entry : endpoints) {
    tcp::acceptor& a = impl_->acceptor;
    error_code ignored;
    a.close(ignored);
    if (a.open(entry.endpoint().protocol(), ec) || a.set_option(tcp::acceptor::reuse_address(true), ec) ||
        a.bind(entry.endpoint(), ec) || a.listen(asio::socket_base::max_listen_connections, ec))
      continue;
    return static_cast<int>(a.local_endpoint().port());
  }
  return ec ? ec.message() : "no address";
}

void HttpListener::serve() {
  impl_->accept();
  impl_->io.run();  // until stopped and every connection and handler is done
  impl_->workers.join();
}

void HttpListener::stop() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->close_all(); });
}

std::size_t HttpListener::buffered_body_bytes() const { return impl_->budget.in_use(); }

}  // namespace velmor::mcp
