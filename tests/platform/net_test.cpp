#include "velmor/platform/net.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/http_server.hpp"
#include "velmor/support/errors.hpp"

using namespace velmor;

namespace {

class NetTest : public platform_test::PlatformTest {};

TEST_F(NetTest, BodyComesBackAsBytesAfterRedirects) {
  testkit::HttpServer server;
  const std::string bytes = "solvers:\n  a: {tier: validated}\n" + std::string("\0\xff", 2);
  server.on("GET", "/registry.yaml", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "application/yaml");
  });
  server.on("GET", "/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.url("/registry.yaml"));
  });
  EXPECT_EQ(platform::urlopen(server.url("/registry.yaml"), 10), bytes);
  EXPECT_EQ(platform::urlopen(server.url("/moved"), 10), bytes);
}

TEST_F(NetTest, EveryFailureRaisesWithATextThatDescribesIt) {
  testkit::HttpServer server;
  server.on("GET", "/slow", [&](const httplib::Request&, httplib::Response&) { server.stall(); });
  server.on("GET", "/broken", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("oops", "text/plain");
  });
  struct Case {
    std::string url;
    double timeout;
    std::string says;
  } cases[] = {
      {server.url("/missing"), 10, "HTTP Error 404"},
      {"http://me:secret@127.0.0.1:" + std::to_string(server.port()) + "/missing", 10,
       "HTTP Error 404: http://me@127.0.0.1:" + std::to_string(server.port()) + "/missing"},
      {server.url("/broken"), 10, "HTTP Error 500"},
      {server.url("/slow"), 0.2, ""},
      {"http://127.0.0.1:" + std::to_string(testkit::unused_loopback_port()) + "/", 10, ""},
      {"ftp://127.0.0.1/registry.yaml", 10, ""},
  };
  for (const Case& c : cases) {
    try {
      platform::urlopen(c.url, c.timeout);
      ADD_FAILURE() << c.url << " raised nothing";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()), "") << c.url;
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

TEST_F(NetTest, ReplacedOpenerIsUsed) {
  platform::Services s;
  s.urlopen = [](const std::string& url, double timeout) {
    return url + " in " + std::to_string(static_cast<int>(timeout));
  };
  platform::ScopedServices scope(std::move(s));
  EXPECT_EQ(platform::urlopen("https://registry.invalid/x", 10),
            "https://registry.invalid/x in 10");
}

}  // namespace
