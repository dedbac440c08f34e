/*
 * Builds one registry of USD value type names from kBases, giving each base two ValueTypeInfo
 * entries: the scalar at 2*i and the array at 2*i+1. Each entry stores indices to its scalar,
 * array and role-free forms. A ValueTypeName is a pointer into this table, so comparing two names
 * compares pointers, and moving between forms only follows the stored indices. The table is built
 * on the first call to table(). Find looks up current names first and then the older aliases.
 */
#include "velmor/usd/value_type.hpp"

#include <array>
#include <string>
#include <unordered_map>

namespace velmor::usd {

enum class Role : std::uint8_t { None, Point, Normal, Vector, Color, TexCoord, Frame, PointIndex, EdgeIndex, FaceIndex };

struct ValueTypeInfo {
  std::string_view name;
  Component component;
  Shape shape;
  Role role;
  bool array;
  // These indices point into Table::infos, not into kBases.
  int scalar;    // index of the scalar form
  int array_of;  // index of the array form (itself when none)
  int roleless;  // index of the same kind without a role
};

namespace {

struct Base {
  std::string_view name;
  Component component;
  Shape shape;
  Role role;
  // Holds the role-free base's name, which the table resolves to an index with index_of_base.
  std::string_view roleless;  // empty when the type has no role
  // False only for opaque and group, which have no array form.
  bool has_array;
};

// Every scalar type, in OpenUSD's spelling; the array form of each follows it in the table.
constexpr Base kBases[] = {
    {"bool", Component::Bool, Shape::Scalar, Role::None, "", true},
    {"uchar", Component::UChar, Shape::Scalar, Role::None, "", true},
    {"int", Component::Int, Shape::Scalar, Role::None, "", true},
    {"uint", Component::UInt, Shape::Scalar, Role::None, "", true},
    {"int64", Component::Int64, Shape::Scalar, Role::None, "", true},
    {"uint64", Component::UInt64, Shape::Scalar, Role::None, "", true},
    {"half", Component::Half, Shape::Scalar, Role::None, "", true},
    {"float", Component::Float, Shape::Scalar, Role::None, "", true},
    {"double", Component::Double, Shape::Scalar, Role::None, "", true},
    {"timecode", Component::TimeCode, Shape::Scalar, Role::None, "", true},
    {"string", Component::String, Shape::Scalar, Role::None, "", true},
    {"token", Component::Token, Shape::Scalar, Role::None, "", true},
    {"asset", Component::Asset, Shape::Scalar, Role::None, "", true},
    {"pathExpression", Component::PathExpression, Shape::Scalar, Role::None, "", true},
    {"opaque", Component::Opaque, Shape::Scalar, Role::None, "", false},
    {"group", Component::Group, Shape::Scalar, Role::None, "", false},
    {"int2", Component::Int, Shape::Vec2, Role::None, "", true},
    {"int3", Component::Int, Shape::Vec3, Role::None, "", true},
    {"int4", Component::Int, Shape::Vec4, Role::None, "", true},
    {"half2", Component::Half, Shape::Vec2, Role::None, "", true},
    {"half3", Component::Half, Shape::Vec3, Role::None, "", true},
    {"half4", Component::Half, Shape::Vec4, Role::None, "", true},
    {"float2", Component::Float, Shape::Vec2, Role::None, "", true},
    {"float3", Component::Float, Shape::Vec3, Role::None, "", true},
    {"float4", Component::Float, Shape::Vec4, Role::None, "", true},
    {"double2", Component::Double, Shape::Vec2, Role::None, "", true},
    {"double3", Component::Double, Shape::Vec3, Role::None, "", true},
    {"double4", Component::Double, Shape::Vec4, Role::None, "", true},
    {"point3h", Component::Half, Shape::Vec3, Role::Point, "half3", true},
    {"point3f", Component::Float, Shape::Vec3, Role::Point, "float3", true},
    {"point3d", Component::Double, Shape::Vec3, Role::Point, "double3", true},
    {"vector3h", Component::Half, Shape::Vec3, Role::Vector, "half3", true},
    {"vector3f", Component::Float, Shape::Vec3, Role::Vector, "float3", true},
    {"vector3d", Component::Double, Shape::Vec3, Role::Vector, "double3", true},
    {"normal3h", Component::Half, Shape::Vec3, Role::Normal, "half3", true},
    {"normal3f", Component::Float, Shape::Vec3, Role::Normal, "float3", true},
    {"normal3d", Component::Double, Shape::Vec3, Role::Normal, "double3", true},
    {"color3h", Component::Half, Shape::Vec3, Role::Color, "half3", true},
    {"color3f", Component::Float, Shape::Vec3, Role::Color, "float3", true},
    {"color3d", Component::Double, Shape::Vec3, Role::Color, "double3", true},
    {"color4h", Component::Half, Shape::Vec4, Role::Color, "half4", true},
    {"color4f", Component::Float, Shape::Vec4, Role::Color, "float4", true},
    {"color4d", Component::Double, Shape::Vec4, Role::Color, "double4", true},
    {"quath", Component::Half, Shape::Quat, Role::None, "", true},
    {"quatf", Component::Float, Shape::Quat, Role::None, "", true},
    {"quatd", Component::Double, Shape::Quat, Role::None, "", true},
    {"matrix2d", Component::Double, Shape::Matrix2, Role::None, "", true},
    {"matrix3d", Component::Double, Shape::Matrix3, Role::None, "", true},
    {"matrix4d", Component::Double, Shape::Matrix4, Role::None, "", true},
    {"frame4d", Component::Double, Shape::Matrix4, Role::Frame, "matrix4d", true},
    {"texCoord2h", Component::Half, Shape::Vec2, Role::TexCoord, "half2", true},
    {"texCoord2f", Component::Float, Shape::Vec2, Role::TexCoord, "float2", true},
    {"texCoord2d", Component::Double, Shape::Vec2, Role::TexCoord, "double2", true},
    {"texCoord3h", Component::Half, Shape::Vec3, Role::TexCoord, "half3", true},
    {"texCoord3f", Component::Float, Shape::Vec3, Role::TexCoord, "float3", true},
    {"texCoord3d", Component::Double, Shape::Vec3, Role::TexCoord, "double3", true},
    // Indices into a mesh's points, edges and faces: ints whose role keeps its own name.
    {"PointIndex", Component::Int, Shape::Scalar, Role::PointIndex, "int", true},
    {"EdgeIndex", Component::Int, Shape::Scalar, Role::EdgeIndex, "int", true},
    {"FaceIndex", Component::Int, Shape::Scalar, Role::FaceIndex, "int", true},
};

// Older spellings that OpenUSD still reads; a file written again uses the current one.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"Vec2i", "int2"},          {"Vec3i", "int3"},          {"Vec4i", "int4"},
    {"Vec2h", "half2"},         {"Vec3h", "half3"},         {"Vec4h", "half4"},
    {"Vec2f", "float2"},        {"Vec3f", "float3"},        {"Vec4f", "float4"},
    {"Vec2d", "double2"},       {"Vec3d", "double3"},       {"Vec4d", "double4"},
    {"Point", "point3d"},       {"PointFloat", "point3f"},  {"Normal", "normal3d"},
    {"NormalFloat", "normal3f"}, {"Vector", "vector3d"},    {"VectorFloat", "vector3f"},
    {"Color", "color3d"},       {"ColorFloat", "color3f"},  {"Quath", "quath"},
    {"Quatf", "quatf"},         {"Quatd", "quatd"},         {"Matrix2d", "matrix2d"},
    {"Matrix3d", "matrix3d"},   {"Matrix4d", "matrix4d"},   {"Frame", "frame4d"},
    {"Transform", "matrix4d"},
};

constexpr int kBaseCount = static_cast<int>(std::size(kBases));

// Linear search over kBases that returns -1 when no base has that name. Being constexpr, it can
// also run at compile time.
constexpr int index_of_base(std::string_view name) {
  for (int i = 0; i < kBaseCount; ++i) {
    if (kBases[i].name == name) return i;
  }
  return -1;
}

// Table layout: base i has its scalar form at 2*i and its array form at 2*i + 1.
struct Table {
  // Owns the "name[]" strings, because each ValueTypeInfo::name is a string_view. The views stay
  // valid only while the Table stays where it was built, which the function-local static in
  // table() ensures.
  std::array<std::string, 2 * kBaseCount> array_names;
  std::array<ValueTypeInfo, 2 * kBaseCount> infos;
  // unkeyed: holds only the fixed names above; a name read from a file only looks one up, and
  // no lookup walks more than the few of them that share its slot.
  std::unordered_map<std::string_view, int> by_name;

