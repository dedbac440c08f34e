/*
 * Answers questions about one composed prim by reading the PrimIndex the stage computed for its
 * path, whose specs run strongest first. Each reader goes through Index, which uses the held index
 * while its generation matches the stage's and otherwise fetches a current one into the caller's
 * local pointer, so a Prim never rewrites its own members. GetChildren and GatherAttributes merge
 * names across the spec stack and apply authored orderings, and GetAttributes and
 * GetAttributeStacks share that gathering. Edits go the other way: RootLayerSpecForEditing walks,
 * or builds, the root layer's specs down to the path before an attribute spec is found or added.
 */
#include "velmor/usd/prim.hpp"

#include <algorithm>
#include <string_view>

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

// The static empty index serves prims without a stage, so their readers see no specs and default
// fields. A stale held index is not replaced, since index_ is not changed here: each call on a
// stale prim asks the stage again, and the caller's `fresh` must outlive the returned reference.
const PrimIndex& Prim::Index(std::shared_ptr<const PrimIndex>& fresh) const {
  static const PrimIndex none;
  if (!stage_) return none;
  if (index_ && index_->generation == stage_->Generation()) return *index_;
  fresh = stage_->IndexAt(path_);
  return *fresh;
}

bool Prim::IsValid() const {
  std::shared_ptr<const PrimIndex> fresh;
  return stage_ && !Index(fresh).specs.empty();
}

std::shared_ptr<Stage> Prim::GetStage() const { return std::const_pointer_cast<Stage>(stage_); }

Specifier Prim::GetSpecifier() const {
  std::shared_ptr<const PrimIndex> fresh;
  return Index(fresh).specifier;
}

std::string Prim::GetTypeName() const {
  std::shared_ptr<const PrimIndex> fresh;
  return Index(fresh).type_name;
}

Prim Prim::GetParent() const {
  // The pseudo-root and the empty path have no parent; the parent prim is made without checking
  // IsValid.
  if (!stage_ || path_.IsAbsoluteRootPath() || path_.IsEmpty()) return Prim();
  return Prim(stage_, path_.GetParentPath());
}

bool Prim::IsActive() const {
  std::shared_ptr<const PrimIndex> fresh;
  // The pseudo-root counts as active and defined, and never as abstract, whatever its index holds.
  return IsPseudoRoot() || Index(fresh).active;
}

bool Prim::IsDefined() const {
  std::shared_ptr<const PrimIndex> fresh;
  return IsPseudoRoot() || Index(fresh).defined;
}

bool Prim::IsAbstract() const {
  std::shared_ptr<const PrimIndex> fresh;
  return !IsPseudoRoot() && Index(fresh).abstract;
}

std::string Prim::GetDocumentation() const {
  std::shared_ptr<const PrimIndex> fresh;
  // Specs are strongest first, so the first spec that authors documentation decides, even when
  // weaker specs author it too.
  for (const auto& spec : Index(fresh).specs) {
    if (spec->HasInfo("documentation")) return spec->GetDocumentation();
  }
  return "";
}

bool Prim::HasAuthoredDocumentation() const {
  std::shared_ptr<const PrimIndex> fresh;
  for (const auto& spec : Index(fresh).specs) {
    if (spec->HasInfo("documentation")) return true;
  }
  return false;
}

std::vector<Prim> Prim::GetChildren() const {
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = Index(fresh);
  const auto& stack = index.specs;
  // A spec names each child once, so a name is new unless a weaker spec (seen before) has it.
  auto held_by_weaker = [&](std::size_t i, const std::string& name) {
    // Indexes above i are the weaker specs, already walked by the loop below.
    for (std::size_t j = i + 1; j < stack.size(); ++j) {
      if (stack[j]->GetChild(name)) return true;
    }
    return false;
  };
  std::vector<std::string> names;
  // Specs are walked from weakest to strongest: the weakest spec's children come first, each
  // stronger spec appends the names no weaker one holds, then applies its own children order to
  // all names so far. Example: a weak spec with b, a and a strong spec with a, c give b, a, c,
  // then the strong spec's order.
  for (std::size_t i = stack.size(); i-- > 0;) {
    for (const auto& child : stack[i]->GetNameChildren()) {
      if (!held_by_weaker(i, child->GetName())) names.push_back(child->GetName());
    }
    if (const auto& order = stack[i]->GetNameChildrenOrder()) ApplyListOrdering(names, *order);
  }
  std::vector<Prim> children;
  for (const std::string& name : names) {
    Path path = path_.AppendChild(name);
    // The child's index is handed to the private constructor, so the filters below read it without
    // asking the stage while it stays current.
    auto child_index = stage_->ChildIndexAt(index, path, name);
    Prim child(stage_, std::move(path), std::move(child_index));
    if (child.IsActive() && child.IsDefined() && !child.IsAbstract()) children.push_back(std::move(child));
  }
  return children;
}

