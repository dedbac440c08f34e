// The connection layer alone (velmor/mcp/http_listener), served on a thread of its own on
// 127.0.0.1 (names carry "Thread") and asked through cpp-httplib.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace velmor::mcp
