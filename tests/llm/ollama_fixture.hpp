#pragma once
// A loopback server playing Ollama, and a client of it that waits a second at most.
//
//   OllamaTest: server_ (testkit::HttpServer), env_ (proxy and VELMOR_* variables cleared),
//   client("llama3:8b") against server_, answer("/api/chat", 200, body), sent("/api/chat").
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "support/temp_home.hpp"
#include "velmor/llm/local_llm.hpp"
#include "velmor/support/value.hpp"

namespace velmor::llm_test {

class OllamaTest : public ::testing::Test {
 protected:
  OllamaTest() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "VELMOR_LLM_EGRESS", "VELMOR_OLLAMA_KEEP_ALIVE"})
      env_.unset(name);
  }

  local_llm::ClientOptions quick(std::vector<std::chrono::seconds>* pauses = nullptr) {
    local_llm::ClientOptions o{.request_timeout = std::chrono::seconds(1), .probe_timeout = std::chrono::seconds(1)};
    o.sleep = [pauses](std::chrono::seconds s) {
      if (pauses) pauses->push_back(s);
    };
    return o;
  }

  local_llm::OllamaClient client(const std::string& model, const std::string& base_url = "",
                                 std::vector<std::chrono::seconds>* pauses = nullptr) {
    return local_llm::OllamaClient({model, base_url.empty() ? server_.url() : base_url}, quick(pauses));
  }

  // Answers `method path` with `status` and `body` (as JSON).
  void answer(const std::string& path, int status, const std::string& body, const std::string& method = "POST") {
    server_.on(method, path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  // The JSON bodies the server received on `path`, in order.
  std::vector<Value> sent(const std::string& path) const {
    std::vector<Value> out;
    for (const auto& r : server_.requests())
      if (r.path == path) out.push_back(Value::parse_json(r.body));
    return out;
  }

  testkit::EnvGuard env_;
  testkit::HttpServer server_;
};

// Whether the failure nested in `e` is a `Cause`.
template <typename Cause>
bool caused_by(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const Cause&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace velmor::llm_test
