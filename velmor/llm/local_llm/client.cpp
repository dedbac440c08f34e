/*
 * Turns chat, generate and model-list requests into calls to the Ollama HTTP API, and maps what
 * comes back or fails into the client's own types. Each request goes through call() with an
 * Endpoint built from the configured base URL. Chat and generate first check that a model is set,
 * then turn any ApiError into an LLMUnavailableError that keeps the original nested. Answers that
 * arrive but have the wrong shape raise ValueError through bad_answer, which these catches let
 * pass untouched. The keep_alive value is read once at construction and sent with every chat and
 * generate body.
 */
#include <cstdlib>

#include "velmor/llm/egress.hpp"
#include "velmor/llm/local_llm.hpp"
#include "velmor/support/text.hpp"

namespace velmor::local_llm {
namespace {

void erase_all(std::string& s, std::string_view what) {
  // The search resumes at the erase point, so an occurrence that the removal brings together is
  // also removed.
  for (size_t at = s.find(what); at != s.npos; at = s.find(what, at)) s.erase(at, what.size());
}

ToolCall tool_call(const Value& entry, const std::string& host) {
  const Value& function = entry.get("function");
  const Value& name = function.get("name");
  // A tool call needs a non-empty text name and an object of arguments; anything else means the
  // server did not answer as Ollama does.
  if (!name.is_string() || name.as_string().empty()) bad_answer(host, "a tool call without a name");
  const Value& arguments = function.get("arguments");
  if (!arguments.is_mapping()) bad_answer(host, "a tool call whose arguments are not an object");
  return {name.as_string(), arguments.as_mapping()};
}

LLMResponse response_of(const Mapping& answer, const std::string& host) {
  const Value* message = answer.find("message");
  if (!message || !message->is_mapping()) bad_answer(host, "a chat answer without a message object");
  LLMResponse response;
  const Value& content = message->get("content");
  // Null or absent content is allowed, as in a message that carries only tool calls, and then
  // stays empty; any other non-text type is refused.
  if (!content.is_null() && !content.is_string()) bad_answer(host, "a message whose content is not text");
  if (content.is_string()) response.content = content.as_string();
  const Value& calls = message->get("tool_calls");
  if (!calls.is_null() && !calls.is_list()) bad_answer(host, "tool calls that are not a list");
  // Entries are checked in order, and the first malformed one throws, so no partial list of calls
  // is returned.
  if (calls.is_list())
    for (const Value& entry : calls.as_list()) response.tool_calls.push_back(tool_call(entry, host));
  return response;
}

void require_model(const std::string& model) {
  if (model.empty()) throw RequestError("must provide a model");
}

}  // namespace

OllamaClient::OllamaClient(const platform::LLMConfig& config, ClientOptions options)
    : model_(config.model), base_url_(config.base_url), options_(std::move(options)) {
  const char* keep_alive = std::getenv("VELMOR_OLLAMA_KEEP_ALIVE");
  // With the variable unset, "0" is sent. It is read only here, so changing the environment later
  // does not affect this client.
  keep_alive_ = keep_alive ? keep_alive : "0";
}

std::string OllamaClient::host() const {
  // User information is dropped first, then the scheme text, so a host kept only for messages
  // never shows a password.
  std::string h = egress::without_userinfo(base_url_);
  erase_all(h, "http://");
  erase_all(h, "https://");
  return h;
}

Endpoint OllamaClient::endpoint(bool guard_egress) const {
  return {.base_url = base_url_, .host = host(), .timeout = options_.request_timeout, .guard_egress = guard_egress};
}

LLMResponse OllamaClient::chat(const List& messages, const List& tools) {
  Mapping answer;
  try {
    require_model(model_);
    Mapping body{{"model", model_}, {"messages", messages}};
    // The tools key is left out when empty, and stream false asks for a single JSON object rather
    // than a stream of them.
    if (!tools.empty()) body.set("tools", tools);
    body.set("stream", false);
    body.set("keep_alive", keep_alive_);
    answer = call(endpoint(true), "/api/chat", &body);
  } catch (const ApiError& e) {
    // The nested ApiError stays reachable through std::rethrow_if_nested for callers that need the
    // exact kind.
    std::throw_with_nested(_unavailable_from(e, host()));
  }
  // This runs outside the try, so a malformed answer surfaces as the ValueError from bad_answer,
  // not as LLMUnavailableError.
  return response_of(answer, host());
}

Mapping OllamaClient::generate(const std::string& prompt, const Mapping& options) {
  // The public entry guards egress; health_check calls send_generate directly with the guard off.
  return send_generate(prompt, options, true);
}

Mapping OllamaClient::send_generate(const std::string& prompt, const Mapping& options, bool guard_egress) {
  try {
    require_model(model_);
    Mapping body{{"model", model_}, {"prompt", prompt}, {"options", options}, {"stream", false}, {"keep_alive", keep_alive_}};
    return call(endpoint(guard_egress), "/api/generate", &body);
  } catch (const ApiError& e) {
    std::throw_with_nested(_unavailable_from(e, host()));
  }
}

std::vector<std::string> OllamaClient::list_models() { return send_list(true); }

std::vector<std::string> OllamaClient::send_list(bool guard_egress) {
  // No catch here: ApiErrors reach the caller as they are, and health_check wraps them itself.
  const Mapping answer = call(endpoint(guard_egress), "/api/tags", nullptr);
  const Value* models = answer.find("models");
  if (!models || !models->is_list()) bad_answer(host(), "a model list without a models array");
  std::vector<std::string> names;
  for (const Value& entry : models->as_list()) {
    const Value& name = entry.get("model");
    if (!name.is_null() && !name.is_string()) bad_answer(host(), "a model name that is not text");
    // Entries with no name or an empty one are skipped, while a name of another type fails the
    // whole list.
    if (name.is_string() && !name.as_string().empty()) names.push_back(name.as_string());
  }
  return names;
}

LLMUnavailableError _unavailable_from(const std::exception& e, const std::string& host) {
  // TimeoutError derives from TransportError, so it must be tested first or every timeout would
  // read as an unreachable server.
  if (dynamic_cast<const TimeoutError*>(&e)) {
    return LLMUnavailableError("Ollama request timed out at " + host +
                               "\n   The model may still be loading, or the host is busy. Wait a moment and retry.");
  }
  if (dynamic_cast<const TransportError*>(&e)) {
    return LLMUnavailableError("Could not reach Ollama at " + host + "\n   Make sure Ollama is running: " + OLLAMA_DOWNLOAD);
  }
  // The server's text and the error's own are one line of the message, whatever they hold.
  if (const auto* r = dynamic_cast<const ResponseError*>(&e)) {
    // what() is used only when the body gave no error text; it already reads "no error text
    // (status code: N)".
    return LLMUnavailableError("Ollama error " + std::to_string(r->status_code) + ": " +
                               text::terminal_safe_line(r->error.empty() ? std::string(r->what()) : r->error));
  }
  const std::string reason = text::terminal_safe_line(e.what());
  // Any other RequestError names the host, and any other exception gets only its sanitised text.
  if (dynamic_cast<const RequestError*>(&e)) return LLMUnavailableError("Ollama request failed at " + host + ": " + reason);
  return LLMUnavailableError("LLM request failed: " + reason);
}

}  // namespace velmor::local_llm
