#pragma once
// The layer stack of a stage (OpenUSD's PcpLayerStack over sublayers): the root layer, then
// each of its sublayers in list order, each followed by its own sublayers depth-first, before
// the next. Strongest first.
//
//   LayerStack s = ComputeLayerStack(root);   // s.layers[0] == root
//
// A sublayer's asset path is anchored to the directory of the layer that lists it (an
// absolute path stands for itself; a layer without a file anchors to the current directory).
// A sublayer that does not exist or does not read is skipped with an error in s.errors, as is
// one that lists a layer already on its own path from the root (a cycle); the stack goes on.
// A layer reached twice along different branches appears twice, as in OpenUSD, as one object.
//
// Sublayers are opened as the root was: detached under a detached root (Layer::OpenDetached,
// each file once per stack), else through the registry (Layer::FindOrOpen). A stack composed
// again passes the layers it held as `open`: a sublayer of one of their files is taken from
// them, so a detached stack keeps its objects and their unsaved edits.
#include <string>
#include <vector>

#include "velmor/usd/layer.hpp"

namespace velmor::usd {

struct LayerStack {
  std::vector<LayerHandle> layers;
  std::vector<std::string> errors;
};

LayerStack ComputeLayerStack(const LayerHandle& root, const std::vector<LayerHandle>& open = {});

// The path of a sublayer listed by `layer` as `asset_path`, anchored as described above.
std::string AnchorSubLayerPath(const Layer& layer, const std::string& asset_path);

}  // namespace velmor::usd
