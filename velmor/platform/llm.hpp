#pragma once
// The language-model client the platform is configured with, and its model profile.
//
//   std::shared_ptr<platform::LLMClient> client = platform::get_client();
//   LLMResponse answer = client->chat(List{Mapping{{"role", "system"}, {"content", prompt}},
//                                          Mapping{{"role", "user"}, {"content", question}}});
//   use(answer.content);
//
// The library's own model client (velmor/llm, the Ollama client) implements LLMClient and is
// made from an LLMConfig; which profile and which client the platform uses is the host's
// choice. The library configures none: a host installs a factory through
// platform::Services::llm_client, and get_client() without one raises RuntimeError, at the
// call that needs a model and not before.
#include <memory>
#include <string>
#include <vector>

#include "velmor/support/value.hpp"

namespace velmor::platform {

// A model profile: the model name (with its tag, if any) and the server's base address.
struct LLMConfig {
  std::string model;
  std::string base_url;
};

// One tool call of a model answer.
struct ToolCall {
  std::string name;
  Mapping arguments;
};

// One model answer: its text (empty when it had none) and its tool calls, in order.
struct LLMResponse {
  std::string content;
  std::vector<ToolCall> tool_calls;
};

class LLMClient {
 public:
  virtual ~LLMClient() = default;
  // `messages`: mappings of `role` and `content`; `tools`: tool schemas, empty for none.
  virtual LLMResponse chat(const List& messages, const List& tools = {}) = 0;
};

// The configured client, from the installed factory; RuntimeError when none is installed.
std::shared_ptr<LLMClient> get_client();

}  // namespace velmor::platform
