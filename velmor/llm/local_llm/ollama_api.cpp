/*
 * Sends one request to the Ollama HTTP API and turns each way it can end into a typed error or a
 * parsed JSON object. call() normalises the base URL and decides whether the target is local. For
 * a remote target it applies the egress variable when the endpoint asks. It then posts or gets
 * with a 16 MiB body cap and checks, in order, the transport outcome, a non-2xx status and the
 * JSON parse. Error bodies and answers are both parsed under the same allowance.
 */
#include "velmor/llm/local_llm/ollama_api.hpp"

#include <algorithm>

#include "velmor/llm/egress.hpp"
#include "velmor/support/http.hpp"
#include "velmor/support/json_reader.hpp"
#include "velmor/support/json_text.hpp"
#include "velmor/support/text.hpp"

namespace velmor::local_llm {
namespace {

constexpr size_t kBodyCap = 16 * 1024 * 1024;
constexpr size_t kParseMultiple = 8;
// 8 × 16 MiB = 128 MiB is the most the JSON reader may count while building one answer, whatever
// the body's shape.
constexpr size_t kAnswerAllowance = kParseMultiple * kBodyCap;
constexpr size_t kErrorCharacters = 200;

std::string response_text(int status_code, const std::string& error) {
  return (error.empty() ? std::string("no error text") : text::terminal_safe_line(error)) +
         " (status code: " + std::to_string(status_code) + ")";
}

// The body as JSON, built within kAnswerAllowance bytes as the JSON reader counts them
// (JsonBoundError past it).
Value parse_answer(std::string_view body) {
  size_t left = kAnswerAllowance;
  // Each parse starts with a fresh budget. A counted size larger than what remains is refused,
  // which the reader reports as JsonBoundError.
  const JsonAllowance allowance = [&left](size_t bytes) {
    if (bytes > left) return false;
    left -= bytes;
    return true;
  };
  return Value::parse_json(body, allowance);
}

// The "error" text of an error answer, else the body's first kErrorCharacters characters.
std::string error_of(const std::string& body) {
  try {
    const Value parsed = parse_answer(body);
    // Only a non-empty "error" string is taken. A body that is not JSON, is too large or lacks
    // that field falls back to its first 200 characters.
    if (const Value* e = parsed.find("error"); e && e->is_string() && !e->as_string().empty()) return e->as_string();
  } catch (const ValueError&) {
  }
  return text::first_characters(body, kErrorCharacters);
}

// An address in the HTTP client's reasons is shown without its password; the client's messages
// leave the whole user information out.
std::string scrub(std::string reason, const std::string& url) {
  const std::string quoted = http::shown_address(url), shown = egress::without_userinfo(url);
  // The search resumes after the inserted text, so replaced text is never searched again.
  for (size_t at = reason.find(quoted); at != reason.npos; at = reason.find(quoted, at + shown.size()))
    reason.replace(at, quoted.size(), shown);
  return reason;
}

std::string request_json(const Mapping& body) {
  try {
    return json_text(body);
  } catch (const nlohmann::json::type_error& e) {
    // The UTF-8 fault becomes a RequestError, one of the failures where nothing was sent.
    throw RequestError(std::string("the request holds text that is not valid UTF-8 (") + e.what() + ")");
  }
}

}  // namespace

void bad_answer(const std::string& host, const std::string& fault) {
  throw ValueError("Ollama at " + host + " sent " + fault);
}

ResponseError::ResponseError(int code, std::string text)
    : ApiError(response_text(code, text)), status_code(code), error(std::move(text)) {}

std::string api_base_url(std::string_view base_url) {
  std::string url = text::strip(text::decode_utf8(base_url));
  // Empty or whitespace-only input means the local default server.
  if (url.empty()) return "http://127.0.0.1:11434";
  if (url.find("://") == url.npos) {
    const size_t end = std::min(url.find_first_of("/?#"), url.size());
    std::string_view hostport = std::string_view(url).substr(0, end);
    hostport.remove_prefix(hostport.rfind('@') + 1);       // npos + 1 == 0: no user information
    hostport.remove_prefix(hostport.rfind(']') + 1);       // a bracketed address's own ":"s
    if (hostport.find(':') == hostport.npos) url.insert(end, ":11434");
    url = "http://" + url;
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

Mapping call(const Endpoint& endpoint, std::string_view path, const Mapping* body) {
  const std::string url = api_base_url(endpoint.base_url) + std::string(path);
  bool local;
  try {
    local = egress::is_local_endpoint(url);
  } catch (const ValueError& e) {
    // Rethrown as RequestError, an ApiError, so chat and generate report a bad address as
    // LLMUnavailableError.
    throw RequestError(e.what());
  }
  if (!local && endpoint.guard_egress) {
    // Refuses only when the variable yields a decision that says no; with no decision the request
    // goes ahead.
    if (auto decided = egress::decision_from_env(url); decided && !decided->ok) throw LLMUnavailableError(decided->message);
  }
  http::Options options{.timeout = endpoint.timeout,
                        .connect_timeout = endpoint.timeout,
                        .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                        .max_body_bytes = kBodyCap,
                        .loopback_only = local};
  // POST when a body is given, GET otherwise.
  const http::Result r = body ? http::post(url, request_json(*body), options) : http::get(url, options);
  switch (r.outcome) {
    case http::Outcome::timeout: throw TimeoutError(scrub(r.error, url));
    case http::Outcome::transport_error: throw TransportError(scrub(r.error, url));
    case http::Outcome::invalid_request: throw RequestError(scrub(r.error, url));
    // bad_answer never returns, so this case cannot fall into the next.
    case http::Outcome::body_too_large: bad_answer(endpoint.host, "an answer larger than 16 MiB");
    case http::Outcome::response: break;
  }
  // Any status outside 200-299 becomes a ResponseError before parsing, carrying the body's error
  // text.
  if (!r.succeeded()) throw ResponseError(r.status, error_of(r.body));
  Value answer;
  try {
    answer = parse_answer(r.body);
  } catch (const JsonBoundError&) {
    // kAnswerAllowance >> 20 converts bytes to MiB, giving 128. This catch precedes the ValueError
    // one, so the size fault keeps its own message.
    bad_answer(endpoint.host, "an answer larger than " + std::to_string(kAnswerAllowance >> 20) + " MiB once read");
  } catch (const ValueError& e) {
    bad_answer(endpoint.host, std::string("an answer that is not JSON: ") + e.what());
  }
  // A JSON array, string or number is well-formed but is not an Ollama answer.
  if (!answer.is_mapping()) bad_answer(endpoint.host, "an answer that is not a JSON object");
  return std::move(answer.as_mapping());
}

}  // namespace velmor::local_llm
