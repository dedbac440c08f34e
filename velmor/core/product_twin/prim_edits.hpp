#pragma once
// The product prim's spec in one layer, and the edits that the twin's writers make to it.
//
//   usd::PrimSpecHandle spec = product_twin::product_prim_spec(*stage, *layer);  // or null
//   product_twin::PrimEdits edits(spec);
//   edits.set("velmor:current:cd", 0.31, usd::ValueTypeNames::Double);   // checked now
//   edits.set("lastModifiedBy", std::string("Velmor"), usd::ValueTypeNames::String);
//   edits.apply();                                                          // cannot fail
//   layer->Save();
//
// The writers' one rule for an attribute: a spec that the prim spec already holds keeps its
// type and only its value changes; a new one is created plain (not custom, varying) with the
// type the writer names. Nothing else of a spec is touched and no spec is removed.
//
// Every edit is checked when it is queued (a value that the attribute spec's type refuses, a
// name that the layer refuses, a relationship of that name: usd::Error) and made only by
// apply(). A write that fails therefore leaves the layer untouched, in memory as well as on
// disk: a caller that keeps the layer object after the failure (a host's own layer, or a later
// save in the same call) never finds half an edit in it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/support/keyed_hash.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::product_twin {

// The prim spec of the stage's default prim in `layer`; null when the stage has no valid default
// prim or the layer holds no spec at its path.
usd::PrimSpecHandle product_prim_spec(const usd::Stage& stage, const usd::Layer& layer);

// The default prim's path as messages show it: "/car"; "/" and the root layer's `defaultPrim`
// when no layer defines that prim; "<no defaultPrim>" when the root names none.
std::string default_prim_path_text(const usd::Stage& stage);

// The lines of the string array `name` that this spec itself holds; none when it holds no
// such attribute or no array of texts there.
std::vector<std::string> layer_lines(const usd::PrimSpec& spec, const std::string& name);

class PrimEdits {
 public:
  explicit PrimEdits(usd::PrimSpecHandle spec) : spec_(std::move(spec)) {}

  // Queues `name` = `value`. usd::Error now when it would be refused.
  void set(const std::string& name, const usd::Value& value, usd::ValueTypeName type_if_new);
  // Whether set() would take `value` for `name` (a new spec taking `type_if_new`).
  bool accepts(const std::string& name, const usd::Value& value, usd::ValueTypeName type_if_new) const;

  // Makes the queued edits, in the order queued.
  void apply();

 private:
  struct Edit {
    std::string name;
    usd::Value value;  // already of the attribute spec's type
    std::optional<usd::ValueTypeName> create;
  };
  // The type the value of `name` takes; usd::Error when the name cannot hold a value.
  usd::ValueTypeName target_type(const std::string& name, usd::ValueTypeName type_if_new) const;

  usd::PrimSpecHandle spec_;
  std::vector<Edit> edits_;
  KeyedMap<std::string, usd::ValueTypeName> created_;  // queued for creation
};

}  // namespace velmor::product_twin
