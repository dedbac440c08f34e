#include "velmor/llm/local_llm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ollama_fixture.hpp"

using namespace velmor;
using namespace velmor::local_llm;
using llm_test::caused_by;
using llm_test::OllamaTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const List kMessages{Mapping{{"role", "system"}, {"content", "be brief"}}, Mapping{{"role", "user"}, {"content", "hi"}}};

std::string host_of(const testkit::HttpServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }

TEST(OllamaClientHost, HostAndBaseUrlAreReadAsTheApiClientsReadThem) {
  struct Case {
    std::string base_url, host, api_base;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", "http://127.0.0.1:11434"},
           {"localhost", "localhost", "http://localhost:11434"},
           {"localhost:8080/", "localhost:8080/", "http://localhost:8080"},
           {"[::1]", "[::1]", "http://[::1]:11434"},
           {"[::1]:9000", "[::1]:9000", "http://[::1]:9000"},
           {"me:pw@gpu", "gpu", "http://me:pw@gpu:11434"},
           {"http://gpu", "gpu", "http://gpu"},
           {"https://gpu.example.com:8443/ollama/", "gpu.example.com:8443/ollama/", "https://gpu.example.com:8443/ollama"},
           {"https://me:secret@gpu:443", "gpu:443", "https://me:secret@gpu:443"},
           // The host shows the base URL as configured; the requests go where egress judged,
           // without the white space around it.
           {"\u00A0127.0.0.1:8080\u3000", "\u00A0127.0.0.1:8080\u3000", "http://127.0.0.1:8080"},
           {" http://gpu\n", " gpu\n", "http://gpu"},
       }) {
    EXPECT_EQ(OllamaClient({"m", c.base_url}).host(), c.host) << c.base_url;
    EXPECT_EQ(api_base_url(c.base_url), c.api_base) << c.base_url;
  }
}

TEST_F(OllamaTest, ChatSendsOneRequestAndReadsTextAndToolCallsInOrder) {
  answer("/api/chat", 200, R"({"model": "llama3:8b", "message": {"role": "assistant", "content": null,
      "tool_calls": [{"function": {"name": "run_aero", "arguments": {"speed": 120, "yaw": [0, 5]}}},
                     {"function": {"name": "get_range", "arguments": {}}}]}, "done": true})");
  LLMResponse r = client("llama3:8b").chat(kMessages);
  EXPECT_EQ(r.content, "");
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].name, "run_aero");
  EXPECT_EQ(Value(r.tool_calls[0].arguments), Value(Mapping{{"speed", 120}, {"yaw", List{0, 5}}}));
  EXPECT_EQ(r.tool_calls[1].name, "get_range");
  EXPECT_TRUE(r.tool_calls[1].arguments.empty());

  const List tools{Mapping{{"type", "function"}, {"function", Mapping{{"name", "run_aero"}}}}};
  client("llama3:8b").chat(kMessages, tools);
  const std::vector<Value> bodies = sent("/api/chat");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], Value(Mapping{{"model", "llama3:8b"}, {"messages", kMessages}, {"stream", false}, {"keep_alive", "0"}}));
  EXPECT_EQ(bodies[1].get("tools"), Value(tools));
}

TEST_F(OllamaTest, ChatContentIsTextOrEmpty) {
  struct Case {
    std::string message;
    std::string content;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"content": "It meets R79."})", "It meets R79."},
           {R"({"content": null})", ""},
           {R"({})", ""},
           {R"({"content": "", "tool_calls": []})", ""},
           {R"({"content": "x", "tool_calls": null})", "x"},
       }) {
    answer("/api/chat", 200, R"({"message": )" + c.message + "}");
    LLMResponse r = client("m").chat(kMessages);
    EXPECT_EQ(r.content, c.content) << c.message;
    EXPECT_TRUE(r.tool_calls.empty()) << c.message;
  }
}

TEST_F(OllamaTest, KeepAliveIsTheVariableAsTextReadWhenTheClientIsMade) {
  answer("/api/chat", 200, R"({"message": {"content": "ok"}})");
  answer("/api/generate", 200, R"({"response": "ok", "done": true})");
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("5m"), std::optional<std::string>("-1")}) {
    if (value)
      env_.set("VELMOR_OLLAMA_KEEP_ALIVE", *value);
    else
      env_.unset("VELMOR_OLLAMA_KEEP_ALIVE");
    OllamaClient c = client("m");
    env_.set("VELMOR_OLLAMA_KEEP_ALIVE", "changed later");
    c.chat(kMessages);
    c.generate("hi");
    EXPECT_EQ(sent("/api/chat").back().get("keep_alive"), Value(value.value_or("0")));
    EXPECT_EQ(sent("/api/generate").back().get("keep_alive"), Value(value.value_or("0")));
  }
}

