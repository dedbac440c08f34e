#include "velmor/usd/attribute.hpp"

#include "velmor/usd/error.hpp"
#include "velmor/usd/schema.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::usd {

struct Attribute::Resolution {
  ResolveInfoSource source = ResolveInfoSource::None;
  const Value* value = nullptr;
};

std::vector<AttributeSpecHandle> Attribute::Stack() const {
  std::vector<AttributeSpecHandle> specs;
  for (const auto& prim : prim_.Stack()) {
    if (auto spec = prim->GetAttribute(name_)) specs.push_back(std::move(spec));
  }
  return specs;
}

bool Attribute::IsValid() const {
  if (!prim_.IsValid()) return false;
  return !Stack().empty() || FindSchemaAttribute(prim_.GetTypeName(), name_);
}

std::optional<ValueTypeName> Attribute::GetTypeName() const {
  auto stack = Stack();
  if (!stack.empty()) return stack.front()->GetTypeName();
  if (const SchemaAttribute* a = FindSchemaAttribute(prim_.GetTypeName(), name_)) return a->type;
  return std::nullopt;
}

std::string Attribute::GetTypeNameText() const {
  auto stack = Stack();
  if (!stack.empty()) return std::string(stack.front()->GetTypeNameText());
  auto type = GetTypeName();
  return type ? std::string(type->Name()) : "";
}

Variability Attribute::GetVariability() const {
  auto stack = Stack();
  if (!stack.empty()) return stack.front()->GetVariability();
  const SchemaAttribute* a = FindSchemaAttribute(prim_.GetTypeName(), name_);
  return a ? a->variability : Variability::Varying;
}

bool Attribute::IsCustom() const {
  auto stack = Stack();
  return !stack.empty() && stack.front()->IsCustom();
}

Attribute::Resolution Attribute::Resolve(bool default_time) const {
  // The specs are held by the prim's stage, so pointers into them stay valid for the caller.
  for (const auto& spec : Stack()) {
    if (!default_time && spec->HasTimeSamples() && !spec->GetTimeSamples().empty()) {
      return {ResolveInfoSource::TimeSamples, nullptr};
    }
    if (spec->HasDefaultValue()) {
      if (spec->GetDefaultValue().IsBlock()) return {};
      return {ResolveInfoSource::Default, &spec->GetDefaultValue()};
    }
  }
  const SchemaAttribute* a = FindSchemaAttribute(prim_.GetTypeName(), name_);
  if (a && a->fallback) return {ResolveInfoSource::Fallback, &*a->fallback};
  return {};
}

bool Attribute::HasValue() const { return Resolve(false).source != ResolveInfoSource::None; }

bool Attribute::HasAuthoredValue() const {
  ResolveInfoSource s = Resolve(false).source;
  return s == ResolveInfoSource::Default || s == ResolveInfoSource::TimeSamples;
}

Value Attribute::Get() const {
  Resolution r = Resolve(true);
  return r.value ? *r.value : Value();
}

ResolveInfoSource Attribute::GetResolveInfoSource() const { return Resolve(true).source; }

std::string Attribute::GetDocumentation() const {
  for (const auto& spec : Stack()) {
    if (spec->HasInfo("documentation")) return spec->GetDocumentation();
  }
  return "";
}

bool Attribute::HasAuthoredDocumentation() const {
  for (const auto& spec : Stack()) {
    if (spec->HasInfo("documentation")) return true;
  }
  return false;
}

// The attribute's spec in the root layer, created there (with the composed type) if needed.
static AttributeSpecHandle spec_for_editing(const Attribute& attr) {
  if (!attr.IsValid()) throw Error("cannot edit <" + attr.GetPath().GetString() + ">: no such attribute");
  auto type = attr.GetTypeName();
  if (!type) {
    throw Error("cannot edit <" + attr.GetPath().GetString() + ">: unknown type '" + attr.GetTypeNameText() + "'");
  }
  Attribute created = attr.GetPrim().CreateAttribute(attr.GetName(), *type, attr.IsCustom(), attr.GetVariability());
  auto layer = attr.GetPrim().GetStage()->GetRootLayer();
  return layer->GetAttributeAtPath(created.GetPath());
}

void Attribute::Set(const Value& value) const { spec_for_editing(*this)->SetDefaultValue(value); }

void Attribute::SetDocumentation(const std::string& doc) const { spec_for_editing(*this)->SetDocumentation(doc); }

}  // namespace velmor::usd
