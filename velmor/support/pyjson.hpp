#pragma once
// JSON text exactly as the dynamic-language tools' standard encoder writes it with its
// defaults (ASCII-only output), for texts that are signed or hashed and so must match byte for
// byte across machines and releases.
//
//   pyjson::quote("é/\"x\"");                          // "\u00e9/\"x\""
//   pyjson::dumps(payload, {.sort_keys = true});        // {"alias":"cfd","registered_at":17...}
//   pyjson::dumps(result, {.sort_keys = true, .item_separator = ", ", .key_separator = ": ",
//                          .other_as_text = true});   // {"a": [1, 2.0], "at": "2024-05-01 10:00:00"}
//   pyjson::dumps(facts, {.sort_keys = true, .indent = 2, .other_as_text = true});
//       {
//         "layers": [
//           "prototype"
//         ],
//         "notes": {}
//       }
//
// Strings: `"`, backslash, \n, \r, \t, \b and \f escaped by name; every other character outside
// 0x20..0x7E as \u with four lowercase hex digits (a surrogate pair above U+FFFF); "/" as is.
// A byte that is not part of valid UTF-8 is written as the lone surrogate \udcXX, the way the
// dynamic-language tools carry undecodable bytes, so distinct byte strings stay distinct.
// Nesting deeper than kMaxJsonDepth is refused (support/value.hpp).
#include <optional>
#include <string>
#include <string_view>

#include "velmor/support/value.hpp"

namespace velmor::pyjson {

// Appends `text` as a JSON string literal.
void append_quoted(std::string& out, std::string_view text);
std::string quote(std::string_view text);

struct DumpOptions {
  bool sort_keys = false;  // mapping entries in key order (TypeError when keys cannot be ordered)
  // Every member and element on a line of its own, `indent` blanks deeper per level, with ","
  // at line ends and ": " after keys; empty containers stay "{}" and "[]".
  std::optional<int> indent{};
  // What goes between members or elements, and between a key and its value, as the encoder's
  // `separators`: by default "," and ":" (": " when indented; the item separator then stands
  // before each line break).
  std::optional<std::string_view> item_separator{};
  std::optional<std::string_view> key_separator{};
  // A value without a JSON form (a timestamp) as the JSON string of its text form: the date or
  // date-time as the dynamic-language tools print it (yaml::timestamp_display).
  bool other_as_text = false;
};

// Compact JSON (separators "," and ":") unless told otherwise: integers of any size as digits,
// floats in their shortest round-trip form (always with a point or an exponent; NaN, Infinity,
// -Infinity), mapping keys of text, number, boolean or null kind written as text ("1", "1.5",
// "true", "null"). TypeError for a timestamp as a key, and as a value unless other_as_text.
std::string dumps(const Value& value, const DumpOptions& options = {});

// What a JSON-like dialect on the same structure writes its own way (canonical JSON is one):
// null, booleans, integers, strings, lists and mapping structure stay as above.
struct Dialect {
  bool sort_keys = false;
  std::string (*float_text)(double) = nullptr;
  std::string (*key_text)(const Value& key) = nullptr;          // any key kind
  std::string (*timestamp_text)(const Value& ts) = nullptr;     // quoted; nullptr: TypeError
  std::optional<int> indent{};                                   // as in DumpOptions
  std::string_view item_separator = ",";
  std::string_view key_separator = ":";
};
std::string dumps_as(const Value& value, const Dialect& dialect);
std::string dumps_as(const Mapping& mapping, const Dialect& dialect);  // without wrapping a copy

}  // namespace velmor::pyjson
