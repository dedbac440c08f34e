/*
 * Answers questions about one attribute of a prim by walking the prim's composed index of layer
 * specs, strongest first, and then falling back to the attribute that the prim's schema type
 * declares. Each method fetches the index through prim_.Index with a local shared_ptr and uses it
 * only within the call. Value queries go through Resolve, which stops at the first spec holding
 * non-empty time samples, a default or a block. Edits go through SpecForEditing, which reuses or
 * creates a spec and then writes the default value or the documentation there.
 */
#include "velmor/usd/attribute.hpp"

#include "velmor/usd/error.hpp"
#include "velmor/usd/schema.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::usd {

// What Resolve found: value is null for time samples, for a block and when nothing was found;
// otherwise it points into a layer spec or a schema fallback.
struct Attribute::Resolution {
  ResolveInfoSource source = ResolveInfoSource::None;
  const Value* value = nullptr;
};

// The attribute's layer entries in `index`, strongest first, each given to `f` until it returns true;
// the layer entry it stopped at, or nullptr. The index holds those entries, so they outlive the call.
template <class F>
static const AttributeSpec* find_spec(const PrimIndex& index, const std::string& name, F&& f) {
  for (const PrimSpecHandle& prim : index.specs) {
    const PropertySpecHandle& property = prim->GetProperty(name);
    // Properties of the same name that are not attributes are skipped, which is what makes the
    // static_cast below valid.
    if (!property || !property->IsAttribute()) continue;
    const auto& spec = static_cast<const AttributeSpec&>(*property);
    if (f(spec)) return &spec;
  }
  return nullptr;
}

static const AttributeSpec* strongest_spec(const PrimIndex& index, const std::string& name) {
  return find_spec(index, name, [](const AttributeSpec&) { return true; });
}

bool Attribute::IsValid() const {
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = prim_.Index(fresh);
  // A prim with no specs has no attributes at all, even ones its schema declares; otherwise an
  // authored spec or a schema declaration is enough.
  if (!prim_.stage_ || index.specs.empty()) return false;
  return strongest_spec(index, name_) || FindSchemaAttribute(index.type_name, name_);
}

std::optional<ValueTypeName> Attribute::GetTypeName() const {
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = prim_.Index(fresh);
  if (const AttributeSpec* spec = strongest_spec(index, name_)) return spec->GetTypeName();
  if (const SchemaAttribute* a = FindSchemaAttribute(index.type_name, name_)) return a->type;
  return std::nullopt;
}

std::string Attribute::GetTypeNameText() const {
  std::shared_ptr<const PrimIndex> fresh;
  // The authored text is returned even when it names a type that is not known, and SpecForEditing
  // puts that text in its error message.
  if (const AttributeSpec* spec = strongest_spec(prim_.Index(fresh), name_)) return std::string(spec->GetTypeNameText());
  auto type = GetTypeName();
  return type ? std::string(type->Name()) : "";
}

Variability Attribute::GetVariability() const {
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = prim_.Index(fresh);
  if (const AttributeSpec* spec = strongest_spec(index, name_)) return spec->GetVariability();
  const SchemaAttribute* a = FindSchemaAttribute(index.type_name, name_);
  // With neither a spec nor a schema declaration, the attribute counts as Varying.
  return a ? a->variability : Variability::Varying;
}

bool Attribute::IsCustom() const {
  std::shared_ptr<const PrimIndex> fresh;
  const AttributeSpec* spec = strongest_spec(prim_.Index(fresh), name_);
  return spec && spec->IsCustom();
}

