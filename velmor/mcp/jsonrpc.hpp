#pragma once
// JSON-RPC 2.0 messages as the MCP endpoint reads and answers them (internal to velmor/mcp).
//
//   jsonrpc::Body b = jsonrpc::read(body);
//   if (auto* bad = std::get_if<jsonrpc::Error>(&b)) return answer(400, jsonrpc::error_text(*bad));
//   if (auto* batch = std::get_if<jsonrpc::Batch>(&b)) ...  // the endpoint decides whether to serve it
//   const jsonrpc::Message& m = std::get<jsonrpc::Message>(b);
//   std::string reply = jsonrpc::result_text(m.id, Mapping{});
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmor/support/json_reader.hpp"

namespace velmor::mcp::jsonrpc {

enum Code : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kInternalError = -32603,
  kSessionNotFound = -32001,
  kHeaderMismatch = -32020,
  kUnsupportedVersion = -32022,
};

struct Error {
  Value id;  // null when the message's id is unknown
  int code;
  std::string message;
  std::optional<Value> data{};
};

struct Message {
  enum class Kind { request, notification, response };
  Kind kind;
  Value id;            // a request's: text or integer (of any size, answered as its digits)
  std::string method;  // empty for a response
  Value params;        // as sent; null when absent
};

using Read = std::variant<Message, Error>;

// A JSON array of `length` elements (never 0): each read as one message is, in their order,
// when there are no more than the reader was asked to read; else none, as the batch is refused
// whole and its entries would only cost memory that no budget counts.
struct Batch {
  std::size_t length = 0;
  std::vector<Read> items;
};

using Body = std::variant<Message, Batch, Error>;

// A request body: one message, a batch, or an error: a parse error (malformed JSON, nesting
// beyond the JSON reader's limit), or an invalid request (an empty array, not an object,
// `jsonrpc` not "2.0", a method that is not text, an id that is neither text nor integer,
// neither method nor result/error). An invalid request answers the message's id when it is
// readable, else null; so does an invalid element of a batch. The JSON is read within
// `allowance` (see Value::parse_json): when it refuses, JsonBoundError passes on to the caller.
// A batch's messages are read only when it holds `max_batch_items` or fewer.
Body read(std::string_view body, const JsonAllowance& allowance = {},
          std::size_t max_batch_items = std::numeric_limits<std::size_t>::max());

// The response objects, and their JSON text.
Value result_object(const Value& id, const Value& result);
Value error_object(const Error& error);
std::string result_text(const Value& id, const Value& result);
std::string error_text(const Error& error);

// JSON text of a value; text that is not UTF-8 has its bad bytes replaced.
std::string to_json_text(const Value& v);

// Outside text an error message quotes (an unknown name, a version value, the parser's account
// of a bad token): whole up to kExcerptBytes, else its first bytes, cut between characters, and a
// mark that tells the cut and the whole length, so that an error never echoes an unbounded text.
// The id of a message is no such text: it is answered whole, as JSON-RPC asks.
inline constexpr std::size_t kExcerptBytes = 64;
std::string excerpt(std::string_view text);
// A value excerpted so: a text as above; any other value as it is when its JSON text is short,
// else an excerpt of that text.
Value excerpt_value(const Value& v);

}  // namespace velmor::mcp::jsonrpc
