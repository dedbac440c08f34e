/*
 * Checks in stages that the configured Ollama server can serve. First it GETs /api/tags within the
 * probe timeout, then fetches the model list, then checks that the model's name is listed, then
 * runs a one-token generate that must report done. Each failing stage throws LLMUnavailableError
 * with a hint. For an unreachable server, the hint depends on whether the host text contains
 * localhost or 127.0.0.1. The later stages use send_list and send_generate with the egress guard
 * off.
 */
#include <algorithm>
#include <thread>

#include "velmor/llm/egress.hpp"
#include "velmor/llm/local_llm.hpp"
#include "velmor/support/http.hpp"
#include "velmor/support/text.hpp"

namespace velmor::local_llm {
namespace {

// GET `url`: true on a 2xx answer (the body is not read), false when none arrives or the address
// cannot be requested.
bool probe(const std::string& url, std::chrono::milliseconds timeout) {
  const http::Result r =
      http::get(url, {.timeout = timeout, .connect_timeout = timeout, .loopback_only = egress::is_local_endpoint(url)});
  // A body over the HTTP client's cap still came with a status, so it counts as an answer here.
  const bool arrived = r.outcome == http::Outcome::response || r.outcome == http::Outcome::body_too_large;
  return arrived && r.status >= 200 && r.status <= 299;
}

// The server's names as one line of a message.
std::string shown(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + text::terminal_safe_line(name);
  return out.empty() ? "none" : out;
}

}  // namespace

bool OllamaClient::_ping_ollama(const std::string& host, int timeout) {
  // Builds the URL straight from `host` with plain http rather than through api_base_url, and
  // converts the whole seconds to the probe's milliseconds.
  return probe("http://" + host + "/api/tags", std::chrono::seconds(timeout));
}

void OllamaClient::health_check() {
  const std::string h = host();
  const bool local = h.find("localhost") != h.npos || h.find("127.0.0.1") != h.npos;

  if (!probe(api_base_url(base_url_) + "/api/tags", options_.probe_timeout)) {
    throw LLMUnavailableError("Ollama not reachable at " + h + "\n" +
                              (local ? std::string("   Make sure Ollama is running: ") + OLLAMA_DOWNLOAD
                                     : "   Check the remote machine is running Ollama\n   and is accessible from this network."));
  }

  std::vector<std::string> names;
  try {
    names = send_list(false);
  } catch (const std::exception& e) {
    std::throw_with_nested(LLMUnavailableError("Could not list models on " + h + ": " + text::terminal_safe_line(e.what())));
  }

  // Only the part before ':' is compared, as a prefix: "llama3:8b" is found if any listed name
  // starts with "llama3". With no ':', the whole model name is the prefix.
  const std::string base = model_.substr(0, model_.find(':'));
  if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(base); })) {
    throw LLMUnavailableError("Model '" + model_ + "' not found on " + h + "\n   Available: " + shown(names) +
                              "\n   Pull it with: ollama pull " + model_);
  }

  // Local: 3 tries with pauses of 1 s then 2 s. Remote: 4 tries with 3 s between each, 9 s of
  // pauses in all. No pause follows the last try.
  const int tries = local ? 3 : 4;
  for (int attempt = 0; attempt < tries; ++attempt) {
    try {
      const Mapping answer = send_generate("hi", Mapping{{"num_predict", 1}}, false);
      const Value* done = answer.find("done");
      // done must be the boolean true; an answer without it, or with false, counts as a failed
      // try.
      if (done && done->is_bool() && done->as_bool()) return;
    } catch (const std::exception&) {
      // a failed try like any other; the last one's error is not passed on
    }
    if (attempt == tries - 1) break;
    const std::chrono::seconds pause(local ? 1 << attempt : 3);
    // A sleep given in the options replaces the real one, so the retry schedule can run without
    // waiting.
    if (options_.sleep) {
      options_.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  throw LLMUnavailableError("Ollama at " + h + " is reachable but not generating\n"
                            "   Model may still be loading. Wait a moment and retry.");
}

}  // namespace velmor::local_llm
