#pragma once
// A real HTTP server on 127.0.0.1 for one test, on a port the system picks.
//
//   testkit::HttpServer server;
//   server.on("GET", "/health", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content(R"({"status": "healthy"})", "application/json");
//   });
//   http::get(server.url("/health"));
//   EXPECT_EQ(server.requests().at(0).path, "/health");
//
// HttpServer(HttpServer::Tls::self_signed) serves https with a certificate that nobody trusts.
// Requests without a handler are answered 404. Handlers may be set or replaced at any time,
// also while requests are served. A handler that must hang (to make a client time out) calls
// stall(), which returns when the server stops, so the test never waits for it.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmor::testkit {

struct ReceivedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  enum class Tls { off, self_signed };

  explicit HttpServer(Tls tls = Tls::off);  // listening when it returns
  ~HttpServer();  // stops and joins
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const;  // "http(s)://127.0.0.1:<port>" + path

  void on(const std::string& method, const std::string& path, Handler handler);
  std::vector<ReceivedRequest> requests() const;

  // Blocks the calling handler until the server stops (at most `limit`).
  void stall(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<ReceivedRequest> requests_;
};

// A loopback port on which nothing listens (it was free a moment ago), for refused connections.
int unused_loopback_port();

}  // namespace velmor::testkit
