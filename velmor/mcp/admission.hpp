#pragma once
// How the MCP server's connection layer takes new peers (internal to velmor/mcp): the listening
// socket, the accept loop, the connection limit, and what keeps a flood or a process out of
// descriptors answered. The listener (http_listener.cpp) owns one Admission and hands each peer
// it accepts to its connections; everything here but the free functions runs on the listener's
// waiting thread, in the io_context it is given, and costs a system call or two per peer.
//
// - The connection limit, when the host gives none, is derived from the open-file limit, which
//   serving first raises from its soft to its hard value (what that means for the host:
//   server.hpp): that limit less a quarter of it, at most 256, for the host's own files; 768
//   under 1024, at most 4096.
// - Past the limit a peer is refused with the listener's 503 ("Connection: close"), which its
//   connection writes and drains before the close (admit_as); past 64 refusals in flight it is
//   answered and closed at once (refuse_at_once), so that a flood costs a bounded number of
//   descriptors and no peer waits unanswered.
// - One descriptor is held in reserve. Out of descriptors (EMFILE, ENFILE), it is let go for a
//   moment to accept, answer 503 and close one waiting peer; the next peer is awaited without
//   accepting, since accepting fails at once while no descriptor is free. Accepting that fails
//   for another reason (no memory, the reserve not won back) pauses 50 ms instead of spinning.
// - Accepted and listening descriptors are close-on-exec from the start, so no child the host
//   starts meanwhile holds one.
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <variant>

namespace velmor::mcp {

using BusyAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// The connection limit in force: `given`, or when 0 the one derived from the open-file limit,
// raised first. Once, when serving starts; the limit is the process's, any thread may ask.
std::size_t connection_limit(std::size_t given);

// How a new peer is taken, by the connections open now.
enum class Admit {
  serve,           // a connection of its own
  refuse,          // a connection that writes the 503 and drains before the close
  refuse_at_once,  // Admission::refuse_at_once
};
// `serving`: open connections less those being refused; `refusing`: those being refused.
Admit admit_as(std::size_t serving, std::size_t refusing, std::size_t max_connections);

// A descriptor held back for the moment the process has no other: let go, it lets a waiting
// peer be accepted and told 503 instead of waiting unanswered.
class ReserveDescriptor {
 public:
  ReserveDescriptor() = default;
  ~ReserveDescriptor() { release(); }
  ReserveDescriptor(const ReserveDescriptor&) = delete;
  ReserveDescriptor& operator=(const ReserveDescriptor&) = delete;

  // Whether it is held now.
  bool take();
  void release();

 private:
  int fd_ = -1;
};

class Admission {
 public:
  // Gets every peer accepted; what it throws (no memory) drops that peer alone.
  using PeerHandler = std::function<void(boost::asio::ip::tcp::socket)>;

  // `busy` is the 503 refuse_at_once writes, `scratch` where it drops what the peer sent; both
  // outlive the Admission, as `io` and `stopping` (set by the listener's stop()) do.
  Admission(boost::asio::io_context& io, const std::atomic<bool>& stopping, const BusyAnswer& busy,
            boost::asio::mutable_buffer scratch, PeerHandler on_peer);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The bound port, or why the address could not be bound. `host` is a name or an address.
  std::variant<int, std::string> bind(const std::string& host, int port);
  // Takes the reserve and starts accepting, after bind().
  void start();
  // Accepting waits out the pause of 50 ms, then goes on: also for a step of the event loop
  // that threw and so stopped it.
  void pause();
  // Whether a wait on the listening socket or on the pause is pending: accepting goes on.
  bool accepting() const { return accepting_; }
  // Holds no descriptor past the call: what the socket takes now of the 503 is written, and what
  // the peer has already sent is read, so that the close does not reset the connection under
  // the answer. Never blocks.
  void refuse_at_once(boost::asio::ip::tcp::socket socket);
  // Stops accepting for good.
  void close();

 private:
  void accept();
  // The next waiting peer; would_block when none waits.
  boost::asio::ip::tcp::socket accept_now(boost::system::error_code& ec);
  void shed();

  boost::asio::io_context& io_;
  const std::atomic<bool>& stopping_;
  const BusyAnswer& busy_;
  const boost::asio::mutable_buffer scratch_;
  const PeerHandler on_peer_;
  ReserveDescriptor reserve_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  boost::asio::steady_timer pause_{io_};
  bool accepting_ = false;
};

}  // namespace velmor::mcp
