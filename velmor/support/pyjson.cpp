#include "velmor/support/pyjson.hpp"

#include <algorithm>
#include <cmath>

#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/yaml.hpp"

namespace velmor::pyjson {
namespace {

// A float as the encoder writes it; also the text of a float key.
std::string float_text(double d) {
  // Checked before float_repr, so that the encoder's spellings NaN, Infinity and -Infinity are
  // written instead of the lowercase text that float_repr gives.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return pytext::float_repr(d);
}

// `unit` is one UTF-16 code unit.
void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i] and its code point; 0 when invalid.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t len;
  char32_t min;
  // The lead bytes C0 and C1 could only start overlong two-byte forms, and F5 upward would exceed
  // U+10FFFF, so both fall to the invalid branch.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and encoded surrogates. For example, C3 A9 gives
  // (0x03 << 6) | 0x29 = 0xE9 with length 2, while E0 80 80 gives 0 because it is below its
  // minimum of 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Gives a key's text before quoting: a string as it is, an int as its digits, a float as
// float_text writes it (1.5 gives "1.5"), and booleans and null as their JSON words.
std::string key_text(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::String: return key.as_string();
    case Value::Kind::Int: return key.int_text();
    case Value::Kind::Float: return float_text(key.as_float());
    case Value::Kind::Bool: return key.as_bool() ? "true" : "false";
    case Value::Kind::Null: return "null";
    default: throw TypeError("keys must be str, int, float, bool or None");
  }
}

// The entries in key order. Text keys, the usual case, are sorted by their bytes (which is
// code point order) in one contiguous array: a snapshot of many parameters is then sorted
// without chasing every key through the heap at each comparison.
std::vector<const Mapping::Entry*> key_order(const Mapping& m) {
  std::vector<std::pair<std::string_view, const Mapping::Entry*>> texts;
  texts.reserve(m.size());
  for (const auto& e : m) {
    // If any key is not text, the whole mapping goes to sorted_entries instead and everything
    // gathered so far is discarded.
    if (!e.first.is_string()) return sorted_entries(m);
    texts.emplace_back(e.first.as_string(), &e);
  }
  std::sort(texts.begin(), texts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Mapping::Entry*> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(t.second);
  return out;
}

void dump_mapping(std::string& out, const Mapping& m, const Dialect& dialect, size_t depth);

// Before a member or element at `depth` (after its container's opening bracket or the
// previous member's ","), and before the closing bracket at depth - 1.
void line_break(std::string& out, const Dialect& dialect, size_t depth) {
  if (!dialect.indent) return;
  out += '\n';
  // A negative indent counts as zero blanks but still breaks lines. Indent 2 at depth 3 writes a
  // newline and 6 blanks.
  out.append(depth * static_cast<size_t>(std::max(*dialect.indent, 0)), ' ');
}

std::string timestamp_as_text(const Value& ts) { return yaml::timestamp_display(ts); }

// A container whose enclosing count has reached kMaxJsonDepth is refused before its opening
// bracket is written.
void check_depth(size_t enclosing) {
  if (enclosing == kMaxJsonDepth)
    throw ValueError("value nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

// `depth`: how many lists and mappings enclose `v`.
void dump(std::string& out, const Value& v, const Dialect& dialect, size_t depth) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += v.int_text(); return;
    case Value::Kind::Float: out += dialect.float_text(v.as_float()); return;
    case Value::Kind::String: append_quoted(out, v.as_string()); return;
    case Value::Kind::Timestamp:
      // Only a dialect with a timestamp writer accepts timestamps. dumps sets one only when
      // other_as_text is asked for.
      if (dialect.timestamp_text == nullptr)
        throw TypeError("Object of type timestamp is not JSON serializable");
      append_quoted(out, dialect.timestamp_text(v));
      return;
    case Value::Kind::List: {
      check_depth(depth);
      out += '[';
      bool first = true;
      for (const Value& item : v.as_list()) {
        // The separator comes before the line break, so with an indent every member line except
        // the last ends in it.
        if (!first) out += dialect.item_separator;
        first = false;
        line_break(out, dialect, depth + 1);
        dump(out, item, dialect, depth + 1);
      }
      // An empty list gets no line break and stays "[]". Otherwise the closing bracket goes on its
      // own line, one level out.
      if (!first) line_break(out, dialect, depth);
      out += ']';
      return;
    }
    case Value::Kind::Mapping: dump_mapping(out, v.as_mapping(), dialect, depth); return;
  }
}

void dump_mapping(std::string& out, const Mapping& m, const Dialect& dialect, size_t depth) {
  check_depth(depth);
  std::vector<const Mapping::Entry*> entries;
  if (dialect.sort_keys) {
    entries = key_order(m);
  } else {
    for (const auto& e : m) entries.push_back(&e);
  }
  out += '{';
  bool first = true;
  for (const Mapping::Entry* e : entries) {
    if (!first) out += dialect.item_separator;
    first = false;
    line_break(out, dialect, depth + 1);
    // Keys are quoted whatever their kind, so an int key 1 is written as "1".
    append_quoted(out, dialect.key_text(e->first));
    out += dialect.key_separator;
    dump(out, e->second, dialect, depth + 1);
  }
  if (!first) line_break(out, dialect, depth);
  out += '}';
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_u_escape(out, c);
          } else {  // the run of characters that stand as they are, in one piece
            size_t end = i + 1;
            // Whatever the signedness of char, a byte from 0x80 up fails one of the two range
            // tests, so the run also stops at non-ASCII.
            while (end < text.size() && text[end] >= 0x20 && text[end] < 0x7F && text[end] != '"' &&
                   text[end] != '\\')
              ++end;
            out.append(text.data() + i, end - i);
            i = end;
            continue;
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      append_u_escape(out, 0xDC00 | c);
      ++i;
    } else if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
      i += len;
    } else {
      append_u_escape(out, cp);
      i += len;
    }
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string dumps_as(const Mapping& mapping, const Dialect& dialect) {
  std::string out;
  dump_mapping(out, mapping, dialect, 0);
  return out;
}

std::string dumps_as(const Value& value, const Dialect& dialect) {
  std::string out;
  dump(out, value, dialect, 0);
  return out;
}

std::string dumps(const Value& value, const DumpOptions& options) {
  // An indent that is set, even to 0, makes the default key separator ": ". The item separator
  // defaults to "," either way.
  return dumps_as(value, Dialect{.sort_keys = options.sort_keys,
                                 .float_text = float_text,
                                 .key_text = key_text,
                                 .timestamp_text = options.other_as_text ? timestamp_as_text : nullptr,
                                 .indent = options.indent,
                                 .item_separator = options.item_separator.value_or(","),
                                 .key_separator = options.key_separator.value_or(options.indent ? ": " : ":")});
}

}  // namespace velmor::pyjson
