#include "velmor/usd/prim_spec.hpp"

#include <algorithm>

#include "velmor/usd/error.hpp"
#include "velmor/usd/identifier.hpp"
#include "velmor/usd/layer.hpp"

namespace velmor::usd {

PrimSpecHandle PrimSpec::MakePseudoRoot(const std::shared_ptr<Layer>& layer) {
  PrimSpecHandle root(new PrimSpec(Kind::PseudoRoot, ""));
  root->layer_ = layer;
  return root;
}

PrimSpecHandle PrimSpec::New(const std::shared_ptr<Layer>& layer, const std::string& name,
                             Specifier specifier, const std::string& type_name) {
  if (!layer) throw Error("cannot create prim '" + name + "' without a layer");
  return AddChild(layer->GetPseudoRoot(), name, specifier, type_name);
}

PrimSpecHandle PrimSpec::New(const PrimSpecHandle& parent, const std::string& name,
                             Specifier specifier, const std::string& type_name) {
  if (!parent) throw Error("cannot create prim '" + name + "' without a parent");
  return AddChild(parent, name, specifier, type_name);
}

PrimSpecHandle PrimSpec::AddChild(const PrimSpecHandle& parent, const std::string& name,
                                  Specifier specifier, const std::string& type_name) {
  if (!IsValidIdentifier(name)) throw Error("'" + name + "' is not a valid prim name");
  if (parent->GetChild(name)) {
    throw Error("prim '" + name + "' already exists under <" + parent->GetPath().GetString() + ">");
  }
  PrimSpecHandle prim(new PrimSpec(Kind::Prim, name));
  prim->SetTypeNameChecked(type_name);
  prim->specifier_ = specifier;
  parent->AppendChild(prim);
  parent->MarkDirty();
  return prim;
}

void PrimSpec::SetTypeNameChecked(const std::string& type_name) {
  std::size_t start = 0;
  while (!type_name.empty()) {
    std::size_t dot = type_name.find('.', start);
    if (!IsValidIdentifier(std::string_view(type_name).substr(start, dot - start))) {
      throw Error("'" + type_name + "' is not a valid prim type name");
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  type_name_ = type_name;
}

Path PrimSpec::GetPath() const {
  if (kind_ == Kind::PseudoRoot) return Path::AbsoluteRoot();
  auto parent = parent_.lock();
  if (!parent) return Path();
  Path base = parent->GetPath();
  if (base.IsEmpty()) return base;
  if (kind_ == Kind::Variant) return base.AppendVariantSelection(variant_set_, name_);
  return base.AppendChild(name_);
}

std::shared_ptr<Layer> PrimSpec::GetLayer() const {
  const PrimSpec* spec = this;
  std::shared_ptr<PrimSpec> hold;
  while (spec->kind_ != Kind::PseudoRoot) {
    hold = spec->parent_.lock();
    if (!hold) return nullptr;
    spec = hold.get();
  }
  return spec->layer_.lock();
}

void PrimSpec::MarkDirty() const {
  if (auto layer = GetLayer()) layer->MarkDirty();
}

void PrimSpec::SetSpecifier(Specifier specifier) {
  specifier_ = specifier;
  MarkDirty();
}

void PrimSpec::SetTypeName(const std::string& type_name) {
  SetTypeNameChecked(type_name);
  MarkDirty();
}

std::string PrimSpec::GetDocumentation() const {
  const Value* v = fields_.GetValue("documentation");
  return v && v->GetString() ? *v->GetString() : "";
}

void PrimSpec::SetDocumentation(const std::string& doc) { SetInfo("documentation", Value(doc)); }

std::string PrimSpec::GetComment() const {
  const Value* v = fields_.GetValue("comment");
  return v && v->GetString() ? *v->GetString() : "";
}

void PrimSpec::SetComment(const std::string& comment) { SetInfo("comment", Value(comment)); }

void PrimSpec::SetInfo(std::string_view key, FieldValue value) {
  if (const FieldDef* def = FindField(key); def && def->kind == FieldKind::Typed) {
    auto* v = std::get_if<Value>(&value);
    if (!v) throw Error("metadata '" + std::string(key) + "' takes a value of type '" +
                        std::string(def->type->Name()) + "'");
    value = v->CastTo(*def->type);
  }
  fields_.Set(key, std::move(value));
  MarkDirty();
}

void PrimSpec::ClearInfo(std::string_view key) {
  if (fields_.Erase(key)) MarkDirty();
}

void PrimSpec::AppendChild(const PrimSpecHandle& child) {
  child->parent_ = shared_from_this();
  children_.push_back(child);
  child_index_.emplace(child->name_, children_.size() - 1);
}

PrimSpecHandle PrimSpec::GetChild(std::string_view name) const {
  auto it = child_index_.find(name);
  return it == child_index_.end() ? nullptr : children_[it->second];
}

std::vector<AttributeSpecHandle> PrimSpec::GetAttributes() const {
  std::vector<AttributeSpecHandle> out;
  for (const auto& p : properties_) {
    if (p->IsAttribute()) out.push_back(std::static_pointer_cast<AttributeSpec>(p));
  }
  return out;
}

std::vector<RelationshipSpecHandle> PrimSpec::GetRelationships() const {
  std::vector<RelationshipSpecHandle> out;
  for (const auto& p : properties_) {
    if (!p->IsAttribute()) out.push_back(std::static_pointer_cast<RelationshipSpec>(p));
  }
  return out;
}

PropertySpecHandle PrimSpec::GetProperty(std::string_view name) const {
  for (const auto& p : properties_) {
    if (p->GetName() == name) return p;
  }
  return nullptr;
}

AttributeSpecHandle PrimSpec::GetAttribute(std::string_view name) const {
  auto p = GetProperty(name);
  return p && p->IsAttribute() ? std::static_pointer_cast<AttributeSpec>(p) : nullptr;
}

RelationshipSpecHandle PrimSpec::GetRelationship(std::string_view name) const {
  auto p = GetProperty(name);
  return p && !p->IsAttribute() ? std::static_pointer_cast<RelationshipSpec>(p) : nullptr;
}

void PrimSpec::AddProperty(const PropertySpecHandle& property) {
  property->owner_ = shared_from_this();
  properties_.push_back(property);
  MarkDirty();
}

void PrimSpec::RemoveProperty(const PropertySpecHandle& property) {
  auto it = std::find(properties_.begin(), properties_.end(), property);
  if (it == properties_.end()) return;
  (*it)->owner_.reset();
  properties_.erase(it);
  MarkDirty();
}

}  // namespace velmor::usd
