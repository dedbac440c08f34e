/*
 * Reads a request body into one message, a batch or an error, and builds the JSON-RPC response
 * objects and their text. read parses the JSON within its allowance. It then hands each object to
 * read_message, which sorts it into a request, a notification, a response or an invalid request. A
 * batch over max_batch_items keeps only its length. excerpt and excerpt_value bound any outside
 * text that an error quotes.
 */
#include "velmor/mcp/jsonrpc.hpp"

#include "velmor/support/errors.hpp"
#include "velmor/support/json_text.hpp"

namespace velmor::mcp::jsonrpc {

namespace {

Error invalid(Value id, std::string why) { return {std::move(id), kInvalidRequest, "Invalid Request: " + why}; }

bool valid_id(const Value& id) { return id.is_string() || id.is_int(); }

// `doc`'s params move into the message, so that a large request is not held twice.
Read read_message(Value& doc) {
  if (!doc.is_mapping()) return invalid(Value(), "a message must be a JSON object");
  const Value* id = doc.find("id");
  // An id of the wrong type is never echoed: the reply then carries null.
  const Value reply_id = id && valid_id(*id) ? *id : Value();
  // Checked before the id's type, so a bad version with a valid id still answers that id.
  if (doc.get("jsonrpc") != Value("2.0"))
    return invalid(reply_id, "jsonrpc must be \"2.0\"");
  if (id && !valid_id(*id)) return invalid(Value(), "id must be a string or an integer");
  const Value* method = doc.find("method");
  if (!method) {
    // A response needs an id and a result or an error; it keeps no method and null params.
    if (id && (doc.find("result") || doc.find("error"))) return Message{Message::Kind::response, *id, "", Value()};
    return invalid(reply_id, "method is missing");
  }
  if (!method->is_string()) return invalid(reply_id, "method must be a string");
  Value* params = doc.as_mapping().find("params");
  return Message{id ? Message::Kind::request : Message::Kind::notification, reply_id, method->as_string(),
                 params ? std::move(*params) : Value()};
}

}  // namespace

Body read(std::string_view body, const JsonAllowance& allowance, std::size_t max_batch_items) {
  Value doc;
  try {
    doc = Value::parse_json(body, allowance);
  } catch (const JsonBoundError&) {
    // Caught first so that the allowance's refusal reaches the caller instead of becoming a parse
    // error answer.
    throw;
  } catch (const ValueError& e) {
    return Error{Value(), kParseError, "Parse error: " + excerpt(e.what())};
  }
  // Not an array: one message, its Message or Error moved into the wider Body variant.
  if (!doc.is_list()) return std::visit([](auto&& one) -> Body { return std::move(one); }, read_message(doc));
  if (doc.as_list().empty()) return invalid(Value(), "an empty batch");
  Batch batch{.length = doc.as_list().size(), .items = {}};
  // Over the cap, only the length is kept and items stays empty: no element is read.
  if (batch.length > max_batch_items) return batch;
  // One block of the batch's size: grown by doubling, a batch just past a power of two took twice
  // its room, and the copies on the way, each faulted in afresh on every request.
  batch.items.reserve(doc.as_list().size());
  for (Value& element : doc.as_list()) batch.items.push_back(read_message(element));
  return batch;
}

std::string to_json_text(const Value& v) {
  return json_text(v, nlohmann::ordered_json::error_handler_t::replace);
}

Value result_object(const Value& id, const Value& result) {
  return Mapping{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

Value error_object(const Error& error) {
  Mapping body{{"code", error.code}, {"message", error.message}};
  if (error.data) body.set("data", *error.data);
  return Mapping{{"jsonrpc", "2.0"}, {"id", error.id}, {"error", std::move(body)}};
}

std::string excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  std::size_t cut = kExcerptBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return std::string(text.substr(0, cut)) + "... (cut, " + std::to_string(text.size()) + " bytes)";
}

Value excerpt_value(const Value& v) {
  if (v.is_string()) return excerpt(v.as_string());
  // Integers are not in this list because an integer may be of any size, so its text is measured
  // like a list's.
  if (!v.is_mapping() && !v.is_list() && !v.is_int()) return v;  // a float, a boolean, null: short
  std::string text = to_json_text(v);
  if (text.size() <= kExcerptBytes) return v;
  return excerpt(text);
}

std::string result_text(const Value& id, const Value& result) { return to_json_text(result_object(id, result)); }

std::string error_text(const Error& error) { return to_json_text(error_object(error)); }

}  // namespace velmor::mcp::jsonrpc
