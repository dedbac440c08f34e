#pragma once
// The Ollama HTTP API as the client speaks it: one request, its failures as typed errors, and
// the answer's JSON object.
//
//   Endpoint server{.base_url = "localhost", .host = "localhost", .timeout = 600s};
//   Mapping answer = call(server, "/api/chat", &body);   // POST; nullptr body: GET
//
// Failures of the request are the kinds below. An answer the API does not send (not a JSON
// object, a body over the 16 MiB cap, nesting deeper than the JSON reader allows, a record
// that would take more than 128 MiB as the JSON reader counts it, JsonAllowance) is a
// ValueError naming the host and the fault: the server answered, but not as Ollama does. So
// one call holds at most the body and eight times its cap, whatever the answer's shape.
#include <chrono>
#include <string>
#include <string_view>

#include "velmor/support/errors.hpp"
#include "velmor/support/value.hpp"

namespace velmor::local_llm {

// Any failure of a request to the server.
class ApiError : public Error {
 public:
  using Error::Error;
};

// No answer arrived: refused, reset, body cut off, name not resolved, TLS failed.
class TransportError : public ApiError {
 public:
  using ApiError::ApiError;
};

// No answer arrived in time (connecting included).
class TimeoutError : public TransportError {
 public:
  using TransportError::TransportError;
};

// The server answered with a status outside 200-299. `error` is the body's "error" text as sent
// (the body is read as JSON within the same bound as an answer), else the body's first 200
// characters. what() shows it through text::terminal_safe_line.
class ResponseError : public ApiError {
 public:
  ResponseError(int status_code, std::string error);
  int status_code;
  std::string error;
};

// The request could not be made: no model, text that is not UTF-8, an address that cannot be
// requested. Nothing was sent.
class RequestError : public ApiError {
 public:
  using ApiError::ApiError;
};

// Where the messages send the person to install Ollama.
inline constexpr const char* OLLAMA_DOWNLOAD = "https://ollama.com/download";

// ValueError "Ollama at <host> sent <fault>": an answer the API does not send.
[[noreturn]] void bad_answer(const std::string& host, const std::string& fault);

// The base URL as Ollama's own clients read it: "" is http://127.0.0.1:11434; without a scheme
// it is http, and without scheme and port it gets port 11434; trailing "/" dropped, so that
// paths join without a double "/". White space around it is dropped first, as egress::host_of
// drops it, so that the host the request goes to is the host egress judged.
std::string api_base_url(std::string_view base_url);

struct Endpoint {
  std::string base_url;  // as configured
  std::string host;      // for messages: no scheme, no user information
  std::chrono::milliseconds timeout;
  // Refuse the request (LLMUnavailableError, nothing sent) while the egress variable says no
  // and the endpoint is remote.
  bool guard_egress = true;
};

// Sends `body` as JSON to `path` below the endpoint (a GET when `body` is null) and answers the
// JSON object it gets back. An endpoint that egress calls local is reached on loopback only.
Mapping call(const Endpoint& endpoint, std::string_view path, const Mapping* body);

}  // namespace velmor::local_llm
