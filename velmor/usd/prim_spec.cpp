/*
 * Holds one layer's spec for a prim, pseudo-root or variant: its children, properties, fields and
 * rarely used extras, linked upward by raw parent and owner pointers that the destructor clears.
 * Lookups by name scan the lists until they reach kIndexed entries, after which a name-to-position
 * map in the lazily made Extras answers them, kept current as entries are appended. Edits reach
 * the owning layer through GetLayer, which walks parents to the pseudo-root whose extras hold the
 * layer; prim edits call MarkDirty, property additions MarkPropertiesDirty, and detached specs
 * mark nothing.
 */
#include "velmor/usd/prim_spec.hpp"

#include <algorithm>

#include "velmor/usd/error.hpp"
#include "velmor/usd/identifier.hpp"
#include "velmor/usd/layer.hpp"

namespace velmor::usd {

namespace {

constexpr std::size_t kIndexed = 16;

// Adds the newest of `items` to `index` (built whole when the count reaches kIndexed).
template <class Items>
void index_newest(const Items& items, KeyedMap<std::string_view, std::size_t>& index) {
  // Example: appending the sixteenth child indexes positions 0 to 15 at once, and the seventeenth
  // adds only position 16; callers invoke this only at or above kIndexed, so smaller lists have no
  // map.
  if (items.size() == kIndexed) {
    for (std::size_t i = 0; i < items.size(); ++i) index.emplace(items[i]->GetName(), i);
  } else if (items.size() > kIndexed) {
    index.emplace(items.back()->GetName(), items.size() - 1);
  }
}

}  // namespace

PrimSpecHandle PrimSpec::Make(Kind kind, std::string name) {
  struct Made : PrimSpec {
    Made(Kind k, std::string n) : PrimSpec(k, std::move(n)) {}
  };
  return std::make_shared<Made>(kind, std::move(name));
}

PrimSpecHandle PrimSpec::MakePseudoRoot(const std::shared_ptr<Layer>& layer) {
  PrimSpecHandle root = Make(Kind::PseudoRoot, "");
  // Only the pseudo-root stores the layer, and weakly, since GetLayer locks it; other specs reach
  // it by walking parents.
  root->MutableExtras().layer = layer;
  return root;
}

PrimSpec::~PrimSpec() {
  // Specs that callers still hold outlive this one: they belong to no prim from now on.
  for (const auto& child : children_) child->parent_ = nullptr;
  for (const auto& property : properties_) property->owner_ = nullptr;
  // Variants hold this spec as parent too, so their pointers are cleared along with the children's
  // and properties'.
  for (const auto& set : GetVariantSets()) {
    for (const auto& variant : set.variants) variant->parent_ = nullptr;
  }
}

PrimSpec::Extras& PrimSpec::MutableExtras() {
  // Extras exist only after a first write, so the readers below treat a null extras_ as all
  // defaults.
  if (!extras_) extras_ = std::make_unique<Extras>();
  return *extras_;
}

const std::vector<std::string>* PrimSpec::GetNameChildrenOrder() const {
  return extras_ && extras_->name_children_order ? &*extras_->name_children_order : nullptr;
}

const std::vector<std::string>* PrimSpec::GetPropertyOrder() const {
  return extras_ && extras_->property_order ? &*extras_->property_order : nullptr;
}

const std::vector<VariantSetSpec>& PrimSpec::GetVariantSets() const {
  static const std::vector<VariantSetSpec> none;
  return extras_ ? extras_->variant_sets : none;
}

const std::string& PrimSpec::GetVariantSetName() const {
  static const std::string none;
  return extras_ ? extras_->variant_set : none;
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
  // All checks, including the type name's inside SetTypeNameChecked, come before AppendChild, so a
  // throw leaves the parent unchanged and unmarked.
  if (!IsValidIdentifier(name)) throw Error("'" + name + "' is not a valid prim name");
  if (parent->GetChild(name)) {
    throw Error("prim '" + name + "' already exists under <" + parent->GetPath().GetString() + ">");
  }
  PrimSpecHandle prim = Make(Kind::Prim, name);
  prim->SetTypeNameChecked(type_name);
  prim->specifier_ = specifier;
  parent->AppendChild(prim);
  parent->MarkDirty();
  return prim;
}

void PrimSpec::SetTypeNameChecked(const std::string& type_name) {
  // The type name is split on "." and each piece must be an identifier; an empty name skips the
  // loop and means no type. Example: "Foo.Bar" checks "Foo" (start 0, dot 3), then "Bar" from
  // start 4, where dot is npos and the loop ends.
  std::size_t start = 0;
  while (!type_name.empty()) {
    std::size_t dot = type_name.find('.', start);
    if (!IsValidIdentifier(std::string_view(type_name).substr(start, dot - start))) {
      throw Error("'" + type_name + "' is not a valid prim type name");
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // OpenUSD's name for "any type" is no type at all.
  type_name_ = type_name == "__AnyType__" ? std::string() : type_name;
}

Path PrimSpec::GetPath() const {
  if (kind_ == Kind::PseudoRoot) return Path::AbsoluteRoot();
  // A spec without a parent, or under one whose path is empty, has the empty path.
  if (!parent_) return Path();
  Path base = parent_->GetPath();
  if (base.IsEmpty()) return base;
  // A variant adds its set name and its own name to the parent's path as a selection, not as a
  // child element.
  if (kind_ == Kind::Variant) return base.AppendVariantSelection(GetVariantSetName(), name_);
  return base.AppendChild(name_);
}

std::shared_ptr<Layer> PrimSpec::GetLayer() const {
  const PrimSpec* spec = this;
  // A detached chain or an expired layer gives null, and then edits mark nothing.
  while (spec->kind_ != Kind::PseudoRoot) {
    if (!spec->parent_) return nullptr;
    spec = spec->parent_;
  }
  return spec->extras_ ? spec->extras_->layer.lock() : nullptr;
}

void PrimSpec::MarkDirty() const {
  if (auto layer = GetLayer()) layer->MarkDirty();
}

void PrimSpec::MarkPropertiesDirty() const {
  if (auto layer = GetLayer()) layer->MarkPropertiesDirty();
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
  // Unauthored or non-string documentation reads as "".
  return v && v->GetString() ? *v->GetString() : "";
}

void PrimSpec::SetDocumentation(const std::string& doc) { SetInfo("documentation", Value(doc)); }

std::string PrimSpec::GetComment() const {
  const Value* v = fields_.GetValue("comment");
  return v && v->GetString() ? *v->GetString() : "";
}

void PrimSpec::SetComment(const std::string& comment) { SetInfo("comment", Value(comment)); }

void PrimSpec::SetInfo(std::string_view key, FieldValue value) {
  fields_.Set(key, CheckedField(key, std::move(value)));
  MarkDirty();
}

void PrimSpec::ClearInfo(std::string_view key) {
  // Clearing an absent key marks nothing dirty.
  if (fields_.Erase(key)) MarkDirty();
}

void PrimSpec::AppendChild(const PrimSpecHandle& child) {
  // No name check happens here: callers must refuse duplicates first, because the index's emplace
  // would keep the earlier child of that name.
  child->parent_ = this;
  children_.push_back(child);
  // The size test keeps small specs from allocating Extras.
  if (children_.size() >= kIndexed) index_newest(children_, MutableExtras().child_index);
}

void PrimSpec::AppendProperty(const PropertySpecHandle& property) {
  property->owner_ = this;
  properties_.push_back(property);
  if (properties_.size() >= kIndexed) index_newest(properties_, MutableExtras().property_index);
}

PrimSpecHandle PrimSpec::GetChild(std::string_view name) const {
  if (children_.size() < kIndexed) {
    for (const auto& child : children_) {
      if (child->name_ == name) return child;
    }
    return nullptr;
  }
  // With kIndexed or more children the index exists, built through MutableExtras when the list
  // reached that size.
  auto it = extras_->child_index.find(name);
  return it == extras_->child_index.end() ? nullptr : children_[it->second];
}

std::vector<AttributeSpecHandle> PrimSpec::GetAttributes() const {
  std::vector<AttributeSpecHandle> out;
  for (const auto& p : properties_) {
    if (p->IsAttribute()) out.push_back(std::static_pointer_cast<AttributeSpec>(p));
  }
  return out;
}

// The reference points into properties_ or at a static empty handle; an addition may reallocate
// the vector, so copy the handle before adding properties.
const PropertySpecHandle& PrimSpec::GetProperty(std::string_view name) const {
  static const PropertySpecHandle none;
  if (properties_.size() < kIndexed) {
    for (const auto& p : properties_) {
      if (p->GetName() == name) return p;
    }
    return none;
  }
  auto it = extras_->property_index.find(name);
  return it == extras_->property_index.end() ? none : properties_[it->second];
}

AttributeSpecHandle PrimSpec::GetAttribute(std::string_view name) const {
  auto p = GetProperty(name);
  return p && p->IsAttribute() ? std::static_pointer_cast<AttributeSpec>(p) : nullptr;
}

void PrimSpec::ReserveProperties(std::size_t count) {
  properties_.reserve(count);
  // The index is reserved only when the count reaches kIndexed, matching when it gets built.
  if (count >= kIndexed) MutableExtras().property_index.reserve(count);
}

bool PrimSpec::AddProperty(const PropertySpecHandle& property) {
  // Below kIndexed the duplicate check is a scan, and AppendProperty builds the whole index when
  // this addition is the sixteenth.
  if (properties_.size() < kIndexed) {
    if (GetProperty(property->GetName())) return false;
    AppendProperty(property);
  } else {
    // The index's insert is the look for a property of that name.
    if (!extras_->property_index.emplace(property->GetName(), properties_.size()).second) return false;
    property->owner_ = this;
    properties_.push_back(property);
  }
  // Only a successful addition marks the layer, through MarkPropertiesDirty rather than MarkDirty.
  MarkPropertiesDirty();
  return true;
}

}  // namespace velmor::usd
