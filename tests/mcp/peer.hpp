#pragma once
// A client connection for tests on the wire, byte by byte, through a raw socket on 127.0.0.1:
// it sends what a test writes, reads answers as HTTP frames them, and goes away as a peer may
// (a reset, a close, a shut sending side).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::mcp {

// How long a peer waits for the server by default: a limit against a hang, never a measure.
inline constexpr std::chrono::milliseconds kPeerWaits{20'000};

struct RawReply {
  int status = 0;  // 0: closed or nothing within the limit
  std::string head{};
  std::string body{};
  bool closes() const { return head.find("\r\nConnection: close\r\n") != std::string::npos; }
};

// One client connection, byte by byte.
class Peer {
 public:
  // Its socket only, connected later.
  Peer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  explicit Peer(int port) : Peer() { connect(port); }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // A receive buffer as small as the system allows, set before connect(): a peer that reads
  // nothing then leaves an answer of more than a few pages unwritten in the server.
  void shrink_receive_buffer() {
    const int bytes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  void connect(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
  }

  // Goes away while the server may still owe an answer: with a reset, or an orderly close.
  void leave(bool reset) {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    if (reset) ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

  // Shuts the sending side, as `nc -N` does once its input ends: the peer still reads.
  void shut_sending() { ::shutdown(fd_, SHUT_WR); }

  // False once the server has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One byte of urgent (out-of-band) data, which the server's stream never carries.
  bool send_urgent(char byte) { return ::send(fd_, &byte, 1, MSG_OOB | MSG_NOSIGNAL) == 1; }

  // One answer: head and a body of its Content-Length.
  RawReply read_reply(std::chrono::milliseconds limit = kPeerWaits) {
    const auto end = std::chrono::steady_clock::now() + limit;
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos)
      if (receive(end) != Got::bytes) return {};
    RawReply reply{.head = in_.substr(0, head_end + 2)};
    reply.status = std::atoi(reply.head.c_str() + reply.head.find(' ') + 1);
    const size_t at = text_lower(reply.head).find("\r\ncontent-length:");
    const size_t length = at == std::string::npos ? 0 : std::strtoul(reply.head.c_str() + at + 17, nullptr, 10);
    while (in_.size() < head_end + 4 + length)
      if (receive(end) != Got::bytes) return {};
    reply.body = in_.substr(head_end + 4, length);
    in_.erase(0, head_end + 4 + length);
    return reply;
  }

  // Whether the server ends the connection (end of stream or reset) within `limit`; what comes
  // before is dropped.
  bool closed_within(std::chrono::milliseconds limit = kPeerWaits) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Got got;
    while ((got = receive(end)) == Got::bytes) {
    }
    return got == Got::closed;
  }

  // All the server sends until it ends the connection; what came within `limit` if it does not.
  std::string read_to_end(std::chrono::milliseconds limit = kPeerWaits) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (receive(end) == Got::bytes) {
    }
    return std::exchange(in_, {});
  }

  // Whether bytes (or the end) arrive within `limit`; nothing is taken off the wire.
  bool readable_within(std::chrono::milliseconds limit = kPeerWaits) {
    pollfd p{fd_, POLLIN, 0};
    return !in_.empty() || ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  // Nothing ended the connection so far: no end of stream or reset is waiting to be read.
  bool still_open() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  static std::string text_lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  enum class Got { bytes, closed, timeout };
  // More bytes before `end`, or the end of the stream (a reset included), or nothing.
  Got receive(std::chrono::steady_clock::time_point end) {
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return Got::timeout;
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return Got::closed;
    in_.append(buffer, static_cast<size_t>(n));
    return Got::bytes;
  }

  int fd_;
  std::string in_;
};

}  // namespace velmor::mcp