TEST_F(OllamaTest, GenerateAlwaysSendsOptionsAndAnswersTheFields) {
  answer("/api/generate", 200, R"({"model": "m", "response": "h", "done": false, "eval_count": 1})");
  OllamaClient c = client("m");
  EXPECT_EQ(Value(c.generate("hi")), Value(Mapping{{"model", "m"}, {"response", "h"}, {"done", false}, {"eval_count", 1}}));
  c.generate("hi", Mapping{{"num_predict", 1}});
  const std::vector<Value> bodies = sent("/api/generate");
  EXPECT_EQ(bodies.at(0), Value(Mapping{{"model", "m"}, {"prompt", "hi"}, {"options", Mapping{}}, {"stream", false},
                                        {"keep_alive", "0"}}));
  EXPECT_EQ(bodies.at(1).get("options"), Value(Mapping{{"num_predict", 1}}));
}

TEST_F(OllamaTest, ListModelsSkipsEmptyNames) {
  answer("/api/tags", 200,
         R"({"models": [{"model": "llama3:8b"}, {"model": ""}, {"name": "old"}, {"model": "qwen2:7b", "size": 1}]})", "GET");
  EXPECT_EQ(client("m").list_models(), (std::vector<std::string>{"llama3:8b", "qwen2:7b"}));
}

struct Failure {
  std::string name;
  std::function<void(testkit::HttpServer&)> serve;  // how the server misbehaves on both paths
  std::string message;                               // "HOST" stands for the client's host
  std::function<bool(const std::exception&)> cause;
};

void both(testkit::HttpServer& server, testkit::HttpServer::Handler h) {
  server.on("POST", "/api/chat", h);
  server.on("POST", "/api/generate", h);
}

std::function<void(testkit::HttpServer&)> status(int code, std::string body) {
  return [=](testkit::HttpServer& s) {
    both(s, [=](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_content(body, "application/json");
    });
  };
}

std::string replace_host(std::string text, const std::string& host) {
  if (size_t at = text.find("HOST"); at != text.npos) text.replace(at, 4, host);
  return text;
}

TEST_F(OllamaTest, FailedRequestsTellThePersonWhatToDoWithTheCauseNested) {
  const std::string unreachable = "Could not reach Ollama at HOST\n   Make sure Ollama is running: https://ollama.com/download";
  auto response = [](int code, std::string error) {
    return [=](const std::exception& e) {
      try {
        std::rethrow_if_nested(e);
      } catch (const ResponseError& r) {
        const std::string what = r.what();  // shown as one line, whatever the server sent
        return r.status_code == code && r.error == error &&
               std::none_of(what.begin(), what.end(), [](char c) { return c >= 0 && c < 0x20; });
      } catch (...) {
      }
      return false;
    };
  };
  auto transport_only = [](const std::exception& e) { return caused_by<TransportError>(e) && !caused_by<TimeoutError>(e); };
  for (const Failure& f : std::vector<Failure>{
           {"stalled",
            [](testkit::HttpServer& s) { both(s, [&s](const httplib::Request&, httplib::Response&) { s.stall(); }); },
            "Ollama request timed out at HOST\n   The model may still be loading, or the host is busy. Wait a moment and retry.",
            caused_by<TimeoutError>},
           {"cut off",
            [](testkit::HttpServer& s) {
              both(s, [](const httplib::Request&, httplib::Response& res) {
                res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
                  sink.write("{\"message\": {", 13);
                  return false;
                });
              });
            },
            unreachable, transport_only},
           {"not found", status(404, R"({"error": "model 'x' not found"})"), "Ollama error 404: model 'x' not found",
            response(404, "model 'x' not found")},
           {"boom", status(500, R"({"error": "boom"})"), "Ollama error 500: boom", response(500, "boom")},
           {"empty 500", status(500, ""), "Ollama error 500: no error text (status code: 500)", response(500, "")},
           {"html 502", status(502, "<html>bad gateway</html>"), "Ollama error 502: <html>bad gateway</html>",
            response(502, "<html>bad gateway</html>")},
           // Control characters in the server's text are shown, not obeyed, and add no line.
           {"forged lines", status(500, R"({"error": "busy\n   Make sure\r\u001b]0;owned\u0007\tnow"})"),
            "Ollama error 500: busy\\n   Make sure\\r\\x1b]0;owned\\x07\\tnow",
            response(500, "busy\n   Make sure\r\x1b]0;owned\x07\tnow")},
           {"html lines", status(502, "<html>\n<h1>bad gateway</h1>"), "Ollama error 502: <html>\\n<h1>bad gateway</h1>",
            response(502, "<html>\n<h1>bad gateway</h1>")},
           // The error text whole, however long; a plain body's first 200 characters.
           {"long error", status(500, R"({"error": ")" + std::string(200, 'e') + std::string(1 << 16, 'x') + "\"}"),
            "Ollama error 500: " + std::string(200, 'e') + std::string(1 << 16, 'x'),
            response(500, std::string(200, 'e') + std::string(1 << 16, 'x'))},
           {"long body", status(502, "\u00e9" + std::string(1 << 16, 'x')),
            "Ollama error 502: \u00e9" + std::string(199, 'x'), response(502, "\u00e9" + std::string(199, 'x'))},
       }) {
    f.serve(server_);
    OllamaClient c = client("m");
    for (const std::string op : {"chat", "generate"}) {
      try {
        op == "chat" ? (void)c.chat(kMessages) : (void)c.generate("hi");
        ADD_FAILURE() << f.name << " " << op << ": no error";
      } catch (const LLMUnavailableError& e) {
        EXPECT_EQ(e.what(), replace_host(f.message, host_of(server_))) << f.name << " " << op;
        EXPECT_TRUE(f.cause(e)) << f.name << " " << op;
      }
    }
  }

  const int port = testkit::unused_loopback_port();
  OllamaClient refused({"m", "localhost:" + std::to_string(port)});
  try {
    refused.chat(kMessages);
    ADD_FAILURE() << "refused port: no error";
  } catch (const LLMUnavailableError& e) {
    EXPECT_EQ(e.what(), replace_host(unreachable, "localhost:" + std::to_string(port)));
    EXPECT_TRUE(transport_only(e));
  }
  EXPECT_THROW(refused.list_models(), TransportError);  // the listing translates nothing
}

