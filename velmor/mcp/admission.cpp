#include "velmor/mcp/admission.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

namespace velmor::mcp {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
namespace errc = boost::system::errc;
using namespace std::chrono_literals;

// Refusals draining at once; past them a peer is told 503 and closed at once.
constexpr std::size_t kRefusalsInFlight = 64;
// Accepting failed for want of memory or a descriptor that the reserve could not win back: try
// again after this pause instead of spinning.
constexpr auto kAcceptPause = 50ms;
// The connection limit derived from the open-file limit: that limit less room for the host's
// own files (a quarter of it, at most kHostFilesRoom), and no more than this.
constexpr std::size_t kDerivedConnectionsAtMost = 4096;
constexpr std::size_t kHostFilesRoom = 256;

// Raises the soft open-file limit as far as the hard one allows; the soft limit in force after.
std::size_t raise_open_file_limit() {
  constexpr rlim_t kSoughtWhenUnbounded = rlim_t{1} << 20;
  rlimit limit{1024, 1024};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kSoughtWhenUnbounded : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0)
    limit = raised;
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

// As acceptor::open, with a descriptor that no child the host starts inherits.
error_code open_close_on_exec(tcp::acceptor& acceptor, const tcp& protocol, error_code& ec) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return ec;
  }
  if (acceptor.assign(protocol, fd, ec)) ::close(fd);
  return ec;
}

}  // namespace

std::size_t connection_limit(std::size_t given) {
  const std::size_t open_files = raise_open_file_limit();
  if (given) return given;
  return std::min(kDerivedConnectionsAtMost, open_files - std::min(open_files / 4, kHostFilesRoom));
}

Admit admit_as(std::size_t serving, std::size_t refusing, std::size_t max_connections) {
  if (serving < max_connections) return Admit::serve;
  return refusing < kRefusalsInFlight ? Admit::refuse : Admit::refuse_at_once;
}

bool ReserveDescriptor::take() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

void ReserveDescriptor::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Admission::Admission(asio::io_context& io, const std::atomic<bool>& stopping, const BusyAnswer& busy,
                     asio::mutable_buffer scratch, PeerHandler on_peer)
    : io_(io), stopping_(stopping), busy_(busy), scratch_(scratch), on_peer_(std::move(on_peer)) {}

std::variant<int, std::string> Admission::bind(const std::string& host, int port) {
  error_code ec;
  tcp::resolver resolver(io_);
  const auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec) return ec.message();
  for (const auto& entry : endpoints) {
    error_code ignored;
    acceptor_.close(ignored);
    if (open_close_on_exec(acceptor_, entry.endpoint().protocol(), ec) ||
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec) || acceptor_.bind(entry.endpoint(), ec) ||
        acceptor_.listen(asio::socket_base::max_listen_connections, ec))
      continue;
    return static_cast<int>(acceptor_.local_endpoint().port());
  }
  return ec ? ec.message() : "no address";
}

void Admission::start() {
  reserve_.take();
  error_code ignored;
  acceptor_.non_blocking(true, ignored);  // shed() accepts the peer that woke it, if it still waits
  accept();
}

void Admission::accept() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    accepting_ = false;
    if (stopping_ || !acceptor_.is_open()) return;
    tcp::socket socket = ec ? tcp::socket(io_) : accept_now(ec);
    // Another wake-up took the peer, or it left before it was taken: wait for the next.
    if (ec == asio::error::would_block || ec == asio::error::connection_aborted || ec == asio::error::interrupted)
      return accept();
    if (ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system) return shed();
    if (ec) return pause();
    try {
      on_peer_(std::move(socket));
    } catch (...) {  // out of memory: this connection is dropped, the next ones are still taken
    }
    accept();
  });
  accepting_ = true;
}

void Admission::refuse_at_once(tcp::socket socket) {
  error_code ignored;
  socket.non_blocking(true, ignored);
  boost::beast::http::write(socket, busy_, ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.read_some(scratch_, ignored);
  socket.close(ignored);
}

// Asio's own accept would leave the descriptor to any child the host starts meanwhile.
tcp::socket Admission::accept_now(error_code& ec) {
  tcp::socket socket(io_);
  const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return socket;
  }
  socket.assign(acceptor_.local_endpoint(ec).protocol(), fd, ec);
  if (ec) ::close(fd);
  return socket;
}

// The reserve is let go for a moment, so that the waiting peer is accepted, told 503 and closed;
// the next one is awaited without accepting, since accepting fails at once while no descriptor
// is free, whether a peer waits or not. Once descriptors are back, that accept serves it.
void Admission::shed() {
  reserve_.release();
  error_code ec;
  tcp::socket socket = accept_now(ec);
  if (!ec) refuse_at_once(std::move(socket));
  if (!reserve_.take()) return pause();
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code wait_ec) {
    accepting_ = false;
    if (!wait_ec && !stopping_) accept();
  });
  accepting_ = true;
}

void Admission::pause() {
  pause_.expires_after(kAcceptPause);
  pause_.async_wait([this](error_code ec) {
    accepting_ = false;
    if (ec || stopping_) return;
    reserve_.take();
    accept();
  });
  accepting_ = true;
}

void Admission::close() {
  error_code ignored;
  acceptor_.close(ignored);
  pause_.cancel();
}

}  // namespace velmor::mcp
