/*
 * Holds, for each prim type known here, a static table of the attributes it defines, built once on
 * first use, and makes new attribute specs follow those definitions. SchemaAttributes picks the
 * table by type name, FindSchemaAttribute scans it by name, and both NewAttributeSpec overloads
 * look the name up first: a defined name overrides the caller's type, variability and custom flag,
 * and any other name is created as asked.
 */
#include "velmor/usd/schema.hpp"

namespace velmor::usd {

const std::vector<SchemaAttribute>& SchemaAttributes(std::string_view prim_type) {
  namespace T = ValueTypeNames;
  static const std::vector<SchemaAttribute> xform = {
      {"purpose", T::Token, Variability::Uniform, Value::Token("default")},
      {"visibility", T::Token, Variability::Varying, Value::Token("inherited")},
      {"xformOpOrder", T::TokenArray, Variability::Uniform, std::nullopt},
  };
  // Scope copies the first two Xform entries (purpose and visibility), so it defines no
  // xformOpOrder.
  static const std::vector<SchemaAttribute> scope = {xform[0], xform[1]};
  // Any other type gets this empty list, so callers can iterate or search it without a null check.
  static const std::vector<SchemaAttribute> none;
  if (prim_type == "Xform") return xform;
  if (prim_type == "Scope") return scope;
  return none;
}

const SchemaAttribute* FindSchemaAttribute(std::string_view prim_type, std::string_view name) {
  for (const SchemaAttribute& a : SchemaAttributes(prim_type)) {
    // The pointer is into a static vector, so it stays valid for the rest of the program.
    if (a.name == name) return &a;
  }
  return nullptr;
}

AttributeSpecHandle NewAttributeSpec(const PrimSpecHandle& owner, std::string_view prim_type, const std::string& name,
                                     ValueTypeName type, bool custom, Variability variability) {
  if (const SchemaAttribute* defined = FindSchemaAttribute(prim_type, name)) {
    return AttributeSpec::New(owner, name, defined->type, defined->variability, false);
  }
  return AttributeSpec::New(owner, name, type, variability, custom);
}

AttributeSpecHandle NewAttributeSpec(const PrimSpecHandle& owner, std::string_view prim_type, const AttributeSpec& named_like,
                                     ValueTypeName type, bool custom, Variability variability) {
  if (const SchemaAttribute* defined = FindSchemaAttribute(prim_type, named_like.GetName())) {
    return AttributeSpec::NewNamedLike(owner, named_like, defined->type, defined->variability, false);
  }
  return AttributeSpec::NewNamedLike(owner, named_like, type, variability, custom);
}

}  // namespace velmor::usd
