#pragma once
// A composed prim of a stage (OpenUSD's UsdPrim): a path on a stage, valid while some layer of
// the stack has a spec there and no ancestor is inactive. Holding a Prim keeps its stage alive.
//
//   if (prim) { prim.GetName(); prim.GetTypeName(); prim.GetChildren(); }
//   usd::Prim rival = prim.GetChild("Competitors").GetChild("Rival_A");
//
// GetChildren lists the children OpenUSD lists by default: active, defined (a `def` or `class`
// here and in every ancestor) and not abstract (no `class` here or above), in composed order.
//
// What composition finds for a path (its specs and what they decide) is kept by the stage
// until the prims of any layer of its stack change; a Prim holds what it was made with and asks the
// stage again once that is stale.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmor/usd/path.hpp"
#include "velmor/usd/prim_spec.hpp"
#include "velmor/usd/value_type.hpp"

namespace velmor::usd {

class Stage;
class Attribute;
class AttributeStack;

// What composition found for one path at one state of a stage's layers.
struct PrimIndex {
  std::vector<PrimSpecHandle> specs;  // strongest first
  std::uint64_t generation = 0;       // of the stage's layers when it was found
  Specifier specifier = Specifier::Over;
  std::string type_name;
  bool active = false, defined = false, abstract = false;
};

class Prim {
 public:
  Prim() = default;  // invalid
  Prim(std::shared_ptr<const Stage> stage, Path path);

  bool IsValid() const;
  explicit operator bool() const { return IsValid(); }
  bool IsPseudoRoot() const { return path_.IsAbsoluteRootPath(); }
  const Path& GetPath() const { return path_; }
  std::string GetName() const { return path_.GetName(); }
  std::shared_ptr<Stage> GetStage() const;

  Specifier GetSpecifier() const;
  std::string GetTypeName() const;
  bool IsActive() const;
  bool IsDefined() const;
  bool IsAbstract() const;
  std::string GetDocumentation() const;  // "" when not authored
  bool HasAuthoredDocumentation() const;

  std::vector<Prim> GetChildren() const;
  // The child of that name whether or not GetChildren lists it (invalid when there is none).
  Prim GetChild(const std::string& name) const;
  Prim GetParent() const;

  // The attributes authored in any layer plus those the prim's type defines, relationships
  // excluded, in dictionary order with the composed `reorder properties` applied.
  std::vector<Attribute> GetAttributes() const;
  // The same attributes in the same order, each with its specs (attribute.hpp), found in one
  // pass over the prim's specs: each property name of each spec is looked at once. For a reader
  // of every attribute's value, type and documentation, while the stage lives unedited.
  std::vector<AttributeStack> GetAttributeStacks() const;
  Attribute GetAttribute(const std::string& name) const;  // check IsValid()
  // The attribute in the root layer: an attribute spec that exists there is taken unchanged,
  // else one is created (and an `over` for the prim if the root layer has no spec for it): an
  // attribute the prim's type defines takes the definition's type name and variability and is
  // not custom, whatever is asked, as OpenUSD creates it.
  // Raises usd::Error for a name OpenUSD would refuse, or an invalid prim.
  Attribute CreateAttribute(const std::string& name, ValueTypeName type, bool custom = true,
                            Variability variability = Variability::Varying) const;

  friend bool operator==(const Prim& a, const Prim& b) { return a.stage_ == b.stage_ && a.path_ == b.path_; }

 private:
  friend class Attribute;
  Prim(std::shared_ptr<const Stage> stage, Path path, std::shared_ptr<const PrimIndex> index)
      : stage_(std::move(stage)), path_(std::move(path)), index_(std::move(index)) {}
  // What composition found here, as of now (an empty index without a stage). The one the prim
  // holds is answered without taking a count of it while it is current; a fresh one is kept
  // alive by `fresh`.
  const PrimIndex& Index(std::shared_ptr<const PrimIndex>& fresh) const;
  // The work of GetAttributes and GetAttributeStacks; the stacks hold no specs unless `with_specs`.
  std::vector<AttributeStack> GatherAttributes(bool with_specs) const;
  PrimSpecHandle RootLayerSpecForEditing() const;
  // CreateAttribute's work: the attribute's spec in the root layer.
  AttributeSpecHandle CreateAttributeSpec(const std::string& name, ValueTypeName type, bool custom,
                                          Variability variability) const;

  std::shared_ptr<const Stage> stage_;
  Path path_;
  std::shared_ptr<const PrimIndex> index_;  // as of its generation
};

}  // namespace velmor::usd
