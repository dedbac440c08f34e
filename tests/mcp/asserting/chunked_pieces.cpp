// The connection layer built with assertions on, whatever the build type (its own program, see
// tests/CMakeLists.txt): a valid chunked body whose end arrives in pieces, each its own read,
// must be served, never abort. The pauses only split the bytes into separate reads.
#ifdef NDEBUG
#error "this program checks the connection layer with assertions on"
#endif
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "velmor/mcp/http_listener.hpp"

namespace velmor::mcp {
namespace {

using namespace std::chrono_literals;

// Sends `pieces` one by one on a fresh connection, pausing between them; the answer's bytes
// until the server closes (or 20 s pass: a limit against a hang).
std::string exchange(int port, const std::vector<std::string>& pieces) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    for (const std::string& piece : pieces) {
      ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    for (ssize_t n = 1; n > 0 && ::poll(&p, 1, 20'000) > 0;)
      if ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(McpListenerAssertsThread, ChunkedBodyEndingInPiecesIsServed) {
  HttpListener listener(
      ServerLimits{},
      [](const HttpRequest& r) { return HttpResponse{.body = "got [" + r.body + "]", .content_type = "text/plain"}; },
      [](const HttpRequest&) { return Serving::worker; });
  const int port = std::get<int>(listener.bind("127.0.0.1", 0));
  std::thread serving([&] { listener.serve(); });
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string body;
  };
  const Case cases[] = {
      {"no data chunk", {head + "0\r\n", "\r", "\n"}, ""},
      {"after a data chunk", {head + "5\r\nhello\r\n", "0\r\n", "\r", "\n"}, "hello"},
      {"a trailer in pieces", {head + "2\r\nhi\r\n0\r\n", "X-T", ": 1\r", "\n", "\r", "\n"}, "hi"},
      {"byte by byte", {head, "0", "\r", "\n", "\r", "\n"}, ""},
      // The parser is handed a chunked body 16 KiB at a time: the last chunk's line past the first.
      {"past the first hand-over", {head + "3ffc\r\n" + std::string(0x3ffc, 'a') + "\r\n0\r\n", "\r\n"},
       std::string(0x3ffc, 'a')},
  };
  for (const Case& c : cases) {
    const std::string answer = exchange(port, c.pieces);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << c.what;
    EXPECT_TRUE(answer.ends_with("\r\n\r\ngot [" + c.body + "]")) << c.what << ": " << answer;
  }
  listener.stop();
  serving.join();
}

}  // namespace
}  // namespace velmor::mcp
