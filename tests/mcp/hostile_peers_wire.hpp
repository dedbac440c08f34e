#pragma once
// Raw HTTP/1.1 over a loopback socket, for the hostile-peers matrix (hostile_peers.hpp): what a
// peer sends byte by byte and the answers it reads. Every step has a deadline, so that a peer
// the server holds, or one the matrix is done with, never waits for good. No test framework
// here: the matrix's benchmark uses it too.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::mcp::hostile {

using Clock = std::chrono::steady_clock;

struct Reply {
  int status = 0;  // 0: none came (closed, reset, or the deadline passed)
  std::string head{};
  std::string body{};

  // The first value of the field `name` (written in lower case), trimmed of blanks.
  std::optional<std::string> field(std::string_view name) const {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lower.find("\r\n" + std::string(name) + ":");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = head.find_first_not_of(' ', at + 3 + name.size());
    const std::size_t to = head.find("\r\n", at + 2);
    return from < to ? head.substr(from, head.find_last_not_of(' ', to - 1) + 1 - from) : "";
  }
};

// One client connection to 127.0.0.1.
class Wire {
 public:
  // A receive buffer as small as the system allows: an answer the peer leaves unread then stays
  // in the server, past the few pages the kernel takes of it. `from`: the address it comes from
  // (host order), another of the loopback network's for a peer the server must tell from the
  // client (127.0.0.1); its port is chosen at the connect, as for any connection.
  explicit Wire(int port, bool small_receive_buffer = false, in_addr_t from = INADDR_LOOPBACK)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int least = 1, yes = 1;
    if (small_receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
    const sockaddr_in source{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {.s_addr = htonl(from)}, .sin_zero = {}};
    const bool bound = from == INADDR_LOOPBACK ||
                       (::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes) == 0 &&
                        ::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0);
    const sockaddr_in loopback{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)),
                               .sin_addr = {.s_addr = htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    connected_ = fd_ >= 0 && bound && ::connect(fd_, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) == 0;
  }
  ~Wire() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool connected() const { return connected_; }

  // False once the server closed or reset the connection, or stopped taking bytes until `deadline`.
  bool send(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_for(POLLOUT, deadline)) return false;
      } else if (n == 0 || errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  // The next answer, framed by its Content-Length; status 0 when none comes by `deadline`.
  Reply read_reply(Clock::time_point deadline) {
    std::size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!receive(deadline)) return {};
    Reply reply{.head = in_.substr(0, head_end + 2)};
    reply.status = std::atoi(reply.head.c_str() + reply.head.find(' ') + 1);
    const std::size_t length = std::strtoul(reply.field("content-length").value_or("0").c_str(), nullptr, 10);
    while (in_.size() < head_end + 4 + length)
      if (!receive(deadline)) return {};
    reply.body = in_.substr(head_end + 4, length);
    in_.erase(0, head_end + 4 + length);
    return reply;
  }

  // Whether bytes (or the end of the stream) arrive by `deadline`; nothing is taken off the wire.
  bool readable_by(Clock::time_point deadline) { return !in_.empty() || wait_for(POLLIN, deadline); }

  // Ends the sending side, as `nc -N` and some proxies do after a whole request.
  void shut_sending() { ::shutdown(fd_, SHUT_WR); }

  // Leaves with a reset, whatever the server still owes.
  void reset() {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool wait_for(short events, Clock::time_point deadline) {
    pollfd p{fd_, events, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0;
  }
  // More bytes before `deadline`; false at the end of the stream, a reset or the deadline.
  bool receive(Clock::time_point deadline) {
    char buffer[16384];
    if (!wait_for(POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) in_.append(buffer, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }

  int fd_;
  bool connected_ = false;
  std::string in_;
};

// A request as a client on this machine writes it: Host 127.0.0.1, `fields` (each line ending
// in CRLF), and a Content-Length whenever there is a body.
inline std::string request(std::string_view method, std::string_view path, std::string_view fields = "",
                           std::string_view body = "") {
  std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     std::string(fields);
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

// A POST of `body` to the MCP endpoint.
inline std::string mcp_post(std::string_view body, std::string_view fields = "") {
  return request("POST", "/mcp",
                 "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" +
                     std::string(fields),
                 body);
}

// A POST's head alone, its body to follow framed by `framing` (a Content-Length or chunked line).
inline std::string mcp_post_head(std::string_view framing) {
  return request("POST", "/mcp", "Content-Type: application/json\r\n" + std::string(framing));
}

}  // namespace velmor::mcp::hostile