// Where the value at the default time comes from. `index` holds the specs and the stage the
// schema's fallbacks, so the value pointed to outlives the call.
Attribute::Resolution Attribute::Resolve(const PrimIndex& index, bool default_time) const {
  Resolution r;
  bool found = find_spec(index, name_, [&](const AttributeSpec& spec) {
    // Time samples count only outside the default time, so Read and GetResolveInfoSource never
    // report TimeSamples, while HasValue does.
    if (!default_time && spec.HasTimeSamples() && !spec.GetTimeSamples().empty()) {
      r = {ResolveInfoSource::TimeSamples, nullptr};
      return true;
    }
    // A spec without a default lets the search go on to weaker specs.
    if (!spec.HasDefaultValue()) return false;
    // A block stops the search with source None, hiding weaker defaults and the schema fallback: a
    // strongest block over a weaker default of 5 makes HasValue false.
    if (!spec.GetDefaultValue().IsBlock()) r = {ResolveInfoSource::Default, &spec.GetDefaultValue()};
    return true;
  });
  if (found) return r;
  const SchemaAttribute* a = FindSchemaAttribute(index.type_name, name_);
  if (a && a->fallback) return {ResolveInfoSource::Fallback, &*a->fallback};
  return {};
}

bool Attribute::HasValue() const {
  std::shared_ptr<const PrimIndex> fresh;
  return Resolve(prim_.Index(fresh), false).source != ResolveInfoSource::None;
}

bool Attribute::HasAuthoredValue() const {
  std::shared_ptr<const PrimIndex> fresh;
  ResolveInfoSource s = Resolve(prim_.Index(fresh), false).source;
  // A schema fallback on its own counts as a value but not as an authored one.
  return s == ResolveInfoSource::Default || s == ResolveInfoSource::TimeSamples;
}

Value Attribute::Get() const {
  Value value;
  Read([&](const Value& held) { value = held; });
  return value;
}

void Attribute::Read(const std::function<void(const Value&)>& read) const {
  std::shared_ptr<const PrimIndex> fresh;
  const Resolution r = Resolve(prim_.Index(fresh), true);
  // Not a conditional expression: one of a held value and a temporary would be a copy.
  if (r.value)
    read(*r.value);
  else
    read(Value());
}

ResolveInfoSource Attribute::GetResolveInfoSource() const {
  std::shared_ptr<const PrimIndex> fresh;
  return Resolve(prim_.Index(fresh), true).source;
}

std::string Attribute::GetDocumentation() const {
  std::shared_ptr<const PrimIndex> fresh;
  const AttributeSpec* spec =
      find_spec(prim_.Index(fresh), name_, [](const AttributeSpec& s) { return s.HasInfo("documentation"); });
  return spec ? spec->GetDocumentation() : "";
}

bool Attribute::HasAuthoredDocumentation() const {
  std::shared_ptr<const PrimIndex> fresh;
  return find_spec(prim_.Index(fresh), name_, [](const AttributeSpec& s) { return s.HasInfo("documentation"); });
}

AttributeSpecHandle Attribute::SpecForEditing() const {
  // The common case, an attribute the root layer already holds with a type it knows: that spec.
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = prim_.Index(fresh);
  // The fast path needs the strongest spec to belong to the root layer; an attribute authored only
  // in weaker layers gets a new root spec further down.
  if (!index.specs.empty() && index.specs.front()->GetLayer() == prim_.stage_->GetRootLayer()) {
    const PropertySpecHandle& held = index.specs.front()->GetProperty(name_);
    // A spec whose type is not recognised skips the fast path, and the type check below then
    // throws for it.
    if (held && held->IsAttribute() && static_cast<const AttributeSpec&>(*held).GetTypeName()) {
      return std::static_pointer_cast<AttributeSpec>(held);
    }
  }
  if (!IsValid()) throw Error("cannot edit <" + GetPath().GetString() + ">: no such attribute");
  auto type = GetTypeName();
  if (!type) throw Error("cannot edit <" + GetPath().GetString() + ">: unknown type '" + GetTypeNameText() + "'");
  // The new spec takes its type, custom flag and variability from the composed attribute, so a
  // schema-only attribute is authored with the schema's type.
  return prim_.CreateAttributeSpec(name_, *type, IsCustom(), GetVariability());
}

// Only the default value is written, so time samples on the same spec are kept and still take
// precedence when Resolve runs outside the default time.
void Attribute::Set(const Value& value) const { SpecForEditing()->SetDefaultValue(value); }

void Attribute::SetDocumentation(const std::string& doc) const { SpecForEditing()->SetDocumentation(doc); }

}  // namespace velmor::usd
