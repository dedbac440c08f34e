#pragma once
// The attributes that a prim's type defines (OpenUSD's prim definitions), for the types the
// library authors and reads: Xform and Scope. Other types define nothing here.
//
//   for (const auto& a : SchemaAttributes("Xform")) ...   // purpose, visibility, xformOpOrder
//
// Fallbacks: purpose "default", visibility "inherited"; xformOpOrder has none. Relationships
// the types define (proxyPrim) are not listed: the library reads attributes only.
#include <optional>
#include <string_view>
#include <vector>

#include "velmor/usd/property_spec.hpp"
#include "velmor/usd/value.hpp"

namespace velmor::usd {

struct SchemaAttribute {
  std::string_view name;
  ValueTypeName type;
  Variability variability;
  std::optional<Value> fallback;
};

const std::vector<SchemaAttribute>& SchemaAttributes(std::string_view prim_type);
const SchemaAttribute* FindSchemaAttribute(std::string_view prim_type, std::string_view name);

// A new attribute spec on `owner`, the spec of a prim of type `prim_type`: an attribute the type
// defines takes the definition's type name and variability and is not custom, whatever is asked,
// as OpenUSD creates it. Raises usd::Error as AttributeSpec::New does.
AttributeSpecHandle NewAttributeSpec(const PrimSpecHandle& owner, std::string_view prim_type, const std::string& name,
                                     ValueTypeName type, bool custom = true,
                                     Variability variability = Variability::Varying);
// The same under the name of `named_like`, a spec of some layer, for a copy of an attribute: that
// name was checked when its spec was made, so it is not checked again.
AttributeSpecHandle NewAttributeSpec(const PrimSpecHandle& owner, std::string_view prim_type, const AttributeSpec& named_like,
                                     ValueTypeName type, bool custom = true, Variability variability = Variability::Varying);

}  // namespace velmor::usd
