/*
 * Builds a stage's layer stack by walking depth-first from the root through each layer's sublayer
 * list. Each asset path is anchored to the layer that lists it and opened through one
 * SubLayerOpener per call. A chain of the layers on the current path from the root catches cycles
 * by object identity. A sublayer that fails becomes a line in stack.errors and is skipped, and the
 * walk goes on.
 */
#include "velmor/usd/layer_stack.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

namespace velmor::usd {
namespace {

namespace fs = std::filesystem;

// The layers of one stack by file, so that each file is opened once per stack and a detached
// stack's cycle check, which compares objects, sees the same object for the same file.
class SubLayerOpener {
 public:
  // Seeds the map from `open` first and then the root, so insert_or_assign lets the root win over
  // an entry of the same path in `open`. Anonymous layers have no path and are not keyed.
  SubLayerOpener(const LayerHandle& root, const std::vector<LayerHandle>& open) : detached_(root->IsDetached()) {
    for (const LayerHandle& layer : open) remember(layer);
    remember(root);
  }

  // nullptr when no file is there; usd::Error when it does not read.
  LayerHandle operator()(const std::string& path) {
    // Keyed by the anchored absolute path, so each file is opened at most once per stack.
    if (auto it = layers_.find(path); it != layers_.end()) return it->second;
    LayerHandle layer = detached_ ? Layer::OpenDetached(path) : Layer::FindOrOpen(path);
    // A missing file is not cached, so it is tried again wherever it is listed.
    if (layer) layers_.emplace(path, layer);
    return layer;
  }

 private:
  void remember(const LayerHandle& layer) {
    if (!layer->IsAnonymous()) layers_.insert_or_assign(layer->GetRealPath(), layer);
  }

  bool detached_;
  std::map<std::string, LayerHandle> layers_;
};

// The layer goes into the stack before its sublayers, giving strongest-first depth-first order.
// `chain` holds the layers from the root down to this one.
void append(const LayerHandle& layer, std::vector<const Layer*>& chain, SubLayerOpener& open, LayerStack& stack) {
  stack.layers.push_back(layer);
  chain.push_back(layer.get());
  for (const SubLayer& sub : layer->GetSubLayers()) {
    std::string path = AnchorSubLayerPath(*layer, sub.asset_path);
    LayerHandle sublayer;
    try {
      // Errors are caught per sublayer, so one bad file does not stop its siblings.
      sublayer = open(path);
    } catch (const Error& e) {
      stack.errors.push_back("Could not open sublayer @" + sub.asset_path + "@ of @" +
                             layer->GetIdentifier() + "@: " + e.what());
      continue;
    }
    if (!sublayer) {
      stack.errors.push_back("Could not open sublayer @" + sub.asset_path + "@ of @" +
                             layer->GetIdentifier() + "@: no file at " + path);
      continue;
    }
    // Only ancestors on `chain` count as a cycle. If the root lists A and B and both list C, the
    // stack is root, A, C, B, C.
    if (std::find(chain.begin(), chain.end(), sublayer.get()) != chain.end()) {
      stack.errors.push_back("Sublayer cycle: @" + layer->GetIdentifier() + "@ lists @" +
                             sublayer->GetIdentifier() + "@, which is already on its path; skipped");
      continue;
    }
    append(sublayer, chain, open, stack);
  }
  // Popped so that siblings later in the walk do not see this layer as an ancestor.
  chain.pop_back();
}

}  // namespace

std::string AnchorSubLayerPath(const Layer& layer, const std::string& asset_path) {
  fs::path path(asset_path);
  if (path.is_absolute()) return path.lexically_normal().string();
  // A layer at /p/car/car.usda listing "../lib/x.usda" gives /p/lib/x.usda.
  fs::path dir = layer.IsAnonymous() ? fs::current_path() : fs::path(layer.GetRealPath()).parent_path();
  return (dir / path).lexically_normal().string();
}

LayerStack ComputeLayerStack(const LayerHandle& root, const std::vector<LayerHandle>& open) {
  LayerStack stack;
  std::vector<const Layer*> chain;
  // The opener lives for this one call, so its cache covers just this stack.
  SubLayerOpener opener(root, open);
  append(root, chain, opener, stack);
  return stack;
}

}  // namespace velmor::usd