Prim Prim::GetChild(const std::string& name) const {
  // A name that is not an identifier gives an invalid prim without asking the stage; since IsValid
  // only needs some spec, inactive or abstract children are returned too.
  if (!stage_ || !IsValidIdentifier(name)) return Prim();
  Prim child(stage_, path_.AppendChild(name));
  return child.IsValid() ? child : Prim();
}

std::vector<AttributeStack> Prim::GatherAttributes(bool with_specs) const {
  std::shared_ptr<const PrimIndex> fresh;
  const PrimIndex& index = Index(fresh);
  // A spec holds each property name once, and the strongest spec of a name decides whether it
  // is an attribute; weaker specs of the name that are relationships add nothing. With
  // properties in more than one spec, each name's place is kept in a map.
  constexpr std::size_t kNotAttribute = static_cast<std::size_t>(-1);
  // Only when more than one spec holds properties can a name repeat across specs, so only then is
  // the places map built; `properties` bounds the authored stacks.
  std::size_t with_properties = 0, properties = 0;
  for (const PrimSpecHandle& spec : index.specs) {
    with_properties += !spec->GetProperties().empty();
    properties += spec->GetProperties().size();
  }
  KeyedMap<std::string_view, std::size_t> places;  // the specs and the schema outlive the call
  if (with_properties > 1) places.reserve(properties);
  const std::vector<SchemaAttribute>& definitions = SchemaAttributes(index.type_name);
  std::vector<AttributeStack> stacks;
  stacks.reserve(properties + definitions.size());  // at most
  for (const PrimSpecHandle& spec : index.specs) {
    for (const PropertySpecHandle& property : spec->GetProperties()) {
      const bool attribute = property->IsAttribute();
      std::size_t place = stacks.size();
      if (with_properties > 1) {
        // The first spec to name a property is the strongest, so its kind is recorded: a stack
        // place for an attribute, kNotAttribute for a relationship, which makes weaker attributes
        // of that name add nothing. A weaker attribute spec joins the existing stack after the
        // stronger ones.
        auto [at, added] = places.try_emplace(property->GetName(), attribute ? place : kNotAttribute);
        if (!added) {
          if (with_specs && attribute && at->second != kNotAttribute)
            stacks[at->second].Add(static_cast<const AttributeSpec*>(property.get()));
          continue;
        }
      }
      if (!attribute) continue;
      // Stacks gathered without specs carry no definition, and the lookup is skipped when the type
      // defines no attributes.
      const SchemaAttribute* definition =
          with_specs && !definitions.empty() ? FindSchemaAttribute(index.type_name, property->GetName()) : nullptr;
      stacks.push_back(AttributeStack(property->GetName(), definition));
      if (with_specs) stacks.back().Add(static_cast<const AttributeSpec*>(property.get()));
    }
  }
  // Schema attributes that no spec authors follow the authored ones, with their definition and no
  // specs; a name any spec holds as a relationship is not added.
  for (const SchemaAttribute& a : definitions) {
    const bool held = with_properties > 1 ? places.contains(a.name)
                                          : std::any_of(index.specs.begin(), index.specs.end(),
                                                        [&](const PrimSpecHandle& spec) { return spec->GetProperty(a.name) != nullptr; });
    if (!held) stacks.push_back(AttributeStack(a.name, &a));
  }
  std::vector<std::string_view> names;
  names.reserve(stacks.size());
  // The names view the stacks' own strings, which stay in place until the final move.
  for (const AttributeStack& stack : stacks) names.push_back(stack.name_);
  std::vector<std::size_t> order;  // the stacks' places in the listed order; none: as they are
  // One spec's names, as a written layer holds them, are in this order already.
  if (!std::is_sorted(names.begin(), names.end(), DictionaryLessThan())) order = DictionaryOrder(names);
  // Only the strongest spec that authors a property order is applied, to the names in their
  // current order; `place` maps each reordered name back to its stack.
  for (const PrimSpecHandle& spec : index.specs) {
    if (const auto& reorder = spec->GetPropertyOrder()) {
      std::vector<std::string> listed;
      KeyedMap<std::string_view, std::size_t> place;
      for (std::size_t k = 0; k < names.size(); ++k) {
        const std::size_t i = order.empty() ? k : order[k];
        listed.emplace_back(names[i]);
        place.emplace(names[i], i);
      }
      ApplyListOrdering(listed, *reorder);
      order.clear();
      for (const std::string& name : listed) order.push_back(place.at(name));
      break;
    }
  }
  if (order.empty()) return stacks;
  std::vector<AttributeStack> ordered;
  ordered.reserve(stacks.size());
  for (std::size_t i : order) ordered.push_back(std::move(stacks[i]));
  return ordered;
}

