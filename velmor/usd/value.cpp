/*
 * Stores typed values as a pointer to their type info plus a variant: one scalar component inline
 * (int64, uint64, double or string), a vector of components for arrays and multi-component shapes,
 * a block marker, or a shared Dictionary. Each component kind maps to one storage: bool, uchar,
 * int, uint and int64 as int64; uint64 on its own; half, float, double and timecode as double;
 * string, token, asset and path expressions as strings. The From factories check storage,
 * component count, integral range and asset paths, and round floats to their kind's precision
 * before storing. The getters return nullopt when the type does not match, and CastTo converts
 * between numeric kinds through long double with range checks.
 */
#include "velmor/usd/value.hpp"

#include <cmath>
#include <limits>

#include "velmor/usd/error.hpp"
#include "velmor/usd/number_text.hpp"

namespace velmor::usd {
namespace {

// The variant alternative each component kind is stored in; None, for Opaque and Group, matches no
// storage any factory accepts.
enum class Store { Ints, UInt64s, Doubles, Texts, None };

Store storage_of(Component c) {
  switch (c) {
    case Component::Bool: case Component::UChar: case Component::Int: case Component::UInt:
    case Component::Int64:
      return Store::Ints;
    case Component::UInt64: return Store::UInt64s;
    case Component::Half: case Component::Float: case Component::Double: case Component::TimeCode:
      return Store::Doubles;
    case Component::String: case Component::Token: case Component::Asset:
    case Component::PathExpression:
      return Store::Texts;
    case Component::Opaque: case Component::Group: return Store::None;
  }
  // Reached only for a Component value outside the enumerators listed.
  return Store::None;
}

// The inclusive range of an integral component kind.
std::pair<long double, long double> int_range(Component c) {
  // The default covers Int64, the one remaining integral kind that casts and integral checks ask
  // about.
  switch (c) {
    case Component::Bool: return {0, 1};
    case Component::UChar: return {0, 255};
    case Component::Int: return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    case Component::UInt: return {0, std::numeric_limits<std::uint32_t>::max()};
    case Component::UInt64: return {0, static_cast<long double>(std::numeric_limits<std::uint64_t>::max())};
    default: return {static_cast<long double>(std::numeric_limits<std::int64_t>::min()),
                     static_cast<long double>(std::numeric_limits<std::int64_t>::max())};
  }
}

double float_max(Component c) {
  // 65504 is the largest finite half.
  if (c == Component::Half) return 65504.0;
  if (c == Component::Float) return std::numeric_limits<float>::max();
  return std::numeric_limits<double>::max();
}

// Values are rounded to the kind's precision but kept as double: Float 0.1 becomes
// 0.100000001490116119384765625.
double round_to(Component c, double v) {
  if (c == Component::Half) return RoundToHalf(v);
  if (c == Component::Float) return static_cast<double>(static_cast<float>(v));
  return v;
}

void check_count(ValueTypeName type, std::size_t count) {
  std::size_t per = static_cast<std::size_t>(type.ComponentCount());
  // Arrays need a whole number of elements, others exactly one: float3[] takes 6 components but
  // not 7, and a scalar float3 takes exactly 3.
  bool ok = type.IsArray() ? count % per == 0 : count == per;
  if (!ok) {
    throw Error("wrong number of components (" + std::to_string(count) + ") for a value of type '" +
                std::string(type.Name()) + "'");
  }
}

void check_storage(ValueTypeName type, Store wanted) {
  if (storage_of(type.GetComponent()) != wanted) {
    throw Error("a value of type '" + std::string(type.Name()) + "' cannot hold these components");
  }
}

// An asset path the .usda format can hold: "@" delimits it on one line.
void check_asset_path(const std::string& path) {
  if (path.find_first_of("\n\r") != std::string::npos) {
    throw Error("an asset path cannot hold a line break: '" + path + "'");
  }
}

[[noreturn]] void no_cast(ValueTypeName from, ValueTypeName to, const std::string& why = "") {
  throw Error("cannot cast a value of type '" + std::string(from.Name()) + "' to '" +
              std::string(to.Name()) + "'" + (why.empty() ? "" : ": " + why));
}

template <class T>
std::span<const T> components_of(const T* inline_value, const std::vector<T>* vector_value) {
  if (inline_value) return {inline_value, 1};
  if (vector_value) return {vector_value->data(), vector_value->size()};
  return {};
}

}  // namespace

template <class T>
Value::Value(ValueTypeName type, std::vector<T> components) : type_(type.info_) {
  // A one-component scalar is stored inline to avoid a vector; a scalar float3 still keeps its
  // three components in a vector.
  if (!type.IsArray() && type.GetShape() == Shape::Scalar && components.size() == 1) {
    data_ = std::move(components[0]);
  } else {
    data_ = std::move(components);
  }
}

template <class T>
Value Value::Copied(ValueTypeName type, std::span<const T> components) {
  if (!type.IsArray() && type.GetShape() == Shape::Scalar && components.size() == 1) {
    Value v;
    v.type_ = type.info_;
    v.data_ = components[0];
    return v;
  }
  return Value(type, std::vector<T>(components.begin(), components.end()));
}

// Only these four storage types are instantiated, matching the variant's component alternatives.
template Value::Value(ValueTypeName, std::vector<std::int64_t>);
template Value::Value(ValueTypeName, std::vector<std::uint64_t>);
template Value::Value(ValueTypeName, std::vector<double>);
template Value::Value(ValueTypeName, std::vector<std::string>);

Value Value::Block() {
  Value v;
  v.data_ = Blocked{};
  return v;
}

// Bools are stored as the int64 components 0 and 1.
Value::Value(bool v) : Value(ValueTypeNames::Bool, std::vector<std::int64_t>{v ? 1 : 0}) {}
Value::Value(int v) : Value(ValueTypeNames::Int, std::vector<std::int64_t>{v}) {}
Value::Value(std::int64_t v) : Value(ValueTypeNames::Int64, std::vector<std::int64_t>{v}) {}
// Widening float to double is exact, so no rounding is needed.
Value::Value(float v) : Value(ValueTypeNames::Float, std::vector<double>{v}) {}
Value::Value(double v) : Value(ValueTypeNames::Double, std::vector<double>{v}) {}
Value::Value(std::string v) : Value(ValueTypeNames::String, std::vector<std::string>{std::move(v)}) {}
Value::Value(const char* v) : Value(std::string(v)) {}
Value::Value(AssetPath v) : Value(ValueTypeNames::Asset, std::vector<std::string>{std::move(v.path)}) {
  // The path was moved into the inline string, so it is checked from there.
  check_asset_path(Texts()[0]);
}
Value::Value(std::vector<std::string> v) : Value(ValueTypeNames::StringArray, std::move(v)) {}
Value::Value(std::vector<double> v) : Value(ValueTypeNames::DoubleArray, std::move(v)) {}
Value::Value(std::vector<int> v)
    : Value(ValueTypeNames::IntArray, std::vector<std::int64_t>(v.begin(), v.end())) {}
// A dictionary gets no type info, so the typed getters and CastTo treat it as untyped.
Value::Value(Dictionary v) { data_ = std::make_shared<const Dictionary>(std::move(v)); }

Value Value::Token(std::string text) { return Value(ValueTypeNames::Token, std::vector<std::string>{std::move(text)}); }
Value Value::TokenArray(std::vector<std::string> texts) { return Value(ValueTypeNames::TokenArray, std::move(texts)); }

namespace {

void check_ints(ValueTypeName type, std::span<const std::int64_t> components) {
  check_storage(type, Store::Ints);
  check_count(type, components.size());
  auto [lo, hi] = int_range(type.GetComponent());
  for (std::int64_t c : components) {
    // Example: 3000000000 for Int exceeds 2147483647 and raises; 256 for UChar raises too.
    if (c < lo || c > hi) {
      throw Error(std::to_string(c) + " is out of range for type '" + std::string(type.Name()) + "'");
    }
  }
}

void check_texts(ValueTypeName type, std::span<const std::string> texts) {
  check_storage(type, Store::Texts);
  check_count(type, texts.size());
  if (type.GetComponent() == Component::Asset) {
    for (const std::string& t : texts) check_asset_path(t);
  }
}

}  // namespace

Value Value::FromDoubles(ValueTypeName type, std::vector<double> components) {
  check_storage(type, Store::Doubles);
  check_count(type, components.size());
  // Each component is rounded before storing, so an equal double later compares equal to the
  // stored value.
  for (double& c : components) c = round_to(type.GetComponent(), c);
  return Value(type, std::move(components));
}

Value Value::FromDoubles(ValueTypeName type, std::span<const double> components) {
  // Only a single component takes the copy-free path; any other count goes through the vector
  // overload and its checks.
  if (components.size() != 1) return FromDoubles(type, std::vector<double>(components.begin(), components.end()));
  check_storage(type, Store::Doubles);
  check_count(type, 1);
  double rounded = round_to(type.GetComponent(), components[0]);
  return Copied(type, std::span<const double>(&rounded, 1));
}

Value Value::FromInts(ValueTypeName type, std::vector<std::int64_t> components) {
  check_ints(type, components);
  return Value(type, std::move(components));
}

Value Value::FromInts(ValueTypeName type, std::span<const std::int64_t> components) {
  check_ints(type, components);
  return Copied(type, components);
}

Value Value::FromUInt64s(ValueTypeName type, std::vector<std::uint64_t> components) {
  check_storage(type, Store::UInt64s);
  check_count(type, components.size());
  return Value(type, std::move(components));
}

Value Value::FromUInt64s(ValueTypeName type, std::span<const std::uint64_t> components) {
  check_storage(type, Store::UInt64s);
  check_count(type, components.size());
  return Copied(type, components);
}

Value Value::FromTexts(ValueTypeName type, std::vector<std::string> texts) {
  check_texts(type, texts);
  return Value(type, std::move(texts));
}

Value Value::FromText(ValueTypeName type, std::string text) {
  // Arrays always store a vector, so the text goes through FromTexts; a scalar's passing count
  // check means it has one component and can be stored inline.
  if (type.IsArray()) return FromTexts(type, std::vector<std::string>{std::move(text)});
  check_texts(type, std::span<const std::string>(&text, 1));
  Value v;
  v.type_ = type.info_;
  v.data_ = std::move(text);
  return v;
}

// 0 without type info, 1 for any non-array (even a float3), otherwise components divided by the
// per-element count: float3[] with 9 doubles gives 3.
std::size_t Value::ElementCount() const {
  if (!type_) return 0;
  if (!GetType()->IsArray()) return 1;
  std::size_t per = static_cast<std::size_t>(GetType()->ComponentCount());
  return std::visit(
      [per](const auto& d) -> std::size_t {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, std::vector<std::int64_t>> ||
                      std::is_same_v<T, std::vector<std::uint64_t>> ||
                      std::is_same_v<T, std::vector<double>> ||
                      std::is_same_v<T, std::vector<std::string>>) {
          return d.size() / per;
        } else {
          return 0;
        }
      },
      data_);
}

