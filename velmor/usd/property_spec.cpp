/*
 * Implements authoring of attribute and relationship specs on a prim spec, along with the metadata
 * accessors that both kinds share. AttributeSpec::New and RelationshipSpec::New first run
 * check_new_property on the owner and the name. They then build the spec and hand it to
 * PrimSpec::AddProperty, which finds a clash with a held name in the same look-up that adds the
 * spec. Every setter ends in MarkDirty, which reaches the owning prim spec only while owner_ is
 * set. The accessors for rarely used parts return function-local static empty objects when an
 * attribute has no Extras.
 */
#include "velmor/usd/property_spec.hpp"

#include "velmor/usd/error.hpp"
#include "velmor/usd/identifier.hpp"
#include "velmor/usd/prim_spec.hpp"

namespace velmor::usd {
namespace {

// Whether a new property's name is checked: a name taken from a spec was, when that spec was made.
enum class NameCheck { Check, KnownValid };

// The checks every authoring call makes before a property joins a prim spec, but for one of that
// name there, which the adding finds at the same look.
void check_new_property(const PrimSpecHandle& owner, const std::string& name, NameCheck check) {
  // The owner is checked first because IsPseudoRoot on the next line dereferences it.
  if (!owner) throw Error("cannot create property '" + name + "' without a prim spec");
  if (owner->IsPseudoRoot()) throw Error("cannot create property '" + name + "' on the pseudo-root");
  // KnownValid skips only the identifier check; the owner checks above still run for names copied
  // from another spec.
  if (check == NameCheck::Check && !IsValidNamespacedIdentifier(name)) {
    throw Error("'" + name + "' is not a valid property name");
  }
}

Error already_held(const PrimSpec& owner, const std::string& name) {
  return Error("property '" + name + "' already exists on <" + owner.GetPath().GetString() + ">");
}

}  // namespace

Path PropertySpec::GetPath() const {
  // A spec whose owner has gone away reports the empty path rather than a path under a prim that
  // no longer holds it.
  if (!owner_) return Path();
  return owner_->GetPath().AppendProperty(name_);
}

void PropertySpec::MarkDirty() const {
  // Once the owner clears owner_, edits to this spec no longer mark any layer dirty.
  if (owner_) owner_->MarkPropertiesDirty();
}

std::string PropertySpec::GetDocumentation() const {
  const Value* v = fields_.GetValue("documentation");
  // An absent field and a field that holds no string both read as "".
  return v && v->GetString() ? *v->GetString() : "";
}

void PropertySpec::SetDocumentation(const std::string& doc) { SetInfo("documentation", Value(doc)); }

std::string PropertySpec::GetComment() const {
  const Value* v = fields_.GetValue("comment");
  return v && v->GetString() ? *v->GetString() : "";
}

void PropertySpec::SetComment(const std::string& comment) { SetInfo("comment", Value(comment)); }

void PropertySpec::SetInfo(std::string_view key, FieldValue value) {
  // CheckedField runs before Set, so a value of the wrong kind for a known field throws and leaves
  // fields_ and the dirty state untouched.
  fields_.Set(key, CheckedField(key, std::move(value)));
  MarkDirty();
}

void PropertySpec::ClearInfo(std::string_view key) {
  // Only an erase that removed something marks the owner dirty; clearing an absent key changes
  // nothing.
  if (fields_.Erase(key)) MarkDirty();
}

std::shared_ptr<AttributeSpec> AttributeSpec::Make(std::string name) {
  // A local subclass has the member's access to the private constructor, so std::make_shared can
  // place spec and control block in one allocation.
  struct Made : AttributeSpec {
    explicit Made(std::string n) : AttributeSpec(std::move(n)) {}
  };
  return std::make_shared<Made>(std::move(name));
}

std::shared_ptr<AttributeSpec> AttributeSpec::New(const PrimSpecHandle& owner, const std::string& name,
                                                  ValueTypeName type, Variability variability,
                                                  bool custom) {
  check_new_property(owner, name, NameCheck::Check);
  return Create(owner, name, type, variability, custom);
}

std::shared_ptr<AttributeSpec> AttributeSpec::NewNamedLike(const PrimSpecHandle& owner, const AttributeSpec& named_like,
                                                           ValueTypeName type, Variability variability, bool custom) {
  check_new_property(owner, named_like.GetName(), NameCheck::KnownValid);
  return Create(owner, named_like.GetName(), type, variability, custom);
}

std::shared_ptr<AttributeSpec> AttributeSpec::Create(const PrimSpecHandle& owner, const std::string& name,
                                                     ValueTypeName type, Variability variability, bool custom) {
  // When the name is already held, the duplicate error is raised ahead of the type error, so both
  // errors are reported in the same order that AddProperty would produce them.
  if (!type.HasValues()) {
    if (owner->GetProperty(name)) throw already_held(*owner, name);
    throw Error("cannot create attribute '" + name + "' of type '" + std::string(type.Name()) + "'");
  }
  auto attr = Make(name);
  attr->type_ = type;
  attr->variability_ = variability;
  attr->custom_ = custom;
  // AddProperty returns false when the name is held; the spec made above is then dropped with the
  // throw.
  if (!owner->AddProperty(attr)) throw already_held(*owner, name);
  return attr;
}

void AttributeSpec::CheckSettable(const Value& value) const {
  // An empty value is refused outright, and so is any value on an attribute whose type name is
  // unknown, since there is no type to cast to.
  if (value.IsEmpty()) throw Error("cannot set an empty value on attribute '" + GetName() + "'");
  if (!type_) {
    throw Error("attribute '" + GetName() + "' has the unknown type '" + std::string(GetTypeNameText()) + "'");
  }
}

void AttributeSpec::SetDefaultValue(const Value& value) {
  CheckSettable(value);
  // CastTo throws when the value does not cast, so on failure default_ keeps its old value and
  // nothing is marked dirty.
  default_ = value.CastTo(type_);
  MarkDirty();
}

void AttributeSpec::SetDefaultValue(Value&& value) {
  CheckSettable(value);
  // A block, or a value that already has exactly this type (a double handed to a double attribute,
  // for example), is moved in as it is; any other value, such as a float for that double
  // attribute, goes through CastTo.
  if (value.IsBlock() || value.GetType() == std::optional<ValueTypeName>(type_)) {
    default_ = std::move(value);
  } else {
    default_ = value.CastTo(type_);
  }
  MarkDirty();
}

AttributeSpec::Extras& AttributeSpec::MutableExtras() {
  // Extras is created on first write, so attributes that never use these parts carry only a null
  // pointer.
  if (!extras_) extras_ = std::make_unique<Extras>();
  return *extras_;
}

const TimeSamples& AttributeSpec::GetTimeSamples() const {
  // The function-local static lets a reference be returned when no samples are authored.
  static const TimeSamples none;
  return HasTimeSamples() ? *extras_->time_samples : none;
}

const UnknownTypeSamples& AttributeSpec::GetUnknownTypeTimeSamples() const {
  static const UnknownTypeSamples none;
  // Unlike the accessors beside it, this one needs only Extras to exist, because unknown_samples
  // is a plain vector rather than an optional.
  return extras_ ? extras_->unknown_samples : none;
}

const ListOp<Path>& AttributeSpec::GetConnectionPathList() const {
  static const ListOp<Path> none;
  return HasConnections() ? *extras_->connections : none;
}

std::shared_ptr<RelationshipSpec> RelationshipSpec::Make(std::string name) {
  struct Made : RelationshipSpec {
    explicit Made(std::string n) : RelationshipSpec(std::move(n)) {}
  };
  return std::make_shared<Made>(std::move(name));
}

std::shared_ptr<RelationshipSpec> RelationshipSpec::New(const PrimSpecHandle& owner, const std::string& name,
                                                        bool custom, Variability variability) {
  // Relationships default to custom and uniform, and the same owner and name checks apply as for
  // attributes.
  check_new_property(owner, name, NameCheck::Check);
  auto rel = Make(name);
  rel->custom_ = custom;
  rel->variability_ = variability;
  if (!owner->AddProperty(rel)) throw already_held(*owner, name);
  return rel;
}

const ListOp<Path>& RelationshipSpec::GetTargetPathList() const {
  static const ListOp<Path> none;
  // Like the other accessors, an unset list op reads as the shared empty one.
  return targets_ ? *targets_ : none;
}

}  // namespace velmor::usd
