/*
 * Converts USD values into record Values and reads numbers back out of records. record_value
 * dispatches on the value's type name: dictionaries recurse, element splits each element into
 * components, and component reads each one from the flat Ints, UInt64s, Doubles or Texts store
 * that matches its kind.
 */
#include "velmor/core/product_twin/values.hpp"

#include <optional>

#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::product_twin {

namespace {

// Component `i` of a typed value.
Value component(const usd::Value& value, usd::Component kind, std::size_t i) {
  // Bool, UChar, Int, UInt and Int64 all read the Ints store and become long long; UInt64 reads
  // its own store, so values above the int64 range stay exact. Opaque and group components give
  // null.
  switch (kind) {
    case usd::Component::Bool: return Value(value.Ints()[i] != 0);
    case usd::Component::UChar: case usd::Component::Int: case usd::Component::UInt:
    case usd::Component::Int64:
      return Value(static_cast<long long>(value.Ints()[i]));
    case usd::Component::UInt64: return Value(static_cast<unsigned long long>(value.UInt64s()[i]));
    case usd::Component::Half: case usd::Component::Float: case usd::Component::Double:
    case usd::Component::TimeCode:
      return Value(value.Doubles()[i]);
    case usd::Component::String: case usd::Component::Token: case usd::Component::Asset:
    case usd::Component::PathExpression:
      return Value(value.Texts()[i]);
    case usd::Component::Opaque: case usd::Component::Group: break;
  }
  return Value();
}

// Element `e` of a typed value: one component, or a list of them (rows for a matrix).
Value element(const usd::Value& value, usd::ValueTypeName type, std::size_t e) {
  // Components are stored flat, so element e of a type with `per` components starts at e * per;
  // e.g. element 2 of a float3 array is components 6, 7 and 8.
  const std::size_t per = static_cast<std::size_t>(type.ComponentCount());
  const usd::Component kind = type.GetComponent();
  if (per == 1) return component(value, kind, e);
  const usd::Shape shape = type.GetShape();
  const bool matrix = shape == usd::Shape::Matrix2 || shape == usd::Shape::Matrix3 || shape == usd::Shape::Matrix4;
  const std::size_t base = e * per;
  if (!matrix) {
    List parts;
    for (std::size_t i = 0; i < per; ++i) parts.push_back(component(value, kind, base + i));
    return Value(std::move(parts));
  }
  // Matrix components are laid out row by row: element 1 of a matrix3 array starts at 9, and row
  // r, column c is component 9 + 3r + c.
  const std::size_t n = shape == usd::Shape::Matrix2 ? 2 : shape == usd::Shape::Matrix3 ? 3 : 4;
  List rows;
  for (std::size_t r = 0; r < n; ++r) {
    List row;
    for (std::size_t c = 0; c < n; ++c) row.push_back(component(value, kind, base + r * n + c));
    rows.push_back(Value(std::move(row)));
  }
  return Value(std::move(rows));
}

}  // namespace

Value record_value(const usd::Value& value) {
  if (const usd::Dictionary* dict = value.GetDictionary()) {
    Mapping out;
    for (const auto& [key, v] : *dict) out.set(Value(key), record_value(v));
    return Value(std::move(out));
  }
  std::optional<usd::ValueTypeName> type = value.GetType();
  // A missing type and a type that holds no values both give null.
  if (!type || !type->HasValues()) return Value();
  if (!type->IsArray()) return element(value, *type, 0);
  List items;
  const std::size_t count = value.ElementCount();
  items.reserve(count);
  for (std::size_t e = 0; e < count; ++e) items.push_back(element(value, *type, e));
  return Value(std::move(items));
}

const Value& entry(const Mapping& record, std::string_view key) {
  // A function-local static, so the returned reference stays valid when the key is absent.
  static const Value kNone;
  const Value* v = record.find(Value(key));
  return v ? *v : kNone;
}

bool is_number(const Value& v) { return v.is_bool() || v.is_int() || v.is_float(); }

std::optional<__int128> exact_integer(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (!v.is_int()) return std::nullopt;
  if (!v.is_big_int()) return v.as_int();
  const std::string digits = v.int_text();
  const bool negative = digits[0] == '-';
  // Big integers arrive as decimal text; at most 38 characters, sign included, keeps the magnitude
  // at or below 10^38 - 1, which is under 2^127 (about 1.7e38), so the accumulation below cannot
  // overflow.
  if (digits.size() > 38) return std::nullopt;
  __int128 n = 0;
  for (std::size_t i = negative ? 1 : 0; i < digits.size(); ++i) n = n * 10 + (digits[i] - '0');
  return negative ? -n : n;
}

double to_float(const Value& v) {
  if (is_number(v)) return v.as_float();
  if (v.is_string()) {
    if (std::optional<double> d = pytext::parse_float(v.as_string())) return *d;
    throw ValueError("could not convert string to float: " + pytext::quote(v.as_string()));
  }
  // Kinds that reach this point are named in the message; any kind that is not null, list or
  // mapping is reported as a timestamp.
  const char* kind = v.is_null() ? "None" : v.is_list() ? "a list" : v.is_mapping() ? "a mapping" : "a timestamp";
  throw TypeError(std::string("a number is needed, not ") + kind);
}

}  // namespace velmor::product_twin
