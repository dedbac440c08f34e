#pragma once
// A record's compact JSON text, for what goes over the wire (JSON-RPC answers, request bodies).
//
//   std::string body = json_text(Mapping{{"id", Value::integer("123456789012345678901234567890")}});
//       {"id":123456789012345678901234567890}
//
// The text is what Value::to_json().dump() writes, except that an integer beyond both 64-bit
// ranges keeps its digits: a document holds one only as a float. Text that is not UTF-8 is
// refused (nlohmann's type_error) or replaced, as `invalid_utf8` says. Time and memory are
// linear in the record's size.
#include <string>

#include <nlohmann/json.hpp>

#include "velmor/support/value.hpp"

namespace velmor {

std::string json_text(const Value& value, nlohmann::ordered_json::error_handler_t invalid_utf8 =
                                              nlohmann::ordered_json::error_handler_t::strict);

}  // namespace velmor
