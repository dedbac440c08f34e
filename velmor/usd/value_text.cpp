/*
 * Writes values as .usda text. AppendValue picks the form: a block becomes None, an untyped value
 * (empty or dictionary) writes nothing, a scalar is one element, and an array is a bracketed list
 * of elements. append_element lays out each tuple or matrix and passes every component to
 * append_component. append_component reads the span that matches the component's storage (Ints,
 * UInt64s, Doubles or Texts) and calls the matching formatter.
 */
#include "velmor/usd/value_text.hpp"

#include <charconv>

#include "velmor/usd/identifier.hpp"
#include "velmor/usd/number_text.hpp"

namespace velmor::usd {
namespace {

template <class Int>
void append_int(std::string& out, Int v) {
  // Thirty-two bytes hold any int64 or uint64 in decimal (at most 20 digits plus a sign), so
  // `r.ptr` always marks the end of the digits.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// One component of a value.
void append_component(std::string& out, const Value& value, Component component, std::size_t i,
                      bool one_line) {
  switch (component) {
    // Bool components are stored as int64, and any nonzero one is written as 1.
    case Component::Bool: out += value.Ints()[i] ? '1' : '0'; break;
    case Component::UChar: case Component::Int: case Component::UInt: case Component::Int64:
      append_int(out, value.Ints()[i]);
      break;
    case Component::UInt64: append_int(out, value.UInt64s()[i]); break;
    case Component::Half: AppendHalf(out, value.Doubles()[i]); break;
    // The stored double already holds exactly a float, so narrowing it back loses nothing.
    case Component::Float: AppendFloat(out, static_cast<float>(value.Doubles()[i])); break;
    case Component::Double: case Component::TimeCode: AppendDouble(out, value.Doubles()[i]); break;
    case Component::String: case Component::Token: case Component::PathExpression:
      AppendQuotedString(out, value.Texts()[i], one_line);
      break;
    case Component::Asset: AppendAssetPath(out, value.Texts()[i]); break;
    // Opaque and group types hold no value, so nothing is written.
    case Component::Opaque: case Component::Group: break;
  }
}

// One element (a scalar, a tuple or a matrix) whose first component is at `first`.
void append_element(std::string& out, const Value& value, ValueTypeName type, std::size_t first,
                    bool one_line) {
  Component component = type.GetComponent();
  switch (type.GetShape()) {
    case Shape::Scalar: append_component(out, value, component, first, one_line); return;
    case Shape::Matrix2: case Shape::Matrix3: case Shape::Matrix4: {
      // For matrix2d, components [1, 0, 0, 1] become ( (1, 0), (0, 1) ), with row r, column c read
      // at first + r*n + c (r=1, c=0 gives index 2).
      std::size_t n = type.GetShape() == Shape::Matrix2 ? 2 : type.GetShape() == Shape::Matrix3 ? 3 : 4;
      out += "( ";
      for (std::size_t r = 0; r < n; ++r) {
        if (r) out += ", ";
        out += '(';
        for (std::size_t c = 0; c < n; ++c) {
          if (c) out += ", ";
          append_component(out, value, component, first + r * n + c, one_line);
        }
        out += ')';
      }
      out += " )";
      return;
    }
    default: {
      // Vectors and quaternions use one flat list of 2, 3 or 4 components. For example, float3
      // element 1 of an array reads components 3, 4 and 5.
      std::size_t n = static_cast<std::size_t>(type.ComponentCount());
      out += '(';
      for (std::size_t c = 0; c < n; ++c) {
        if (c) out += ", ";
        append_component(out, value, component, first + c, one_line);
      }
      out += ')';
    }
  }
}

}  // namespace

void AppendQuotedString(std::string& out, std::string_view text, bool one_line) {
  char quote = '"';
  // When the text holds both quote kinds, double quotes are kept and each double quote inside is
  // escaped.
  if (text.find('"') != std::string_view::npos && text.find('\'') == std::string_view::npos) quote = '\'';
  // With `one_line`, newlines are always escaped, so no triple quotes appear.
  bool triple = !one_line && text.find('\n') != std::string_view::npos;
  auto hex_escape = [&](unsigned char u) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[u >> 4];
    out += kHex[u & 15];
  };
  out.append(triple ? 3 : 1, quote);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    auto u = static_cast<unsigned char>(ch);
    if (u >= 0x80) {
      // Well-formed UTF-8 stays as it is; a byte that is not part of it is escaped.
      std::size_t end = i;
      // The new `end` marks the end of the sequence that starts at i, and a negative result means
      // the bytes there are not well-formed UTF-8.
      if (DecodeUtf8(text, end) < 0) {
        hex_escape(u);
      } else {
        out.append(text.substr(i, end - i));
        // The loop's ++i then lands on `end`, the first byte after the sequence.
        i = end - 1;
      }
      continue;
    }
    switch (ch) {
      case '\n': out += triple ? "\n" : "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (ch == quote) {
          out += '\\';
          out += quote;
        } else if (u < 0x20 || u == 0x7f) {
          hex_escape(u);
        } else {
          out += ch;
        }
    }
  }
  out.append(triple ? 3 : 1, quote);
}

void AppendAssetPath(std::string& out, std::string_view path) {
  // A path without '@' needs no escaping inside single delimiters.
  if (path.find('@') == std::string_view::npos) {
    out += '@';
    out += path;
    out += '@';
    return;
  }
  out += "@@@";
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Only "@@@" inside the path is escaped. For example, a@@@b becomes @@@a\@@@b@@@, and i += 2
    // skips the rest of the run.
    if (path.substr(i, 3) == "@@@") {
      out += "\\@@@";
      i += 2;
    } else {
      out += path[i];
    }
  }
  out += "@@@";
}

void AppendValue(std::string& out, const Value& value, bool one_line) {
  if (value.IsBlock()) {
    out += "None";
    return;
  }
  auto type = value.GetType();
  // Empty values and dictionaries have no type, so nothing is written here.
  if (!type) return;
  if (!type->IsArray()) {
    append_element(out, value, *type, 0, one_line);
    return;
  }
  // Element i of an array starts at component i*per. For example, in float3[] the second element
  // starts at 3.
  std::size_t per = static_cast<std::size_t>(type->ComponentCount());
  std::size_t count = value.ElementCount();
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    append_element(out, value, type->ScalarType(), i * per, one_line);
  }
  out += ']';
}

std::string ValueToText(const Value& value, bool one_line) {
  std::string out;
  AppendValue(out, value, one_line);
  return out;
}

}  // namespace velmor::usd
