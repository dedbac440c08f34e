#include "velmor/usd/prim.hpp"

#include <algorithm>
#include <set>

#include "velmor/usd/attribute.hpp"
#include "velmor/usd/dictionary_order.hpp"
#include "velmor/usd/error.hpp"
#include "velmor/usd/identifier.hpp"
#include "velmor/usd/list_op.hpp"
#include "velmor/usd/schema.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::usd {

Prim::Prim(std::shared_ptr<const Stage> stage, Path path)
    : stage_(std::move(stage)), path_(std::move(path)), index_(stage_ ? stage_->IndexAt(path_) : nullptr) {}

std::shared_ptr<const PrimIndex> Prim::Index() const {
  static const auto none = std::make_shared<const PrimIndex>();
  if (!stage_) return none;
  if (index_ && index_->generation == stage_->Generation()) return index_;
  return stage_->IndexAt(path_);
}

bool Prim::IsValid() const { return stage_ && !Index()->specs.empty(); }

std::shared_ptr<Stage> Prim::GetStage() const { return std::const_pointer_cast<Stage>(stage_); }

Specifier Prim::GetSpecifier() const { return Index()->specifier; }

std::string Prim::GetTypeName() const { return Index()->type_name; }

Prim Prim::GetParent() const {
  if (!stage_ || path_.IsAbsoluteRootPath() || path_.IsEmpty()) return Prim();
  return Prim(stage_, path_.GetParentPath());
}

bool Prim::IsActive() const { return IsPseudoRoot() || Index()->active; }

bool Prim::IsDefined() const { return IsPseudoRoot() || Index()->defined; }

bool Prim::IsAbstract() const { return !IsPseudoRoot() && Index()->abstract; }

std::string Prim::GetDocumentation() const {
  for (const auto& spec : Index()->specs) {
    if (spec->HasInfo("documentation")) return spec->GetDocumentation();
  }
  return "";
}

bool Prim::HasAuthoredDocumentation() const {
  for (const auto& spec : Index()->specs) {
    if (spec->HasInfo("documentation")) return true;
  }
  return false;
}

std::vector<Prim> Prim::GetChildren() const {
  auto index = Index();
  const auto& stack = index->specs;
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (auto spec = stack.rbegin(); spec != stack.rend(); ++spec) {
    for (const auto& child : (*spec)->GetNameChildren()) {
      if (seen.insert(child->GetName()).second) names.push_back(child->GetName());
    }
    if (const auto& order = (*spec)->GetNameChildrenOrder()) ApplyListOrdering(names, *order);
  }
  std::vector<Prim> children;
  for (const std::string& name : names) {
    Prim child(stage_, path_.AppendChild(name));
    if (child.IsActive() && child.IsDefined() && !child.IsAbstract()) children.push_back(std::move(child));
  }
  return children;
}

Prim Prim::GetChild(const std::string& name) const {
  if (!stage_ || !IsValidIdentifier(name)) return Prim();
  Prim child(stage_, path_.AppendChild(name));
  return child.IsValid() ? child : Prim();
}

std::vector<Attribute> Prim::GetAttributes() const {
  auto index = Index();
  const auto& stack = index->specs;
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& spec : stack) {
    for (const auto& property : spec->GetProperties()) {
      // The strongest spec of a name decides whether it is an attribute.
      if (seen.insert(property->GetName()).second && property->IsAttribute()) {
        names.push_back(property->GetName());
      }
    }
  }
  for (const SchemaAttribute& a : SchemaAttributes(index->type_name)) {
    if (seen.insert(std::string(a.name)).second) names.emplace_back(a.name);
  }
  std::sort(names.begin(), names.end(), DictionaryLessThan());
  for (const auto& spec : stack) {
    if (const auto& order = spec->GetPropertyOrder()) {
      ApplyListOrdering(names, *order);
      break;
    }
  }
  std::vector<Attribute> attributes;
  for (std::string& name : names) attributes.emplace_back(*this, std::move(name));
  return attributes;
}

Attribute Prim::GetAttribute(const std::string& name) const { return Attribute(*this, name); }

PrimSpecHandle Prim::RootLayerSpecForEditing() const {
  if (!IsValid()) throw Error("cannot edit the invalid prim <" + path_.GetString() + ">");
  PrimSpecHandle spec = stage_->GetRootLayer()->GetPseudoRoot();
  for (const std::string& name : path_.GetPrimNames()) {
    PrimSpecHandle child = spec->GetChild(name);
    spec = child ? child : PrimSpec::New(spec, name, Specifier::Over);
  }
  return spec;
}

Attribute Prim::CreateAttribute(const std::string& name, ValueTypeName type, bool custom,
                                Variability variability) const {
  if (!IsValidNamespacedIdentifier(name)) throw Error("'" + name + "' is not a valid attribute name");
  PrimSpecHandle spec = RootLayerSpecForEditing();
  if (auto existing = spec->GetProperty(name)) {
    if (!existing->IsAttribute()) {
      throw Error("cannot create attribute '" + name + "': <" + path_.GetString() + "> has a relationship of that name");
    }
  } else if (const SchemaAttribute* defined = FindSchemaAttribute(GetTypeName(), name)) {
    // As OpenUSD: an attribute the prim's type defines is created from its definition.
    AttributeSpec::New(spec, name, defined->type, defined->variability, false);
  } else {
    AttributeSpec::New(spec, name, type, variability, custom);
  }
  return Attribute(*this, name);
}

}  // namespace velmor::usd
