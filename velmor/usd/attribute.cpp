#include "velmor/usd/attribute.hpp"

#include "velmor/usd/error.hpp"
#include "velmor/usd/schema.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::usd {

namespace {

// Where the value at the default time comes from; the value pointed to is held by a spec or the
// schema, so it outlives the call.
struct Resolution {
  ResolveInfoSource source = ResolveInfoSource::None;
  const Value* value = nullptr;
};

// An attribute's specs as an Attribute finds them: its name looked up in each of the prim's
// specs, strongest first.
struct LookedUp {
  const PrimIndex& index;
  const std::string& name;

  // The first spec, strongest first, for which `f` returns true; nullptr when none does. The
  // index holds those specs, so they outlive the call.
  template <class F>
  const AttributeSpec* find(F&& f) const {
    for (const PrimSpecHandle& prim : index.specs) {
      const PropertySpecHandle& property = prim->GetProperty(name);
      if (!property || !property->IsAttribute()) continue;
      const auto& spec = static_cast<const AttributeSpec&>(*property);
      if (f(spec)) return &spec;
    }
    return nullptr;
  }
  const SchemaAttribute* definition() const { return FindSchemaAttribute(index.type_name, name); }
};

// The same over specs gathered once (AttributeStack).
struct Gathered {
  std::span<const AttributeSpec* const> specs;
  const SchemaAttribute* definition_;

  template <class F>
  const AttributeSpec* find(F&& f) const {
    for (const AttributeSpec* spec : specs) {
      if (f(*spec)) return spec;
    }
    return nullptr;
  }
  const SchemaAttribute* definition() const { return definition_; }
};

// The rules of resolution, said once for both ways of finding the specs.
template <class Specs>
const AttributeSpec* strongest_spec(const Specs& specs) {
  return specs.find([](const AttributeSpec&) { return true; });
}

template <class Specs>
Resolution resolve(const Specs& specs, bool default_time) {
  Resolution r;
  bool found = specs.find([&](const AttributeSpec& spec) {
    if (!default_time && spec.HasTimeSamples() && !spec.GetTimeSamples().empty()) {
      r = {ResolveInfoSource::TimeSamples, nullptr};
      return true;
    }
    if (!spec.HasDefaultValue()) return false;
    if (!spec.GetDefaultValue().IsBlock()) r = {ResolveInfoSource::Default, &spec.GetDefaultValue()};
    return true;
  });
  if (found) return r;
  const SchemaAttribute* definition = specs.definition();
  if (definition && definition->fallback) return {ResolveInfoSource::Fallback, &*definition->fallback};
  return {};
}

bool is_authored(ResolveInfoSource s) { return s == ResolveInfoSource::Default || s == ResolveInfoSource::TimeSamples; }

template <class Specs>
std::optional<ValueTypeName> type_name(const Specs& specs) {
  if (const AttributeSpec* spec = strongest_spec(specs)) return spec->GetTypeName();
  if (const SchemaAttribute* definition = specs.definition()) return definition->type;
  return std::nullopt;
}

template <class Specs>
std::string type_name_text(const Specs& specs) {
  if (const AttributeSpec* spec = strongest_spec(specs)) return std::string(spec->GetTypeNameText());
  const SchemaAttribute* definition = specs.definition();
  return definition ? std::string(definition->type.Name()) : "";
}

template <class Specs>
const AttributeSpec* documented(const Specs& specs) {
  return specs.find([](const AttributeSpec& s) { return s.HasInfo("documentation"); });
}

}  // namespace

bool Attribute::IsValid() const {
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = prim_.Index(fresh);
  if (!prim_.stage_ || index.specs.empty()) return false;
  return strongest_spec(LookedUp{index, name_}) || FindSchemaAttribute(index.type_name, name_);
}

std::optional<ValueTypeName> Attribute::GetTypeName() const {
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = prim_.Index(fresh);
  return type_name(LookedUp{index, name_});
}

std::string Attribute::GetTypeNameText() const {
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = prim_.Index(fresh);
  return type_name_text(LookedUp{index, name_});
}

