#pragma once
// Prim specs: what one layer authors for one prim (OpenUSD's SdfPrimSpec): specifier, type
// name, metadata, properties and child prims in authored order, `reorder` statements and
// variant sets.
//
//   auto car = usd::PrimSpec::New(layer, "Car", usd::Specifier::Def, "Xform");
//   auto runs = usd::PrimSpec::New(car, "SimulationRuns", usd::Specifier::Def, "Scope");
//   layer->GetPrimAtPath(usd::Path("/Car/SimulationRuns")) == runs
//   for (auto& attr : car->GetAttributes()) ...      // in authored order
//
// New() refuses a name that is not an identifier, or a child name the parent already holds
// (usd::Error).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmor/support/keyed_hash.hpp"
#include "velmor/usd/field.hpp"
#include "velmor/usd/path.hpp"
#include "velmor/usd/property_spec.hpp"

namespace velmor::usd {

class Layer;

enum class Specifier : std::uint8_t { Def, Over, Class };

class PrimSpec;
struct VariantSetSpec {
  std::string name;
  std::vector<PrimSpecHandle> variants;  // variant bodies, in authored order
};

class PrimSpec : public std::enable_shared_from_this<PrimSpec> {
 public:
  PrimSpec(const PrimSpec&) = delete;
  PrimSpec& operator=(const PrimSpec&) = delete;
  ~PrimSpec();

  // A new root prim of `layer`, or a new child of `parent`.
  static PrimSpecHandle New(const std::shared_ptr<Layer>& layer, const std::string& name,
                            Specifier specifier, const std::string& type_name = "");
  static PrimSpecHandle New(const PrimSpecHandle& parent, const std::string& name,
                            Specifier specifier, const std::string& type_name = "");

  const std::string& GetName() const { return name_; }
  Path GetPath() const;
  bool IsPseudoRoot() const { return kind_ == Kind::PseudoRoot; }
  // The layer that holds this spec, or nullptr when it is no longer part of one.
  std::shared_ptr<Layer> GetLayer() const;

  Specifier GetSpecifier() const { return specifier_; }
  void SetSpecifier(Specifier specifier);
  const std::string& GetTypeName() const { return type_name_; }
  void SetTypeName(const std::string& type_name);
  std::string GetDocumentation() const;
  void SetDocumentation(const std::string& doc);
  std::string GetComment() const;
  void SetComment(const std::string& comment);

  const FieldValue* GetInfo(std::string_view key) const { return fields_.Get(key); }
  bool HasInfo(std::string_view key) const { return fields_.Get(key) != nullptr; }
  void SetInfo(std::string_view key, FieldValue value);
  void ClearInfo(std::string_view key);
  const Fields& GetFields() const { return fields_; }

  const std::vector<PrimSpecHandle>& GetNameChildren() const { return children_; }
  PrimSpecHandle GetChild(std::string_view name) const;
  const std::vector<PropertySpecHandle>& GetProperties() const { return properties_; }
  // Room for `count` properties in all, for an author that knows how many it adds: they are
  // then added without the list or its index growing on the way.
  void ReserveProperties(std::size_t count);
  std::vector<AttributeSpecHandle> GetAttributes() const;
  // The property of that name; a null handle when there is none.
  const PropertySpecHandle& GetProperty(std::string_view name) const;
  AttributeSpecHandle GetAttribute(std::string_view name) const;

  // `reorder nameChildren` and `reorder properties`, or nullptr when not authored.
  const std::vector<std::string>* GetNameChildrenOrder() const;
  const std::vector<std::string>* GetPropertyOrder() const;
  const std::vector<VariantSetSpec>& GetVariantSets() const;
  // For a variant body: the name of its variant set.
  const std::string& GetVariantSetName() const;

 private:
  friend class Layer;
  friend class Reader;
  friend class PropertySpec;
  friend class AttributeSpec;
  friend class RelationshipSpec;
  enum class Kind : std::uint8_t { PseudoRoot, Prim, Variant };

  PrimSpec(Kind kind, std::string name) : name_(std::move(name)), kind_(kind) {}
  static PrimSpecHandle Make(Kind kind, std::string name);  // one allocation for spec and count
  static PrimSpecHandle MakePseudoRoot(const std::shared_ptr<Layer>& layer);
  static PrimSpecHandle AddChild(const PrimSpecHandle& parent, const std::string& name,
                                 Specifier specifier, const std::string& type_name);
  void AppendChild(const PrimSpecHandle& child);
  void AppendProperty(const PropertySpecHandle& property);
  // Adds the property unless the spec holds one of its name; whether it did.
  bool AddProperty(const PropertySpecHandle& property);
  void SetTypeNameChecked(const std::string& type_name);
  void MarkDirty() const;
  void MarkPropertiesDirty() const;  // a property added or changed (layer.hpp)

  // What few prims have, kept apart so that the rest stay small.
  struct Extras {
    std::optional<std::vector<std::string>> name_children_order;
    std::optional<std::vector<std::string>> property_order;
    std::vector<VariantSetSpec> variant_sets;
    std::string variant_set;   // of a variant body
    std::weak_ptr<Layer> layer;  // of the pseudo-root
    // Children and properties by name once there are many; kept up to date as they are
    // added, so that lookups only read.
    KeyedMap<std::string_view, std::size_t> child_index;
    KeyedMap<std::string_view, std::size_t> property_index;
  };
  Extras& MutableExtras();

  std::string name_;
  std::string type_name_;
  Fields fields_;
  std::vector<PrimSpecHandle> children_;
  std::vector<PropertySpecHandle> properties_;
  std::unique_ptr<Extras> extras_;
  PrimSpec* parent_ = nullptr;  // cleared by the parent when it goes away
  Kind kind_;
  Specifier specifier_ = Specifier::Over;
};

}  // namespace velmor::usd
