#pragma once
// Attribute and relationship specs: what one layer authors for one property of one prim
// (OpenUSD's SdfAttributeSpec and SdfRelationshipSpec).
//
//   auto attr = usd::AttributeSpec::New(prim_spec, "velmor:current:cd", ValueTypeNames::Double);
//   attr->SetDefaultValue(0.31);              // cast to the attribute spec's type, as OpenUSD casts
//   attr->SetDocumentation("drag coefficient");
//   if (auto old = prim_spec->GetAttribute("resultsHistory")) old->GetDefaultValue();
//
// New() refuses a name that OpenUSD would refuse to read back (usd::Error): property names are
// namespaced identifiers. Specs are shared handles; a spec that its layer no longer holds
// (after Layer::Clear) stays usable but belongs to no layer.
// What the layer does not interpret is kept as authored: time samples, connections,
// relationship targets and every metadata field.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/usd/field.hpp"
#include "velmor/usd/path.hpp"
#include "velmor/usd/value.hpp"
#include "velmor/usd/value_type.hpp"

namespace velmor::usd {

class PrimSpec;
using PrimSpecHandle = std::shared_ptr<PrimSpec>;

enum class Variability : std::uint8_t { Varying, Uniform };

using TimeSamples = std::vector<std::pair<double, Value>>;  // by time, no time twice
using UnknownTypeSamples = std::vector<std::pair<double, std::string>>;  // the same, as text

class PropertySpec {
 public:
  bool IsAttribute() const { return is_attribute_; }

  const std::string& GetName() const { return name_; }
  Path GetPath() const;  // the empty path when it belongs to no prim

  bool IsCustom() const { return custom_; }
  Variability GetVariability() const { return variability_; }

  std::string GetDocumentation() const;  // "" when not authored
  void SetDocumentation(const std::string& doc);
  std::string GetComment() const;
  void SetComment(const std::string& comment);

  // Metadata fields by data name (see field.hpp); SetInfo checks the value's kind for known
  // fields and raises usd::Error on a mismatch.
  const FieldValue* GetInfo(std::string_view key) const { return fields_.Get(key); }
  bool HasInfo(std::string_view key) const { return fields_.Get(key) != nullptr; }
  void SetInfo(std::string_view key, FieldValue value);
  void ClearInfo(std::string_view key);
  const Fields& GetFields() const { return fields_; }

 protected:
  PropertySpec(bool is_attribute, std::string name, Variability variability)
      : name_(std::move(name)), is_attribute_(is_attribute), variability_(variability) {}
  void MarkDirty() const;

  friend class PrimSpec;
  friend class Reader;
  // Laid out small: a layer holds one of these for every property it authors.
  std::string name_;
  Fields fields_;
  PrimSpec* owner_ = nullptr;  // cleared by the owner when it goes away
  bool is_attribute_;
  bool custom_ = false;
  Variability variability_;
};

class AttributeSpec : public PropertySpec {
 public:
  // A new attribute on `owner`; raises usd::Error for an invalid name, a type without values,
  // or a property of that name that the prim spec already holds.
  static std::shared_ptr<AttributeSpec> New(const PrimSpecHandle& owner, const std::string& name,
                                            ValueTypeName type,
                                            Variability variability = Variability::Varying,
                                            bool custom = false);

  // The type as authored; for a type name the registry does not know, GetTypeName() is
  // std::nullopt and GetTypeNameText() the name read from the file.
  std::optional<ValueTypeName> GetTypeName() const {
    return type_ ? std::optional<ValueTypeName>(type_) : std::nullopt;
  }
  std::string_view GetTypeNameText() const { return type_ ? type_.Name() : std::string_view(extras_->unknown_type); }

  bool HasDefaultValue() const { return !default_.IsEmpty(); }
  const Value& GetDefaultValue() const { return default_; }  // empty when not authored
  // Stores the value cast to the attribute's type (Value::CastTo), raising usd::Error when it
  // does not cast; a value block is stored as it is. A value handed over that already has the
  // type is kept without a copy.
  void SetDefaultValue(const Value& value);
  void SetDefaultValue(Value&& value);

  bool HasTimeSamples() const { return extras_ && extras_->time_samples; }
  const TimeSamples& GetTimeSamples() const;
  bool HasConnections() const { return extras_ && extras_->connections; }
  const ListOp<Path>& GetConnectionPathList() const;
  // For an attribute of a type name the registry does not know, its default and time samples
  // as written, kept to be written back; no reader sees them as values (HasDefaultValue and
  // HasTimeSamples answer false for them). Empty when there are none.
  std::string_view GetUnknownTypeDefaultText() const {
    return extras_ ? std::string_view(extras_->unknown_default) : std::string_view();
  }
  const UnknownTypeSamples& GetUnknownTypeTimeSamples() const;

 private:
  friend class Reader;
  friend std::shared_ptr<AttributeSpec> NewAttributeSpec(const PrimSpecHandle&, std::string_view, const AttributeSpec&,
                                                         ValueTypeName, bool, Variability);  // schema.hpp
  explicit AttributeSpec(std::string name) : PropertySpec(true, std::move(name), Variability::Varying) {}
  static std::shared_ptr<AttributeSpec> Make(std::string name);
  // New() under the name of `named_like`, which is not checked again: it was when that spec was
  // made. For NewAttributeSpec's copy of an attribute.
  static std::shared_ptr<AttributeSpec> NewNamedLike(const PrimSpecHandle& owner, const AttributeSpec& named_like,
                                                     ValueTypeName type, Variability variability, bool custom);
  // The spec made and added, once the owner and the name have passed their checks.
  static std::shared_ptr<AttributeSpec> Create(const PrimSpecHandle& owner, const std::string& name, ValueTypeName type,
                                               Variability variability, bool custom);
  void CheckSettable(const Value& value) const;
  // What few attributes have, kept apart so that the rest stay small.
  struct Extras {
    std::string unknown_type;  // the type name, when the registry lacks it
    std::optional<TimeSamples> time_samples;
    std::optional<ListOp<Path>> connections;
    std::string unknown_default;
    UnknownTypeSamples unknown_samples;
  };
  Extras& MutableExtras();

  ValueTypeName type_;  // invalid when the type name is unknown
  Value default_;
  std::unique_ptr<Extras> extras_;
};

class RelationshipSpec : public PropertySpec {
 public:
  static std::shared_ptr<RelationshipSpec> New(const PrimSpecHandle& owner, const std::string& name,
                                               bool custom = true,
                                               Variability variability = Variability::Uniform);

  bool HasTargets() const { return targets_.has_value(); }
  const ListOp<Path>& GetTargetPathList() const;

  // Kept from older files: "rel r.timeSamples = {...}" and "rel r.default = </path>".
  const std::optional<std::vector<std::pair<double, std::optional<Path>>>>& GetTimeSamples() const {
    return time_samples_;
  }
  const std::optional<Path>& GetDefaultTarget() const { return default_target_; }

 private:
  friend class Reader;
  explicit RelationshipSpec(std::string name) : PropertySpec(false, std::move(name), Variability::Uniform) {}
  static std::shared_ptr<RelationshipSpec> Make(std::string name);
  std::optional<ListOp<Path>> targets_;
  std::optional<std::vector<std::pair<double, std::optional<Path>>>> time_samples_;
  std::optional<Path> default_target_;
};

using PropertySpecHandle = std::shared_ptr<PropertySpec>;
using AttributeSpecHandle = std::shared_ptr<AttributeSpec>;
using RelationshipSpecHandle = std::shared_ptr<RelationshipSpec>;

}  // namespace velmor::usd
