#pragma once
// A composed attribute of a prim (OpenUSD's UsdAttribute).
//
//   usd::Attribute a = prim.GetAttribute("velmor:current:cd");
//   if (a.IsValid() && a.HasValue()) { usd::Value v = a.Get(); a.GetTypeName(); }
//   a.Set(0.29);                 // authored in the root layer, cast to the attribute's type
//
// Value resolution, strongest layer first: a layer's default opinion is the value; a value
// block ("None") ends the search with no value (the fallback does not apply then); time
// samples are not consulted at the default time, so an attribute with time samples only has a
// value (HasValue) but Get() answers an empty Value; with no opinion at all the value is the
// fallback of the prim type's definition (schema.hpp).
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/usd/prim.hpp"
#include "velmor/usd/property_spec.hpp"
#include "velmor/usd/value.hpp"

namespace velmor::usd {

struct SchemaAttribute;

// Where the value at the default time comes from (OpenUSD's UsdResolveInfoSource).
enum class ResolveInfoSource { None, Fallback, Default, TimeSamples };

class Attribute {
 public:
  Attribute() = default;
  Attribute(Prim prim, std::string name) : prim_(std::move(prim)), name_(std::move(name)) {}

  // True when some layer holds an attribute spec of this name on the prim, or the prim's
  // type defines it.
  bool IsValid() const;
  explicit operator bool() const { return IsValid(); }
  const std::string& GetName() const { return name_; }
  Path GetPath() const { return prim_.GetPath().AppendProperty(name_); }
  const Prim& GetPrim() const { return prim_; }

  // The strongest authored type name, else the definition's; std::nullopt for a type name
  // the registry does not know (GetTypeNameText() has it).
  std::optional<ValueTypeName> GetTypeName() const;
  std::string GetTypeNameText() const;
  Variability GetVariability() const;
  bool IsCustom() const;

  // An authored default or time samples, or a fallback.
  bool HasValue() const;
  // An authored default or time samples (a value block is no authored value).
  bool HasAuthoredValue() const;
  // The value at the default time; empty when there is none.
  Value Get() const;
  // The same value where the layers hold it, handed to `read`, for a reader that keeps no copy:
  // Get() copies an array of n texts as n allocations.
  void Read(const std::function<void(const Value&)>& read) const;
  ResolveInfoSource GetResolveInfoSource() const;
  // Authors the default value in the root layer (creating the spec there when needed, with
  // this attribute's type); raises usd::Error when the value does not cast to the type.
  void Set(const Value& value) const;

  std::string GetDocumentation() const;  // "" when not authored
  bool HasAuthoredDocumentation() const;
  void SetDocumentation(const std::string& doc) const;

 private:
  // The attribute's spec in the root layer, created there (with the composed type) if needed.
  AttributeSpecHandle SpecForEditing() const;

  Prim prim_;
  std::string name_;
};

// One attribute of a prim with the specs that author it, gathered once (Prim::GetAttributeStacks)
// for a reader that visits every attribute: an Attribute looks its name up in each layer at
// every call. It answers as the Attribute of its name answers (the same rules of resolution),
// and reads the specs themselves: it is valid while the prim's stage lives and no spec of the
// prim is edited.
class AttributeStack {
 public:
  std::string_view GetName() const { return name_; }
  // The attribute's specs, strongest first (OpenUSD's property stack); none for an attribute
  // that only the prim's type defines. Each spec's name was checked when the spec was made.
  std::span<const AttributeSpec* const> GetSpecs() const {
    return count_ <= kInline ? std::span<const AttributeSpec* const>(inline_.data(), count_) : more_;
  }
  std::optional<ValueTypeName> GetTypeName() const;
  std::string GetTypeNameText() const;
  bool HasAuthoredValue() const;
  // The value at the default time, as a spec or the type's definition holds it; an empty
  // value when there is none.
  const Value& Get() const;
  std::string GetDocumentation() const;  // "" when not authored

 private:
  friend class Prim;
  AttributeStack(std::string_view name, const SchemaAttribute* definition) : name_(name), definition_(definition) {}

  void Add(const AttributeSpec* spec);

  // Most attributes have one spec or two (a value and its override), kept without a vector.
  static constexpr std::size_t kInline = 2;
  std::string_view name_;  // a spec's or the definition's
  const SchemaAttribute* definition_;
  std::size_t count_ = 0;
  std::array<const AttributeSpec*, kInline> inline_{};
  std::vector<const AttributeSpec*> more_;  // all of them, once there are more
};

}  // namespace velmor::usd