TEST_F(OllamaTest, RequestsThatCannotBeMadeSendNothing) {
  struct Case {
    std::string model;
    List messages;
    std::string base_url;
    std::string message;
  };
  const std::string host = host_of(server_);
  for (const Case& c : std::vector<Case>{
           {"", kMessages, "", "Ollama request failed at " + host + ": must provide a model"},
           {"m", List{Mapping{{"role", "user"}, {"content", "caf\xe9"}}}, "",
            "Ollama request failed at " + host + ": the request holds text that is not valid UTF-8"},
           {"m", kMessages, "http://me:secret@[::1", "Ollama request failed at [::1: invalid IPv6 address"},
           {"m", kMessages, "ftp://me:secret@gpu", "Ollama request failed at ftp://gpu: unsupported scheme 'ftp'"},
           // The HTTP client's reason quotes the address; no part of the user information shows.
           {"m", kMessages, "http://me:secret@gpu host", "Ollama request failed at gpu host: invalid address 'http://gpu host/api/chat': "},
       }) {
    OllamaClient llm({c.model, c.base_url.empty() ? server_.url() : c.base_url});
    try {
      llm.chat(c.messages);
      ADD_FAILURE() << c.message;
    } catch (const LLMUnavailableError& e) {
      EXPECT_THAT(e.what(), StartsWith(c.message));
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("secret")));
      EXPECT_TRUE(caused_by<RequestError>(e)) << c.message;
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

// "0,0,...,0": `count` zeros.
std::string zeros(size_t count) {
  std::string out;
  out.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) out += i ? ",0" : "0";
  return out;
}

