/*
 * Finds the default prim's spec in one layer and stages attribute edits on it. set() resolves each
 * name's type and casts the value at once, so a refusal throws before anything is queued; apply()
 * then writes the queue in order. created_ records the names queued for creation, so a new name
 * that is set twice is created once, with its first type.
 */
#include "velmor/core/product_twin/prim_edits.hpp"

#include "velmor/usd/identifier.hpp"

namespace velmor::product_twin {

usd::PrimSpecHandle product_prim_spec(const usd::Stage& stage, const usd::Layer& layer) {
  usd::Prim prim = stage.GetDefaultPrim();
  // The path comes from the composed stage; the spec comes from this one layer only.
  return prim ? layer.GetPrimAtPath(prim.GetPath()) : nullptr;
}

std::string default_prim_path_text(const usd::Stage& stage) {
  if (usd::Prim prim = stage.GetDefaultPrim()) return prim.GetPath().GetString();
  std::string name = stage.GetRootLayer()->GetDefaultPrim();
  return name.empty() ? "<no defaultPrim>" : "/" + name;
}

std::vector<std::string> layer_lines(const usd::PrimSpec& spec, const std::string& name) {
  usd::AttributeSpecHandle attr = spec.GetAttribute(name);
  if (!attr || !attr->GetDefaultValue().IsArray()) return {};
  // A value whose texts cannot be read gives the empty list too.
  return attr->GetDefaultValue().GetTexts().value_or(std::vector<std::string>{});
}

usd::ValueTypeName PrimEdits::target_type(const std::string& name, usd::ValueTypeName type_if_new) const {
  if (usd::PropertySpecHandle existing = spec_->GetProperty(name)) {
    if (!existing->IsAttribute())
      throw usd::Error("cannot set '" + name + "' on <" + spec_->GetPath().GetString() + ">: it is a relationship");
    const auto& attr = static_cast<const usd::AttributeSpec&>(*existing);
    if (!attr.GetTypeName())
      throw usd::Error("attribute '" + name + "' has the unknown type '" + std::string(attr.GetTypeNameText()) + "'");
    return *attr.GetTypeName();
  }
  // A name already queued for creation keeps its first type; a later type_if_new is ignored.
  if (auto queued = created_.find(name); queued != created_.end()) return queued->second;
  if (!usd::IsValidNamespacedIdentifier(name)) throw usd::Error("'" + name + "' is not a valid property name");
  return type_if_new;
}

void PrimEdits::set(const std::string& name, const usd::Value& value, usd::ValueTypeName type_if_new) {
  usd::ValueTypeName type = target_type(name, type_if_new);
  // CastTo throws here, before edits_ or created_ change.
  Edit edit{name, value.CastTo(type), std::nullopt};
  // Only the first queued edit of a new name creates its spec. apply runs in order, so later edits
  // of that name find the spec it made.
  if (!spec_->GetProperty(name) && created_.emplace(name, type).second) edit.create = type;
  edits_.push_back(std::move(edit));
}

bool PrimEdits::accepts(const std::string& name, const usd::Value& value, usd::ValueTypeName type_if_new) const {
  try {
    value.CastTo(target_type(name, type_if_new));
    return true;
  } catch (const usd::Error&) {
    return false;
  }
}

void PrimEdits::apply() {
  for (Edit& edit : edits_) {
    usd::AttributeSpecHandle attr =
        edit.create ? usd::AttributeSpec::New(spec_, edit.name, *edit.create) : spec_->GetAttribute(edit.name);
    attr->SetDefaultValue(edit.value);
  }
  edits_.clear();
  created_.clear();
}

}  // namespace velmor::product_twin