  Table() {
    for (int i = 0; i < kBaseCount; ++i) {
      const Base& b = kBases[i];
      // A type without a role is its own role-free form. For example, point3f resolves to float3,
      // the base at index_of_base("float3").
      int roleless = b.roleless.empty() ? i : index_of_base(b.roleless);
      // A base without an array form points its array_of at its own scalar entry. This is how
      // ArrayType returns the type itself for opaque and group.
      int array_index = b.has_array ? 2 * i + 1 : 2 * i;
      array_names[2 * i + 1] = std::string(b.name) + "[]";
      // The scalar's roleless index is the scalar entry of the role-free base, so point3f maps to
      // the entry of float3.
      infos[2 * i] = {b.name, b.component, b.shape, b.role, false, 2 * i, array_index, 2 * roleless};
      // The array entry is filled even for bases without an array form, but by_name never gets its
      // name, so Find never returns it.
      infos[2 * i + 1] = {array_names[2 * i + 1], b.component, b.shape, b.role, true,
                          2 * i, 2 * i + 1, 2 * roleless + 1};
      // Map keys are views into infos and array_names, which live as long as the Table.
      by_name.emplace(infos[2 * i].name, 2 * i);
      if (b.has_array) by_name.emplace(infos[2 * i + 1].name, 2 * i + 1);
    }
  }
};

// The table is built on the first call, so the ValueTypeNames constants can use it during static
// initialization.
const Table& table() {
  static const Table t;
  return t;
}

const ValueTypeInfo* info_at(int index) { return &table().infos[index]; }

}  // namespace

