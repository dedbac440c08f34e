#pragma once
// The value type names of USD attributes (OpenUSD's SdfValueTypeName): "double", "string[]",
// "point3f", ... Each knows its element (component kind and tuple shape), its role and whether
// it is an array; the names OpenUSD still reads from older files ("Vec3f", "PointFloat", ...)
// are found too and answer with their current spelling.
//
//   auto t = usd::ValueTypeName::Find("Vec3f[]");   // -> "float3[]"
//   if (t && t->IsArray()) ... t->ScalarType().Name() == "float3"
//   usd::ValueTypeNames::Double, ::StringArray, ...   the types callers author with
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::usd {

// The stored kind of one component of a value.
enum class Component : std::uint8_t {
  Bool, UChar, Int, UInt, Int64, UInt64, Half, Float, Double, TimeCode,
  String, Token, Asset, PathExpression, Opaque, Group,
};

// How the components of one element are arranged: a single component, a vector, a
// quaternion (real part first) or a square matrix written row by row. A role (point, normal,
// color, ...) is part of a type's name only: point3f and float3 hold the same components.
enum class Shape : std::uint8_t { Scalar, Vec2, Vec3, Vec4, Quat, Matrix2, Matrix3, Matrix4 };

struct ValueTypeInfo;

class ValueTypeName {
 public:
  // The registered type of that name (current or older spelling), or std::nullopt.
  static std::optional<ValueTypeName> Find(std::string_view name);

  constexpr ValueTypeName() = default;  // invalid: tests false, has no other use
  constexpr explicit ValueTypeName(const ValueTypeInfo* info) : info_(info) {}
  explicit operator bool() const { return info_ != nullptr; }

  std::string_view Name() const;     // current spelling, "[]" included for arrays
  Component GetComponent() const;
  Shape GetShape() const;
  bool IsArray() const;
  int ComponentCount() const;        // components per element: 1, 2, 3, 4, 9 or 16
  bool IsNumeric() const;            // bool, integers and floating point
  bool IsFloatingPoint() const;      // half, float, double, timecode
  bool IsIntegral() const;           // bool and the integers
  bool IsText() const;               // string and token
  bool HasValues() const;            // false for opaque and group, which hold no value
  ValueTypeName ScalarType() const;
  ValueTypeName ArrayType() const;   // itself when there is no array form
  ValueTypeName WithoutRole() const; // the type a value of this kind carries in a dictionary

  friend bool operator==(ValueTypeName a, ValueTypeName b) { return a.info_ == b.info_; }

 private:
  friend class Value;
  const ValueTypeInfo* info_ = nullptr;
};

// The types the library's callers author and read most.
namespace ValueTypeNames {
extern const ValueTypeName Bool, UChar, Int, UInt, Int64, UInt64, Half, Float, Double, TimeCode,
    String, Token, Asset;
extern const ValueTypeName BoolArray, IntArray, Int64Array, FloatArray, DoubleArray, StringArray,
    TokenArray, AssetArray;
extern const ValueTypeName Double3, Float3, Point3f, Normal3f, Color3f, TexCoord2f, Matrix4d,
    Quatf;
}  // namespace ValueTypeNames

}  // namespace velmor::usd