std::optional<bool> Value::GetBool() const {
  // Only the exact Bool type answers; int types are read through GetInt.
  if (GetType() != ValueTypeNames::Bool) return std::nullopt;
  return Ints()[0] != 0;
}

std::optional<std::int64_t> Value::GetInt() const {
  // Bool is excluded from the kinds accepted below, so it gives nullopt here.
  if (!type_ || GetType()->IsArray() || GetType()->GetShape() != Shape::Scalar) return std::nullopt;
  switch (GetType()->GetComponent()) {
    case Component::UChar: case Component::Int: case Component::UInt: case Component::Int64:
      return Ints()[0];
    case Component::UInt64:
      // A uint64 above the int64 maximum, such as 2^63, has no int64 answer.
      if (UInt64s()[0] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(UInt64s()[0]);
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> Value::GetUInt64() const {
  if (GetType() != ValueTypeNames::UInt64) return std::nullopt;
  return UInt64s()[0];
}

std::optional<double> Value::GetDouble() const {
  if (!type_ || GetType()->IsArray() || GetType()->GetShape() != Shape::Scalar || !GetType()->IsFloatingPoint()) {
    return std::nullopt;
  }
  return Doubles()[0];
}

std::optional<std::string> Value::GetText() const {
  // Covers scalar string, token, asset and path-expression values alike.
  if (!type_ || GetType()->IsArray() || storage_of(GetType()->GetComponent()) != Store::Texts) return std::nullopt;
  return Texts()[0];
}

std::optional<std::string> Value::GetString() const {
  if (GetType() != ValueTypeNames::String) return std::nullopt;
  return Texts()[0];
}

std::optional<std::vector<std::string>> Value::GetStringArray() const {
  if (GetType() != ValueTypeNames::StringArray) return std::nullopt;
  return std::vector<std::string>(Texts().begin(), Texts().end());
}

std::optional<std::vector<std::string>> Value::GetTexts() const {
  // Unlike GetText, this also accepts arrays.
  if (!type_ || storage_of(GetType()->GetComponent()) != Store::Texts) return std::nullopt;
  return std::vector<std::string>(Texts().begin(), Texts().end());
}

const Dictionary* Value::GetDictionary() const {
  // The dictionary is held as a shared const pointer, so copies of a Value share one Dictionary.
  auto* d = std::get_if<std::shared_ptr<const Dictionary>>(&data_);
  return d ? d->get() : nullptr;
}

// The wrong alternative yields an empty span; the getters check the type before indexing [0].
std::span<const double> Value::Doubles() const {
  return components_of(std::get_if<double>(&data_), std::get_if<std::vector<double>>(&data_));
}

std::span<const std::int64_t> Value::Ints() const {
  return components_of(std::get_if<std::int64_t>(&data_), std::get_if<std::vector<std::int64_t>>(&data_));
}

std::span<const std::uint64_t> Value::UInt64s() const {
  return components_of(std::get_if<std::uint64_t>(&data_), std::get_if<std::vector<std::uint64_t>>(&data_));
}

std::span<const std::string> Value::Texts() const {
  return components_of(std::get_if<std::string>(&data_), std::get_if<std::vector<std::string>>(&data_));
}

Value Value::CastTo(ValueTypeName to) const {
  // A block casts to itself for any target type.
  if (IsBlock()) return *this;
  if (!type_) throw Error("cannot cast " + std::string(IsEmpty() ? "an empty value" : "a dictionary") +
                          " to '" + std::string(to.Name()) + "'");
  ValueTypeName from = *GetType();
  if (from == to) return *this;
  // Arrayness and shape must both match: float3 casts to double3 but not to float or float3[].
  if (from.IsArray() != to.IsArray() || from.GetShape() != to.GetShape()) no_cast(from, to);
  Store src = storage_of(from.GetComponent());
  Store dst = storage_of(to.GetComponent());
  if (src == Store::Texts || dst == Store::Texts) {
    bool text_pair = from.IsText() && to.IsText();
    bool same_component = from.GetComponent() == to.GetComponent();
    // Text casts only between two text kinds or between types with the same component; the strings
    // are copied unchanged.
    if (!text_pair && !same_component) no_cast(from, to);
    return Value(to, std::vector<std::string>(Texts().begin(), Texts().end()));
  }
  if (!from.IsNumeric() || !to.IsNumeric()) no_cast(from, to);

  // Every component as a long double, then into the target's storage with its checks.
  std::vector<long double> values;
  if (src == Store::Ints) for (auto c : Ints()) values.push_back(static_cast<long double>(c));
  if (src == Store::UInt64s) for (auto c : UInt64s()) values.push_back(static_cast<long double>(c));
  if (src == Store::Doubles) for (auto c : Doubles()) values.push_back(c);

  Component target = to.GetComponent();
  if (dst == Store::Doubles) {
    std::vector<double> out;
    out.reserve(values.size());
    for (long double v : values) {
      double d = static_cast<double>(v);
      // Only finite values are range-checked: double 1e5 to half raises since 1e5 > 65504, while
      // infinities and NaN pass through to rounding.
      if (std::isfinite(d) && std::fabs(d) > float_max(target)) no_cast(from, to, "value out of range");
      out.push_back(round_to(target, d));
    }
    return Value(to, std::move(out));
  }
  const auto range = int_range(target);
  auto checked = [&, lo = range.first, hi = range.second](long double v) {
    if (std::isnan(v) || std::isinf(v)) no_cast(from, to, "not a finite number");
    // Truncation is toward zero: 2.7 becomes 2 and -2.7 becomes -2.
    long double t = std::trunc(v);
    // Example: -1 to uint or 300 to uchar raises "value out of range".
    if (t < lo || t > hi) no_cast(from, to, "value out of range");
    return t;
  };
  if (dst == Store::UInt64s) {
    std::vector<std::uint64_t> out;
    for (long double v : values) out.push_back(static_cast<std::uint64_t>(checked(v)));
    return Value(to, std::move(out));
  }
  std::vector<std::int64_t> out;
  for (long double v : values) out.push_back(static_cast<std::int64_t>(checked(v)));
  return Value(to, std::move(out));
}

bool operator==(const Value& a, const Value& b) {
  // Values of different types or storage never compare equal; dictionaries compare by content
  // rather than by the shared pointer.
  if (a.type_ != b.type_ || a.data_.index() != b.data_.index()) return false;
  if (a.IsDictionary()) return *a.GetDictionary() == *b.GetDictionary();
  return a.data_ == b.data_;
}

}  // namespace velmor::usd