// Exact current names are looked up first, including array spellings such as "float3[]". Otherwise
// the "[]" suffix is removed and the base is matched against the aliases. For example, "Vec3f[]"
// strips to "Vec3f", which maps to "float3", and ArrayType then gives float3[]. "opaque[]" matches
// neither lookup and yields std::nullopt.
std::optional<ValueTypeName> ValueTypeName::Find(std::string_view name) {
  const Table& t = table();
  auto it = t.by_name.find(name);
  if (it != t.by_name.end()) return ValueTypeName(&t.infos[it->second]);
  // Requiring more than two characters means the text "[]" alone is never reduced to an empty base
  // name.
  bool array = name.size() > 2 && name.substr(name.size() - 2) == "[]";
  std::string_view base = array ? name.substr(0, name.size() - 2) : name;
  for (const auto& [alias, current] : kAliases) {
    if (alias == base) {
      // Each alias names a current type present in kBases, so at() finds it.
      ValueTypeName found(&t.infos[t.by_name.at(current)]);
      return array ? found.ArrayType() : found;
    }
  }
  return std::nullopt;
}

std::string_view ValueTypeName::Name() const { return info_->name; }
Component ValueTypeName::GetComponent() const { return info_->component; }
Shape ValueTypeName::GetShape() const { return info_->shape; }
bool ValueTypeName::IsArray() const { return info_->array; }

// Quaternions and 2x2 matrices both have four components, and a 3x3 matrix has nine. The final
// return is reached only by a value outside the enumerators.
int ValueTypeName::ComponentCount() const {
  switch (info_->shape) {
    case Shape::Scalar: return 1;
    case Shape::Vec2: return 2;
    case Shape::Vec3: return 3;
    case Shape::Vec4: case Shape::Quat: case Shape::Matrix2: return 4;
    case Shape::Matrix3: return 9;
    case Shape::Matrix4: return 16;
  }
  return 1;
}

bool ValueTypeName::IsNumeric() const { return IsIntegral() || IsFloatingPoint(); }

bool ValueTypeName::IsFloatingPoint() const {
  Component c = info_->component;
  return c == Component::Half || c == Component::Float || c == Component::Double ||
         c == Component::TimeCode;
}

bool ValueTypeName::IsIntegral() const {
  Component c = info_->component;
  return c == Component::Bool || c == Component::UChar || c == Component::Int ||
         c == Component::UInt || c == Component::Int64 || c == Component::UInt64;
}

// Asset and path expression are stored as text but are not counted here.
bool ValueTypeName::IsText() const {
  return info_->component == Component::String || info_->component == Component::Token;
}

// Opaque and group are the only components that carry no value.
bool ValueTypeName::HasValues() const {
  return info_->component != Component::Opaque && info_->component != Component::Group;
}

// These three only follow indices stored when the table was built, so none of them searches for
// anything.
ValueTypeName ValueTypeName::ScalarType() const { return ValueTypeName(info_at(info_->scalar)); }
ValueTypeName ValueTypeName::ArrayType() const { return ValueTypeName(info_at(info_->array_of)); }
ValueTypeName ValueTypeName::WithoutRole() const { return ValueTypeName(info_at(info_->roleless)); }

namespace ValueTypeNames {
namespace {
// Index 2*i is the scalar entry for base i. Each name passed below is one of the kBases names.
ValueTypeName scalar(std::string_view name) { return ValueTypeName(info_at(2 * index_of_base(name))); }
ValueTypeName array(std::string_view name) { return scalar(name).ArrayType(); }
}  // namespace

// These are namespace-scope constants, set up during static initialization through table().
const ValueTypeName Bool = scalar("bool"), UChar = scalar("uchar"), Int = scalar("int"),
                    UInt = scalar("uint"), Int64 = scalar("int64"), UInt64 = scalar("uint64"),
                    Half = scalar("half"), Float = scalar("float"), Double = scalar("double"),
                    TimeCode = scalar("timecode"), String = scalar("string"),
                    Token = scalar("token"), Asset = scalar("asset");
const ValueTypeName BoolArray = array("bool"), IntArray = array("int"),
                    Int64Array = array("int64"), FloatArray = array("float"),
                    DoubleArray = array("double"), StringArray = array("string"),
                    TokenArray = array("token"), AssetArray = array("asset");
const ValueTypeName Double3 = scalar("double3"), Float3 = scalar("float3"),
                    Point3f = scalar("point3f"), Normal3f = scalar("normal3f"),
                    Color3f = scalar("color3f"), TexCoord2f = scalar("texCoord2f"),
                    Matrix4d = scalar("matrix4d"), Quatf = scalar("quatf");
}  // namespace ValueTypeNames

}  // namespace velmor::usd
