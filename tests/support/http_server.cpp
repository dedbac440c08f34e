/*
 * Runs a local HTTP or HTTPS server for tests on a loopback port, serving from a background
 * thread. Requests of all four registered methods, on any path, go through dispatch(), which
 * records each one and answers with the handler registered for that exact method and path, or with
 * 404. on(), requests(), dispatch() and stall() share one mutex guarding the handlers, the
 * recorded requests and the stopping flag. stall() lets a handler hold its answer back until the
 * limit passes or the server is being destroyed.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/testkit.hpp"

namespace velmor::testkit {

HttpServer::HttpServer(Tls tls) {
  if (tls == Tls::self_signed) {
    // The HTTPS variant uses the self-signed certificate and key kept under the tests directory.
    std::string data = tests_dir() + "/support/data/";
    server_ = std::make_unique<httplib::SSLServer>((data + "self-signed-cert.pem").c_str(),
                                                   (data + "self-signed-key.pem").c_str());
    scheme_ = "https";
  } else {
    server_ = std::make_unique<httplib::Server>();
    scheme_ = "http";
  }
  auto all = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_->Get(".*", all);
  server_->Post(".*", all);
  server_->Put(".*", all);
  server_->Delete(".*", all);
  if (!server_->is_valid()) throw std::runtime_error("cannot set up the test server");
  // The port is chosen at bind time, so tests read it through url().
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  // ended_ is set when the listen loop returns, whether it ran and was stopped or failed at once.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    ended_ = true;
  });
  // stop() does nothing before the accept loop runs, so wait for it.
  while (!server_->is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A listen loop that ended before ever running is joined before throwing, so the thread object
  // is not destroyed while still joinable.
  if (ended_) {
    thread_.join();
    throw std::runtime_error("the test server stopped at once");
  }
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    // Setting the flag under the lock before notifying means a handler in stall() either sees it
    // in its predicate or is woken, and returns before stop() and join() wait on the server.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string HttpServer::url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[{method, path}] = std::move(handler);
}

std::vector<ReceivedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::stall(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  stopping_cv_.wait_for(lock, limit, [this] { return stopping_; });
}

void HttpServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.path, req.headers, req.body});
    // The handler is copied out and called after the lock is released, so a handler may itself
    // call on(), requests() or stall(), each of which takes the same lock.
    if (auto it = handlers_.find({req.method, req.path}); it != handlers_.end()) handler = it->second;
  }
  if (handler) {
    handler(req, res);
  } else {
    res.status = 404;
  }
}

int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port zero, left by value-initialisation, lets bind pick any free port, which getsockname then
  // reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot find a free loopback port");
  return ntohs(addr.sin_port);
}

}  // namespace velmor::testkit
