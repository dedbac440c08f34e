// The connection layer alone (velmor/mcp/http_listener), served on a thread of its own on
// 127.0.0.1 (names carry "Thread") and asked through cpp-httplib.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mcp/gate.hpp"
#include "mcp/peer.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "velmor/mcp/http_listener.hpp"

namespace velmor::mcp {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// A step of the event loop that throws (here the test of where a request is served, which runs
// on that loop's thread) ends its connection, is logged, and serving goes on.
TEST(McpListenerThread, AStepThatThrowsIsLoggedAndServingGoesOn) {
  testkit::LogCapture logs;
  HttpListener listener(
      ServerLimits{}, [](const HttpRequest&) { return HttpResponse{.body = "served", .content_type = "text/plain"}; },
      [](const HttpRequest& request) {
        if (request.path == "/throw") throw std::runtime_error("no place for " + request.path);
        return Serving::worker;
      });
  const int port = std::get<int>(listener.bind("127.0.0.1", 0));
  std::thread serving([&] { listener.serve(); });
  constexpr int kThrows = 3;
  for (int i = 0; i < kThrows; ++i) {
    httplib::Client client("127.0.0.1", port);
    EXPECT_FALSE(client.Get("/throw")) << "its connection ends with the step";
    const httplib::Result served = client.Get("/ok");
    EXPECT_TRUE(served && served->body == "served") << "after throw " << i;
  }
  listener.stop();
  serving.join();
  EXPECT_THAT(logs.messages(), SizeIs(kThrows));
  EXPECT_THAT(logs.messages(), Each(HasSubstr("no place for /throw")));
}

// A peer that resets while its request waits for a worker leaves nothing behind: its request
// leaves the workers' queue, and its connection is freed at once, not when a worker comes to it.
TEST(McpListenerThread, PeersGoneWhileTheirRequestsWaitAreFreedAtOnce) {
  Gate gate;
  HttpListener listener(
      ServerLimits{},
      [&](const HttpRequest& request) {
        if (request.path == "/slow") gate.pass();
        return HttpResponse{.body = "served", .content_type = "text/plain"};
      },
      [](const HttpRequest&) { return Serving::worker; });
  const int port = std::get<int>(listener.bind("127.0.0.1", 0));
  std::thread serving([&] { listener.serve(); });
  const auto request = [](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  const int workers = static_cast<int>(std::max(8u, std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<Peer>> running;
  for (int i = 0; i < workers; ++i) {
    running.push_back(std::make_unique<Peer>(port));
    ASSERT_TRUE(running.back()->send(request("/slow", "")));
  }
  ASSERT_TRUE(gate.wait_inside(workers));
  ASSERT_EQ(listener.connections(), static_cast<std::size_t>(workers));

  constexpr std::size_t kGone = 64;
  const std::string body(1000, 'x');
  std::vector<std::unique_ptr<Peer>> gone;
  for (std::size_t i = 0; i < kGone; ++i) {
    gone.push_back(std::make_unique<Peer>(port));
    ASSERT_TRUE(gone.back()->send(request("/queued", body)));
  }
  ASSERT_TRUE(testkit::eventually([&] { return listener.buffered_body_bytes() == kGone * body.size(); }))
      << "every request read and queued: " << listener.buffered_body_bytes();
  EXPECT_EQ(listener.connections(), workers + kGone);
  for (auto& peer : gone) peer->leave(true);
  EXPECT_TRUE(testkit::eventually([&] { return listener.connections() == static_cast<std::size_t>(workers); }))
      << listener.connections() << " connections with every worker still busy";
  EXPECT_EQ(listener.buffered_body_bytes(), 0u);

  gate.open();
  for (auto& peer : running) EXPECT_EQ(peer->read_reply().status, 200);
  EXPECT_EQ(gate.entered(), workers);
  listener.stop();
  serving.join();
  EXPECT_EQ(listener.connections(), 0u);
}

}  // namespace
}  // namespace velmor::mcp
