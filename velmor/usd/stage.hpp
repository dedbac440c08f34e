#pragma once
// A stage (OpenUSD's UsdStage): the composed view of a root layer and its sublayer stack, and
// authoring into the root layer.
//
//   auto stage = usd::Stage::Open("/p/car/car.usda");   // usd::Error when the root won't read
//   usd::Prim car = stage->GetDefaultPrim();            // invalid (false) when there is none
//   for (const usd::Attribute& a : car.GetAttributes())
//     if (a.HasValue()) use(a.GetName(), a.Get());       // Get(): the value at the default time
//
//   auto record = usd::Stage::Open(layer);              // a stage on a layer already open
//   auto fresh = usd::Stage::OpenDetached("/p/car/car.usda");   // every layer read now
//   usd::Prim run = record->DefinePrim(usd::Path("/car/SimulationRuns/run_1"), "Scope");
//   run.CreateAttribute("velmor:run:domain", usd::ValueTypeNames::String).Set(std::string("aero"));
//   record->GetRootLayer()->Save();
//
// What is composed: the layer stack (layer_stack.hpp); per prim its specs in every layer of
// the stack, giving validity (a spec of any specifier anywhere, and no inactive ancestor:
// an inactive prim's descendants are not composed), specifier (the strongest that
// is not "over", else "over"), type name (the strongest authored), `active` (the strongest
// opinion, true by default), children (names gathered from the weakest layer to the strongest,
// each layer's `reorder nameChildren` applied in turn) and attributes (attribute.hpp).
// References, payloads, inherits, specializes and variants are kept in the layers but not
// composed. Edits always go to the root layer. The stage holds its layers while it lives;
// nothing outlives it. Sublayers that are missing, unreadable or cyclic are skipped and
// reported by GetCompositionErrors(), as OpenUSD reports them as warnings. A stage on a
// detached root layer (Layer::OpenDetached) opens its sublayers detached too, so it shares
// no layer with any other caller and shows its files as they were when it was opened.
//
// The stack is composed again when the sublayer list of one of its layers changes
// (SetSubLayerPaths, InsertSubLayerPath, Clear, Reload, ImportFromString), keeping the layer
// objects it already held. What is composed per path is kept (prim.hpp) until the prims of a
// layer of the stack change: an edit of a prim spec through any handle, Reload, Clear or
// ImportFromString. Properties are read from the specs each time, so editing them keeps it. A
// stage may be read from several threads at once (the stack and the cache have their own lock);
// edits need the caller's exclusion, as for layers.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velmor/support/keyed_hash.hpp"
#include "velmor/usd/attribute.hpp"
#include "velmor/usd/layer.hpp"
#include "velmor/usd/layer_stack.hpp"
#include "velmor/usd/prim.hpp"

namespace velmor::usd {

class Stage : public std::enable_shared_from_this<Stage> {
 public:
  // The stage of a root file; usd::Error when it cannot be read (missing, not a valid
  // .usda layer, a binary .usdc file).
  static std::shared_ptr<Stage> Open(const std::string& root_file);
  static std::shared_ptr<Stage> Open(const LayerHandle& root_layer);
  // The same over layers read now and shared with no one (Layer::OpenDetached).
  static std::shared_ptr<Stage> OpenDetached(const std::string& root_file);

  const LayerHandle& GetRootLayer() const { return root_; }
  // Strongest first; the root layer first. Copies, since the stack may be composed again.
  std::vector<LayerHandle> GetLayerStack() const;
  std::vector<std::string> GetCompositionErrors() const;

  // The prim the root layer's `defaultPrim` names, or an invalid prim.
  Prim GetDefaultPrim() const;
  // Sets the root layer's `defaultPrim` to the name of `prim`, which must be a root prim.
  void SetDefaultPrim(const Prim& prim);
  Prim GetPseudoRoot() const;
  // The prim at an absolute prim path, or an invalid prim when no layer has a spec there.
  Prim GetPrimAtPath(const Path& path) const;
  // Makes the prim defined in the root layer: a `def` of `type_name` at `path` (an existing
  // spec becomes a `def`, and takes the type name when one is given), and typeless `def`s for
  // ancestors that are not defined. Raises usd::Error for a path that is not an absolute prim
  // path.
  Prim DefinePrim(const Path& path, const std::string& type_name = "");

  // The specs of a prim in the stack, strongest first (variant bodies are not consulted).
  std::vector<PrimSpecHandle> GetPrimStack(const Path& path) const;

 private:
  friend class Prim;
  explicit Stage(LayerHandle root_layer);
  // Grows with every change of the prims or the stack of any layer of the stack.
  std::uint64_t Generation() const;
  std::shared_ptr<const PrimIndex> IndexAt(const Path& path) const;
  // The same for `path`, the child `name` of the prim `parent` was found for: from the
  // parent's specs instead of a walk from each layer's root, while `parent` is current.
  std::shared_ptr<const PrimIndex> ChildIndexAt(const PrimIndex& parent, const Path& path, const std::string& name) const;
  // The sums of the layers' counts of sublayer changes and of prim changes.
  static std::pair<std::uint64_t, std::uint64_t> ChangeCounts(const std::vector<LayerHandle>& layers);
  // Composes the stack again when a sublayer list changed and drops what was composed per
  // path when any prims changed; the generation after that. Under index_mutex_.
  std::uint64_t RefreshLocked() const;
  std::shared_ptr<const PrimIndex> IndexAtLocked(const Path& path, std::uint64_t generation) const;
  // Decides what `specs` (the path's, strongest first) make of the prim and keeps it.
  std::shared_ptr<const PrimIndex> Compose(const Path& path, std::uint64_t generation, const PrimIndex* parent,
                                           std::vector<PrimSpecHandle> specs) const;

  const LayerHandle root_;
  mutable std::mutex index_mutex_;  // guards what follows
  mutable LayerStack stack_;
  // The sums of the stack's layers' counts of sublayer and prim changes when last looked at.
  mutable std::uint64_t sublayer_changes_ = 0, prim_changes_ = 0;
  mutable std::uint64_t generation_ = 0;
  mutable KeyedMap<std::string, std::shared_ptr<const PrimIndex>> indexes_;  // by path
};

using StageHandle = std::shared_ptr<Stage>;

}  // namespace velmor::usd
