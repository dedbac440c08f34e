/*
 * Makes a model client from the installed factory, raising RuntimeError when none is installed.
 */
#include "velmor/platform/llm.hpp"

#include "velmor/platform/services.hpp"
#include "velmor/support/errors.hpp"

namespace velmor::platform {

std::shared_ptr<LLMClient> get_client() {
  auto s = services();
  if (!s->llm_client) {
    throw RuntimeError(
        "No language model is configured: the host program must install a model client "
        "(velmor::platform::Services::llm_client) before a model can be asked");
  }
  std::shared_ptr<LLMClient> client = s->llm_client();
  // A factory may return null; callers then get an error here rather than a null client.
  if (!client) throw RuntimeError("The installed language-model client factory returned no client");
  return client;
}

}  // namespace velmor::platform