std::vector<AttributeStack> Prim::GetAttributeStacks() const { return GatherAttributes(true); }

std::vector<Attribute> Prim::GetAttributes() const {
  std::vector<Attribute> attributes;
  const std::vector<AttributeStack> stacks = GatherAttributes(false);
  attributes.reserve(stacks.size());
  // Attributes need names only, so GatherAttributes(false) skips collecting specs and definitions.
  for (const AttributeStack& stack : stacks) attributes.emplace_back(*this, std::string(stack.GetName()));
  return attributes;
}

Attribute Prim::GetAttribute(const std::string& name) const { return Attribute(*this, name); }

PrimSpecHandle Prim::RootLayerSpecForEditing() const {
  if (!IsValid()) throw Error("cannot edit the invalid prim <" + path_.GetString() + ">");
  // Each prim name of the path is walked from the root layer's pseudo-root; an existing spec is
  // reused unchanged and a missing one is created as an `over`.
  PrimSpecHandle spec = stage_->GetRootLayer()->GetPseudoRoot();
  for (const std::string& name : path_.GetPrimNames()) {
    PrimSpecHandle child = spec->GetChild(name);
    spec = child ? child : PrimSpec::New(spec, name, Specifier::Over);
  }
  return spec;
}

Attribute Prim::CreateAttribute(const std::string& name, ValueTypeName type, bool custom,
                                Variability variability) const {
  // The spec CreateAttributeSpec returns is discarded: the Attribute is named by this prim and the
  // name alone, and any error is raised before it is made.
  CreateAttributeSpec(name, type, custom, variability);
  return Attribute(*this, name);
}

AttributeSpecHandle Prim::CreateAttributeSpec(const std::string& name, ValueTypeName type, bool custom,
                                              Variability variability) const {
  // The name is checked before the walk, so a refused name creates no `over` specs in the root
  // layer.
  if (!IsValidNamespacedIdentifier(name)) throw Error("'" + name + "' is not a valid attribute name");
  PrimSpecHandle spec = RootLayerSpecForEditing();
  // An existing attribute spec is returned without applying type, custom or variability; a
  // relationship of that name throws after any `over` specs on the path were already created.
  if (const PropertySpecHandle& existing = spec->GetProperty(name)) {
    if (!existing->IsAttribute()) {
      throw Error("cannot create attribute '" + name + "': <" + path_.GetString() + "> has a relationship of that name");
    }
    return std::static_pointer_cast<AttributeSpec>(existing);
  }
  // GetTypeName goes through Index, which asks the stage again if the edits above made the held
  // index stale; NewAttributeSpec gets the composed type name, not the root layer spec's own.
  return NewAttributeSpec(spec, GetTypeName(), name, type, custom, variability);
}

}  // namespace velmor::usd
