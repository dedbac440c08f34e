#include "velmor/usd/layer_stack.hpp"

#include <algorithm>
#include <filesystem>

namespace velmor::usd {
namespace {

namespace fs = std::filesystem;

void append(const LayerHandle& layer, std::vector<const Layer*>& chain, LayerStack& stack) {
  stack.layers.push_back(layer);
  chain.push_back(layer.get());
  for (const SubLayer& sub : layer->GetSubLayers()) {
    std::string path = AnchorSubLayerPath(*layer, sub.asset_path);
    LayerHandle sublayer;
    try {
      sublayer = Layer::FindOrOpen(path);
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
    if (std::find(chain.begin(), chain.end(), sublayer.get()) != chain.end()) {
      stack.errors.push_back("Sublayer cycle: @" + layer->GetIdentifier() + "@ lists @" +
                             sublayer->GetIdentifier() + "@, which is already on its path; skipped");
      continue;
    }
    append(sublayer, chain, stack);
  }
  chain.pop_back();
}

}  // namespace

std::string AnchorSubLayerPath(const Layer& layer, const std::string& asset_path) {
  fs::path path(asset_path);
  if (path.is_absolute()) return path.lexically_normal().string();
  fs::path dir = layer.IsAnonymous() ? fs::current_path() : fs::path(layer.GetRealPath()).parent_path();
  return (dir / path).lexically_normal().string();
}

LayerStack ComputeLayerStack(const LayerHandle& root) {
  LayerStack stack;
  std::vector<const Layer*> chain;
  append(root, chain, stack);
  return stack;
}

}  // namespace velmor::usd
