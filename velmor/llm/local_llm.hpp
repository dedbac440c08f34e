#pragma once
// The client of an Ollama server, on this machine or another one.
//
//   #include "velmor/llm/local_llm.hpp"
//   namespace llm = velmor::local_llm;
//   auto client = std::make_shared<llm::OllamaClient>(platform::LLMConfig{"llama3:8b", "localhost:11434"});
//   client->health_check();                           // LLMUnavailableError saying what to do
//   LLMResponse r = client->chat(List{Mapping{{"role", "user"}, {"content", "hi"}}});
//   Mapping g = client->generate("hi", Mapping{{"num_predict", 1}});
//   std::vector<std::string> names = client->list_models();
//
// ollama_api    the HTTP API: base URL, one request, its failures as typed errors
// client        chat, generate, the model list, host, _unavailable_from
// health_check  probe, listing, presence, warm-up
//
// A chat or generation that fails to reach the server or is refused by it is an
// LLMUnavailableError whose message tells the person what to do, with the API failure nested
// as its cause (std::rethrow_if_nested). An answer that is not what the API sends is a
// ValueError naming the host and the fault; list_models lets every failure out as it is.
//
// Choices:
// - Every request carries "stream": false (the server streams JSON lines otherwise), the
//   keep-alive as the text VELMOR_OLLAMA_KEEP_ALIVE held when the client was made ("0" when
//   unset; the server refuses some values with status 400, which reaches the person), `tools`
//   only when there are some, and `options` always with a generation.
// - A request to an endpoint that egress calls local goes to a loopback address only, never
//   through a proxy. While VELMOR_LLM_EGRESS is set to a value outside egress::ALLOW_VALUES,
//   chat, generate and list_models refuse a remote endpoint before sending anything (the
//   person said no to every remote call; callers ask egress::confirm_egress first). The
//   health check's probe, listing and fixed warm-up carry none of the person's data and are
//   exempt. Both rules read the base URL as the requests do (api_base_url).
// - `host` and every message leave a base URL's user information out; it still goes with the
//   request.
// - The health check probes "/api/tags" below the base URL as the requests read it, its own
//   scheme included.
// - Text from the server (its error text, its model names) and an error's own text enter a
//   message through text::terminal_safe_line: control characters are shown, not obeyed, and
//   a line feed or tab as "\n" or "\t", so every message has exactly its own lines. The
//   model's presence is still tested on the names as sent.
//
// A client is immutable once made and may be shared by threads; each call is one blocking
// request on the caller's thread. Nothing is logged.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "velmor/llm/local_llm/ollama_api.hpp"
#include "velmor/platform/llm.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/value.hpp"

namespace velmor::local_llm {

using platform::LLMResponse;
using platform::ToolCall;

struct ClientOptions {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(600)};
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(5)};
  std::function<void(std::chrono::seconds)> sleep{};  // the health check's pauses; empty: sleep
};

class OllamaClient final : public platform::LLMClient {
 public:
  explicit OllamaClient(const platform::LLMConfig& config, ClientOptions options = {});

  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }
  // The base URL without "http://", "https://" and user information, for display.
  std::string host() const;

  LLMResponse chat(const List& messages, const List& tools = {}) override;
  // The generation answer's fields, as the API names them.
  Mapping generate(const std::string& prompt, const Mapping& options = {});
  std::vector<std::string> list_models();
  // Returns when the server answers, holds the model and generates; else LLMUnavailableError.
  void health_check();

  // True when GET http://<host>/api/tags answers 2xx within `timeout` seconds; false for any
  // other status, a refused or reset connection, an unresolved name or a time-out.
  static bool _ping_ollama(const std::string& host, int timeout = 5);

 private:
  Endpoint endpoint(bool guard_egress) const;
  Mapping send_generate(const std::string& prompt, const Mapping& options, bool guard_egress);
  std::vector<std::string> send_list(bool guard_egress);

  std::string model_;
  std::string base_url_;
  std::string keep_alive_;
  ClientOptions options_;
};

// The person's message for a failed request to `host`.
LLMUnavailableError _unavailable_from(const std::exception& e, const std::string& host);

}  // namespace velmor::local_llm
