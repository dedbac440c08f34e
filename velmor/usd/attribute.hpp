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
#include <functional>
#include <optional>
#include <string>

#include "velmor/usd/prim.hpp"
#include "velmor/usd/property_spec.hpp"
#include "velmor/usd/value.hpp"

namespace velmor::usd {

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
  struct Resolution;
  Resolution Resolve(const PrimIndex& index, bool default_time) const;
  // The attribute's spec in the root layer, created there (with the composed type) if needed.
  AttributeSpecHandle SpecForEditing() const;

  Prim prim_;
  std::string name_;
};

}  // namespace velmor::usd