Variability Attribute::GetVariability() const {
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = prim_.Index(fresh);
  if (const AttributeSpec* spec = strongest_spec(LookedUp{index, name_})) return spec->GetVariability();
  const SchemaAttribute* a = FindSchemaAttribute(index.type_name, name_);
  return a ? a->variability : Variability::Varying;
}

bool Attribute::IsCustom() const {
  std::shared_ptr<const PrimIndex> fresh;
  const AttributeSpec* spec = strongest_spec(LookedUp{prim_.Index(fresh), name_});
  return spec && spec->IsCustom();
}

bool Attribute::HasValue() const {
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = prim_.Index(fresh);
  return resolve(LookedUp{index, name_}, false).source != ResolveInfoSource::None;
}

bool Attribute::HasAuthoredValue() const {
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = prim_.Index(fresh);
  return is_authored(resolve(LookedUp{index, name_}, false).source);
}

Value Attribute::Get() const {
  Value value;
  Read([&](const Value& held) { value = held; });
  return value;
}

void Attribute::Read(const std::function<void(const Value&)>& read) const {
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = prim_.Index(fresh);
  static const Value none;
  const Resolution r = resolve(LookedUp{index, name_}, true);
  read(r.value ? *r.value : none);  // both sides lvalues: the held value itself, not a copy
}

ResolveInfoSource Attribute::GetResolveInfoSource() const {
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = prim_.Index(fresh);
  return resolve(LookedUp{index, name_}, true).source;
}

std::string Attribute::GetDocumentation() const {
  std::shared_ptr<const PrimIndex> fresh;
  const AttributeSpec* spec = documented(LookedUp{prim_.Index(fresh), name_});
  return spec ? spec->GetDocumentation() : "";
}

bool Attribute::HasAuthoredDocumentation() const {
  std::shared_ptr<const PrimIndex> fresh;
  return documented(LookedUp{prim_.Index(fresh), name_});
}

AttributeSpecHandle Attribute::SpecForEditing() const {
  // The common case, an attribute the root layer already holds with a type it knows: that spec.
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = prim_.Index(fresh);
  if (!index.specs.empty() && index.specs.front()->GetLayer() == prim_.stage_->GetRootLayer()) {
    const PropertySpecHandle& held = index.specs.front()->GetProperty(name_);
    if (held && held->IsAttribute() && static_cast<const AttributeSpec&>(*held).GetTypeName()) {
      return std::static_pointer_cast<AttributeSpec>(held);
    }
  }
  if (!IsValid()) throw Error("cannot edit <" + GetPath().GetString() + ">: no such attribute");
  auto type = GetTypeName();
  if (!type) throw Error("cannot edit <" + GetPath().GetString() + ">: unknown type '" + GetTypeNameText() + "'");
  return prim_.CreateAttributeSpec(name_, *type, IsCustom(), GetVariability());
}

void Attribute::Set(const Value& value) const { SpecForEditing()->SetDefaultValue(value); }

void Attribute::SetDocumentation(const std::string& doc) const { SpecForEditing()->SetDocumentation(doc); }

void AttributeStack::Add(const AttributeSpec* spec) {
  if (count_ < kInline) {
    inline_[count_++] = spec;
    return;
  }
  if (count_++ == kInline) more_.assign(inline_.begin(), inline_.end());
  more_.push_back(spec);
}

std::optional<ValueTypeName> AttributeStack::GetTypeName() const { return type_name(Gathered{GetSpecs(), definition_}); }

std::string AttributeStack::GetTypeNameText() const { return type_name_text(Gathered{GetSpecs(), definition_}); }

bool AttributeStack::HasAuthoredValue() const { return is_authored(resolve(Gathered{GetSpecs(), definition_}, false).source); }

const Value& AttributeStack::Get() const {
  static const Value none;
  const Resolution r = resolve(Gathered{GetSpecs(), definition_}, true);
  return r.value ? *r.value : none;
}

std::string AttributeStack::GetDocumentation() const {
  const AttributeSpec* spec = documented(Gathered{GetSpecs(), definition_});
  return spec ? spec->GetDocumentation() : "";
}

}  // namespace velmor::usd