TEST_F(OllamaTest, AnswersTheApiDoesNotSendAreValueErrorsNamingTheHost) {
  struct Case {
    std::string body;
    std::string fault;
  };
  for (const Case& c : std::vector<Case>{
           {"<html>hello</html>", "an answer that is not JSON"},
           {"{\"message\": {\"content\": \"a\"}, \"done\": false}\n{\"message\": {\"content\": \"b\"}, \"done\": true}\n",
            "an answer that is not JSON"},
           {"[1, 2]", "an answer that is not a JSON object"},
           {"{\"message\": " + std::string(200'000, '[') + std::string(200'000, ']') + "}",
            "an answer that is not JSON"},
           {R"({"done": true})", "a chat answer without a message object"},
           {R"({"message": "hi"})", "a chat answer without a message object"},
           {R"({"message": {"content": 5}})", "a message whose content is not text"},
           {R"({"message": {"tool_calls": {"function": {"name": "f"}}}})", "tool calls that are not a list"},
           {R"({"message": {"tool_calls": [{"function": {"arguments": {}}}]}})", "a tool call without a name"},
           {R"({"message": {"tool_calls": ["f"]}})", "a tool call without a name"},
           {R"({"message": {"tool_calls": [{"function": {"name": "f", "arguments": "{}"}}]}})",
            "a tool call whose arguments are not an object"},
           {R"({"message": {"content": ")" + std::string(17 * 1024 * 1024, 'x') + "\"}}", "an answer larger than 16 MiB"},
           // Under the cap as text, but far more once read: refused before it is built.
           {R"({"message": {"content": "ok"}, "pad": [)" + zeros(7 << 20) + "]}", "an answer larger than 128 MiB once read"},
       }) {
    answer("/api/chat", 200, c.body);
    try {
      OllamaClient({"m", server_.url()}).chat(kMessages);  // no stall here: the default time-out
      ADD_FAILURE() << c.fault;
    } catch (const LLMUnavailableError& e) {
      ADD_FAILURE() << c.fault << ": " << e.what();
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), StartsWith("Ollama at " + host_of(server_) + " sent " + c.fault));
    }
  }
  answer("/api/tags", 200, R"({"models": {}})", "GET");
  EXPECT_THROW(client("m").list_models(), ValueError);
}

TEST_F(OllamaTest, LocalEndpointsStayOnLoopbackAndNeverGoThroughAProxy) {
  testkit::HttpServer proxy;
  env_.set("http_proxy", proxy.url());
  env_.set("HTTP_PROXY", proxy.url());
  answer("/api/chat", 200, R"({"message": {"content": "ok"}})");
  const std::string port = std::to_string(server_.port());
  for (const std::string& url : {"http://[::ffff:127.0.0.1]:" + port, "http://gpu.localhost:" + port, "localhost:" + port})
    EXPECT_EQ(client("m", url).chat(kMessages).content, "ok") << url;
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(OllamaTest, ARemoteEndpointIsRefusedBeforeSendingWhileEgressSaysNo) {
  answer("/api/chat", 200, R"({"message": {"content": "ok"}})");
  answer("/api/generate", 200, R"({"done": true})");
  answer("/api/tags", 200, R"({"models": []})", "GET");
  const std::string port = std::to_string(server_.port());
  OllamaClient remote = client("m", "http://me:secret@127.1:" + port);
  EXPECT_EQ(remote.chat(kMessages).content, "ok");

  env_.set("VELMOR_LLM_EGRESS", " No ");
  const std::string refusal = "LLM egress is set to VELMOR_LLM_EGRESS='no'; refusing to send to 127.1.";
  const std::vector<std::function<void()>> requests{[&] { remote.chat(kMessages); }, [&] { remote.generate("hi"); },
                                                    [&] { remote.list_models(); }};
  for (const auto& request : requests) {
    try {
      request();
      ADD_FAILURE() << "sent";
    } catch (const LLMUnavailableError& e) {
      EXPECT_EQ(e.what(), refusal);
      EXPECT_FALSE(caused_by<std::exception>(e));
    }
  }
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(client("m").chat(kMessages).content, "ok");  // local: nothing to refuse

  env_.set("VELMOR_LLM_EGRESS", "allow");
  EXPECT_EQ(remote.chat(kMessages).content, "ok");
}

TEST_F(OllamaTest, ThreadsShareOneClient) {
  answer("/api/chat", 200, R"({"message": {"content": "ok"}})");
  // A generous limit: this test is about sharing, and sanitizer builds on a busy machine are slow.
  local_llm::ClientOptions patient = quick();
  patient.request_timeout = std::chrono::seconds(60);
  auto shared = std::make_shared<OllamaClient>(platform::LLMConfig{"m", server_.url()}, patient);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) answered += shared->chat(kMessages).content == "ok";
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, 20);
}

TEST(OllamaUnavailable, AnyOtherErrorIsALlmRequestFailure) {
  EXPECT_STREQ(_unavailable_from(std::runtime_error("disk full"), "gpu:11434").what(), "LLM request failed: disk full");
  EXPECT_STREQ(_unavailable_from(RequestError("bad"), "gpu:11434").what(), "Ollama request failed at gpu:11434: bad");
  EXPECT_STREQ(_unavailable_from(std::runtime_error("disk\nfull"), "gpu").what(), "LLM request failed: disk\\nfull");
  EXPECT_STREQ(_unavailable_from(RequestError("bad\tname"), "gpu").what(), "Ollama request failed at gpu: bad\\tname");
}

}  // namespace
