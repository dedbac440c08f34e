#pragma once
// Attribute values (OpenUSD's VtValue as the .usda format uses it): a typed value of one of the
// value types (value_type.hpp), a dictionary of such values, the value block `None`, or empty.
//
//   usd::Value v = 0.31;                          // double
//   usd::Value s = std::string("text");           // string
//   usd::Value t = usd::Value::Token("inherited");
//   usd::Value a = std::vector<std::string>{"a", "b"};   // string[]
//   v.GetDouble() == 0.31; t.GetText() == "inherited"; a.GetStringArray()->size() == 2
//   usd::Value::FromDoubles(ValueTypeNames::Double3, {1, 2, 3})
//   v.CastTo(ValueTypeNames::Float)               // numbers to numbers, string <-> token
//
// Storage: a scalar holds its one component inline; tuples and arrays hold all components in
// one vector, row by row for matrices, element after element for arrays. Integral components
// (bool and the integers but uint64) are int64, uint64 stays uint64, floating components are
// double (already rounded to the type's precision: a float value holds exactly a float, a half
// exactly a half), texts (string, token, asset path, path expression) are strings.
// Equality compares type and components, so a float3 and a point3f with equal components are
// different values (the role is part of the type here).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "velmor/usd/value_type.hpp"

namespace velmor::usd {

struct AssetPath {
  std::string path;
  friend bool operator==(const AssetPath&, const AssetPath&) = default;
};

class Value;
// A dictionary value: keys in byte order, like OpenUSD's VtDictionary.
using Dictionary = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  Value() = default;  // empty: no value at all
  static Value Block();
  Value(bool v);
  Value(int v);
  Value(std::int64_t v);
  Value(float v);
  Value(double v);
  Value(std::string v);
  Value(const char* v);
  Value(AssetPath v);
  Value(std::vector<std::string> v);  // string[]
  Value(std::vector<double> v);       // double[]
  Value(std::vector<int> v);          // int[]
  Value(Dictionary v);
  static Value Token(std::string text);
  static Value TokenArray(std::vector<std::string> texts);

  // Values of any type from their components (see the header comment for the layout). The
  // count must be a multiple of the type's components (exactly one element for a scalar
  // type); components are rounded to the type's precision; an asset path holds no line break.
  // Raise usd::Error otherwise (Value(AssetPath) as well).
  static Value FromDoubles(ValueTypeName type, std::vector<double> components);
  static Value FromInts(ValueTypeName type, std::vector<std::int64_t> components);
  static Value FromUInt64s(ValueTypeName type, std::vector<std::uint64_t> components);
  static Value FromTexts(ValueTypeName type, std::vector<std::string> texts);
  // The same from components the caller keeps (copied); a scalar then takes no heap memory.
  static Value FromDoubles(ValueTypeName type, std::span<const double> components);
  static Value FromInts(ValueTypeName type, std::span<const std::int64_t> components);
  static Value FromUInt64s(ValueTypeName type, std::span<const std::uint64_t> components);
  // A value of one text (of a text type: string, token, asset path, path expression).
  static Value FromText(ValueTypeName type, std::string text);

  bool IsEmpty() const { return std::holds_alternative<std::monostate>(data_); }
  bool IsBlock() const { return std::holds_alternative<Blocked>(data_); }
  bool IsDictionary() const { return std::holds_alternative<std::shared_ptr<const Dictionary>>(data_); }
  // The value's type; std::nullopt for empty values, blocks and dictionaries.
  std::optional<ValueTypeName> GetType() const {
    return type_ ? std::optional<ValueTypeName>(ValueTypeName(type_)) : std::nullopt;
  }
  bool IsArray() const { return type_ && GetType()->IsArray(); }
  // Elements of an array (tuples count once); 1 for a typed scalar; 0 otherwise.
  std::size_t ElementCount() const;

  // Scalar reads; std::nullopt when the value is not of the kind asked for.
  std::optional<bool> GetBool() const;               // bool
  std::optional<std::int64_t> GetInt() const;        // uchar, int, uint, int64 (uint64 that fits)
  std::optional<std::uint64_t> GetUInt64() const;    // uint64
  std::optional<double> GetDouble() const;           // half, float, double, timecode
  std::optional<std::string> GetText() const;        // string, token, asset (its path), pathExpression
  std::optional<std::string> GetString() const;      // string only
  std::optional<std::vector<std::string>> GetStringArray() const;  // string[] only
  std::optional<std::vector<std::string>> GetTexts() const;        // any text scalar or array
  const Dictionary* GetDictionary() const;

  // All components, for values of the matching storage (empty otherwise).
  std::span<const double> Doubles() const;
  std::span<const std::int64_t> Ints() const;
  std::span<const std::uint64_t> UInt64s() const;
  std::span<const std::string> Texts() const;

  // This value as the given type, as OpenUSD casts on authoring: numbers to numbers with a
  // range check (an overflow, or not-a-number or an infinity to an integer, fails), string to
  // token and back, the same components under another role; arrays element by element. A
  // value block casts to any type. Raises usd::Error when there is no such cast.
  Value CastTo(ValueTypeName type) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Blocked {
    friend bool operator==(Blocked, Blocked) { return true; }
  };
  using Storage = std::variant<std::monostate, Blocked, std::int64_t, std::uint64_t, double,
                               std::string, std::vector<std::int64_t>, std::vector<std::uint64_t>,
                               std::vector<double>, std::vector<std::string>,
                               std::shared_ptr<const Dictionary>>;
  // Takes the components as a vector and keeps a scalar's one component inline.
  template <class T>
  Value(ValueTypeName type, std::vector<T> components);
  // The same from a span: a scalar's component inline, else a copy of them all.
  template <class T>
  static Value Copied(ValueTypeName type, std::span<const T> components);

  const ValueTypeInfo* type_ = nullptr;
  Storage data_;
};

}  // namespace velmor::usd
