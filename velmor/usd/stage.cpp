/*
 * Opens stages and composes, per prim path, a PrimIndex from the specs the layer stack holds at
 * that path, caching the results by path under index_mutex_. Every read takes the lock and first
 * calls RefreshLocked, which compares the layers' summed change counts with those last seen,
 * composes the stack again or drops the cache, and bumps the generation. IndexAtLocked composes a
 * path's parent before the path itself, so activity, definedness and abstractness flow down the
 * namespace. ChildIndexAt reuses the parent's specs while the parent's generation is current.
 * DefinePrim authors only into the root layer's specs.
 */
#include "velmor/usd/stage.hpp"

#include <tuple>

#include "velmor/usd/identifier.hpp"

namespace velmor::usd {

namespace {

// A null handle from either opener becomes an Error naming the file.
LayerHandle found_root(LayerHandle root, const std::string& root_file) {
  if (!root) throw Error("Failed to open layer @" + root_file + "@: no such file");
  return root;
}

}  // namespace

std::shared_ptr<Stage> Stage::Open(const std::string& root_file) {
  return Open(found_root(Layer::FindOrOpen(root_file), root_file));
}

std::shared_ptr<Stage> Stage::OpenDetached(const std::string& root_file) {
  return Open(found_root(Layer::OpenDetached(root_file), root_file));
}

std::shared_ptr<Stage> Stage::Open(const LayerHandle& root_layer) {
  if (!root_layer) throw Error("cannot open a stage without a root layer");
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Stage>(new Stage(root_layer));
}

Stage::Stage(LayerHandle root_layer) : root_(std::move(root_layer)), stack_(ComputeLayerStack(root_)) {
  // The counts at construction become the baseline, so the first refresh sees no change and the
  // generation stays 0 until a layer of the stack is edited.
  std::tie(sublayer_changes_, prim_changes_) = ChangeCounts(stack_.layers);
}

// Example: layers with sublayer counts 1 and 2 and prim counts 5 and 0 give {3, 5}.
std::pair<std::uint64_t, std::uint64_t> Stage::ChangeCounts(const std::vector<LayerHandle>& layers) {
  std::pair<std::uint64_t, std::uint64_t> counts{0, 0};
  for (const LayerHandle& layer : layers) {
    counts.first += layer->sublayer_changes_;
    counts.second += layer->changes_;
  }
  return counts;
}

std::vector<LayerHandle> Stage::GetLayerStack() const {
  std::lock_guard<std::mutex> lock(index_mutex_);
  RefreshLocked();
  return stack_.layers;
}

std::vector<std::string> Stage::GetCompositionErrors() const {
  std::lock_guard<std::mutex> lock(index_mutex_);
  RefreshLocked();
  return stack_.errors;
}

// IndexAt takes the lock itself; the spec handles are copied out of the shared index.
std::vector<PrimSpecHandle> Stage::GetPrimStack(const Path& path) const { return IndexAt(path)->specs; }

std::uint64_t Stage::Generation() const {
  std::lock_guard<std::mutex> lock(index_mutex_);
  return RefreshLocked();
}

std::uint64_t Stage::RefreshLocked() const {
  // Each count only grows while the stack stays, so any change shows; a stack composed again
  // may count anything, so it always starts a generation of its own.
  auto [sublayers, prims] = ChangeCounts(stack_.layers);
  // Only a change in a sublayer list makes the stack be composed again; prim edits merely
  // invalidate the cache.
  const bool restacked = sublayers != sublayer_changes_;
  if (restacked) {
    // The current layers are passed along so the stack composed again can keep the layer objects
    // already held.
    stack_ = ComputeLayerStack(root_, stack_.layers);
    // The new stack may hold other layers, so both baselines are recounted over it rather than
    // kept from the old one.
    std::tie(sublayers, prims) = ChangeCounts(stack_.layers);
    sublayer_changes_ = sublayers;
  }
  if (restacked || prims != prim_changes_) {
    // Indexes that callers still hold keep their old generation, which is how ChildIndexAt knows a
    // parent is stale.
    indexes_.clear();
    prim_changes_ = prims;
    ++generation_;
  }
  return generation_;
}

std::shared_ptr<const PrimIndex> Stage::IndexAt(const Path& path) const {
  std::lock_guard<std::mutex> lock(index_mutex_);
  return IndexAtLocked(path, RefreshLocked());
}

std::shared_ptr<const PrimIndex> Stage::ChildIndexAt(const PrimIndex& parent, const Path& path,
                                                     const std::string& name) const {
  std::lock_guard<std::mutex> lock(index_mutex_);
  const std::uint64_t generation = RefreshLocked();
  // A stale parent's specs may no longer be the path's, so the index is found by the walk from
  // each layer's root instead.
  if (parent.generation != generation) return IndexAtLocked(path, generation);
  if (auto it = indexes_.find(path.GetString()); it != indexes_.end()) return it->second;
  // The parent's specs are the ones of its path in each layer that has one, so the child's
  // specs are their children of that name.
  std::vector<PrimSpecHandle> specs;
  // An inactive parent yields no specs, so the child composes as a prim with none.
  if (parent.active) {
    for (const PrimSpecHandle& spec : parent.specs) {
      if (auto child = spec->GetChild(name)) specs.push_back(std::move(child));
    }
  }
  return Compose(path, generation, &parent, std::move(specs));
}

std::shared_ptr<const PrimIndex> Stage::IndexAtLocked(const Path& path, std::uint64_t generation) const {
  if (auto it = indexes_.find(path.GetString()); it != indexes_.end()) return it->second;
  std::shared_ptr<const PrimIndex> parent;
  // The pseudo-root and relative paths have no parent; for the others, the recursion composes and
  // caches each missing ancestor once.
  if (!path.IsAbsoluteRootPath() && path.IsAbsolutePath()) parent = IndexAtLocked(path.GetParentPath(), generation);
  std::vector<PrimSpecHandle> specs;
  // As OpenUSD: the descendants of an inactive prim are not composed, so no prim is there.
  if (!parent || parent->active) {
    // The stack is strongest first, so the specs gathered here are strongest first too.
    for (const LayerHandle& layer : stack_.layers) {
      if (auto spec = layer->GetPrimAtPath(path)) specs.push_back(std::move(spec));
    }
  }
  return Compose(path, generation, parent.get(), std::move(specs));
}

std::shared_ptr<const PrimIndex> Stage::Compose(const Path& path, std::uint64_t generation, const PrimIndex* parent,
                                                std::vector<PrimSpecHandle> specs) const {
  auto index = std::make_shared<PrimIndex>();
  index->generation = generation;
  index->specs = std::move(specs);
  bool inactive = false;
  for (const PrimSpecHandle& spec : index->specs) {
    // The specifier is only replaced while it is still Over, so the strongest non-over specifier
    // wins: specs over, def, class give def.
    if (index->specifier == Specifier::Over) index->specifier = spec->GetSpecifier();
    // The first non-empty type name, in strongest-first order, is kept.
    if (index->type_name.empty()) index->type_name = spec->GetTypeName();
  }
  for (const PrimSpecHandle& spec : index->specs) {
    // Only the strongest spec authoring "active" decides; a value that is not a bool makes GetBool
    // return nullopt, which does not equal false, so it counts as active.
    if (const Value* active = spec->GetFields().GetValue("active")) {
      inactive = active->GetBool() == false;
      break;
    }
  }
  if (path.IsAbsoluteRootPath()) {
    // The pseudo-root is always active and defined, whatever its specs say.
    index->active = index->defined = true;
  } else if (parent) {
    // Active, defined and abstract are inherited down the namespace.
    bool specified = index->specifier == Specifier::Def || index->specifier == Specifier::Class;
    index->active = !inactive && parent->active;
    index->defined = specified && parent->defined;
    index->abstract = index->specifier == Specifier::Class || parent->abstract;
  }
  // Both callers reach this only after a failed lookup of the path under the same lock.
  indexes_.emplace(path.GetString(), index);
  return index;
}

Prim Stage::GetPseudoRoot() const { return Prim(shared_from_this(), Path::AbsoluteRoot()); }

Prim Stage::GetPrimAtPath(const Path& path) const {
  // Property paths and relative paths yield an invalid prim before any composition.
  if (!path.IsAbsolutePath() || !(path.IsAbsoluteRootPath() || path.IsPrimPath())) return Prim();
  Prim prim(shared_from_this(), path);
  return prim.IsValid() ? prim : Prim();
}

Prim Stage::GetDefaultPrim() const {
  std::string name = GetRootLayer()->GetDefaultPrim();
  // A defaultPrim that is not a valid identifier names no prim.
  if (!IsValidIdentifier(name)) return Prim();
  return GetPrimAtPath(Path::AbsoluteRoot().AppendChild(name));
}

void Stage::SetDefaultPrim(const Prim& prim) {
  if (!prim.IsValid() || prim.GetPath().GetParentPath() != Path::AbsoluteRoot()) {
    throw Error("the default prim must be a valid root prim, not <" + prim.GetPath().GetString() + ">");
  }
  GetRootLayer()->SetDefaultPrim(prim.GetName());
}

Prim Stage::DefinePrim(const Path& path, const std::string& type_name) {
  if (!path.IsAbsolutePath() || !path.IsPrimPath() || path.IsAbsoluteRootPath()) {
    throw Error("cannot define a prim at <" + path.GetString() + ">: not an absolute prim path");
  }
  PrimSpecHandle spec = GetRootLayer()->GetPseudoRoot();
  Path current = Path::AbsoluteRoot();
  for (const std::string& name : path.GetPrimNames()) {
    current = current.AppendChild(name);
    bool target = current == path;
    Prim composed(shared_from_this(), current);
    PrimSpecHandle child = spec->GetChild(name);
    if (target) {
      // An already defined prim whose type is as asked is returned without touching the root
      // layer.
      bool done = composed.IsValid() && composed.IsDefined() &&
                  (type_name.empty() || type_name == composed.GetTypeName());
      if (done) return composed;
      if (!child) child = PrimSpec::New(spec, name, Specifier::Def);
      child->SetSpecifier(Specifier::Def);
      if (!type_name.empty()) child->SetTypeName(type_name);
      return composed;
    }
    // An ancestor that is not defined becomes a def; a defined one that has no root-layer spec
    // gets an over, giving the child a parent spec without changing the composed specifier.
    if (!composed.IsValid() || !composed.IsDefined()) {
      if (!child) child = PrimSpec::New(spec, name, Specifier::Def);
      child->SetSpecifier(Specifier::Def);
    } else if (!child) {
      child = PrimSpec::New(spec, name, Specifier::Over);
    }
    spec = child;
  }
  return Prim(shared_from_this(), path);
}

}  // namespace velmor::usd
