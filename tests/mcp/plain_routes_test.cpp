// Plain routes beside the MCP endpoint: which Hosts reach them under an allowlist, and what a
// route that throws answers. A server on a thread of its own on 127.0.0.1, served as the
// platform's server program serves it (sdk::serve_http), and cpp-httplib clients.
#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velmor/mcp/sdk.hpp"

namespace velmor::mcp {
namespace {

using namespace std::chrono_literals;

class McpPlainRoutesThreadTest : public ::testing::Test {
 protected:
  McpPlainRoutesThreadTest() : server_("velmor-test") {
    server_.add_route("GET", "/health", [](const HttpRequest&) { return HttpResponse{.body = R"({"status": "healthy"})"}; });
    server_.add_route("POST", "/throws", [](const HttpRequest& request) -> HttpResponse {
      throw std::runtime_error(request.body);
    });
  }
  ~McpPlainRoutesThreadTest() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void serve(const std::vector<std::string>& allowed_hosts) {
    thread_ = std::thread([this, allowed_hosts] { sdk::serve_http(server_, "127.0.0.1", 0, "streamable-http", allowed_hosts); });
    port_ = server_.wait_until_listening(30s).value();
  }

  MCPServer server_;
  std::thread thread_;
  int port_ = 0;
};

// The platform asks /health on 127.0.0.1 whatever the allowlist; the MCP endpoint keeps to the
// allowlist, the loopback names included, and the Origin check holds on every path.
TEST_F(McpPlainRoutesThreadTest, LoopbackNamesReachPlainRoutesButNotTheEndpoint) {
  serve({"mcp.example.com"});
  const std::string initialize =
      R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-11-25"}})";
  struct Case {
    httplib::Headers headers;
    int health, nowhere, endpoint;  // the status of GET /health, GET /nowhere, an initialize
  };
  const Case cases[] = {
      {{}, 200, 404, 421},  // the client's own Host: 127.0.0.1 and the port
      {{{"Host", "127.0.0.1"}}, 200, 404, 421},
      {{{"Host", "localhost:8100"}}, 200, 404, 421},
      {{{"Host", "LocalHost"}}, 200, 404, 421},
      {{{"Host", "[::1]:8100"}}, 200, 404, 421},
      {{{"Host", "mcp.example.com:8100"}}, 200, 404, 200},
      {{{"Host", "127.0.0.2"}}, 421, 421, 421},
      {{{"Host", "[0:0:0:0:0:0:0:1]"}}, 421, 421, 421},  // an address is compared as text
      {{{"Host", "localhost.evil.example"}}, 421, 421, 421},
      {{{"Host", "evil.example"}}, 421, 421, 421},
      {{{"Host", "127.0.0.1"}, {"Origin", "http://evil.example"}}, 403, 403, 421},
  };
  httplib::Client client("127.0.0.1", port_);
  for (const Case& c : cases) {
    const std::string what = c.headers.empty() ? "(the client's Host)" : c.headers.begin()->second;
    const auto health = client.Get("/health", c.headers);
    const auto nowhere = client.Get("/nowhere", c.headers);
    const auto endpoint = client.Post("/mcp", c.headers, initialize, "application/json");
    ASSERT_TRUE(health && nowhere && endpoint) << what;
    EXPECT_EQ(health->status, c.health) << what;
    EXPECT_EQ(nowhere->status, c.nowhere) << what;
    EXPECT_EQ(endpoint->status, c.endpoint) << what;
  }
}

// A route's exception message is outside text as much as any other it quotes (here the body it
// was sent): its 500 quotes the start of it and how long it was.
TEST_F(McpPlainRoutesThreadTest, AThrowingRoutesMessageIsCut) {
  serve({});
  httplib::Client client("127.0.0.1", port_);
  const auto r = client.Post("/throws", std::string(100'000, 'b'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_LT(r->body.size(), 200u) << r->body.substr(0, 200);
  EXPECT_NE(r->body.find("bbb... (cut, 100000 bytes)"), std::string::npos) << r->body.substr(0, 200);
}

}  // namespace
}  // namespace velmor::mcp
