#pragma once
// The records of composition arcs and sublayers that a layer keeps as authored (OpenUSD's
// SdfLayerOffset, SdfReference, SdfPayload). The layer library reads and writes them; the stage
// composes sublayers only (references and payloads are kept, not followed).
#include <string>

#include "velmor/usd/path.hpp"
#include "velmor/usd/value.hpp"

namespace velmor::usd {

// Time mapping of a sublayer, reference or payload: time in the parent = offset + scale * t.
struct LayerOffset {
  double offset = 0.0;
  double scale = 1.0;
  bool IsIdentity() const { return offset == 0.0 && scale == 1.0; }
  friend bool operator==(const LayerOffset&, const LayerOffset&) = default;
};

struct Reference {
  std::string asset_path;  // empty for a reference to a prim of the same layer
  Path prim_path;          // empty for the target layer's default prim
  LayerOffset layer_offset;
  Dictionary custom_data;
  friend bool operator==(const Reference&, const Reference&) = default;
};

struct Payload {
  std::string asset_path;
  Path prim_path;
  LayerOffset layer_offset;
  friend bool operator==(const Payload&, const Payload&) = default;
};

struct SubLayer {
  std::string asset_path;
  LayerOffset layer_offset;
  friend bool operator==(const SubLayer&, const SubLayer&) = default;
};

}  // namespace velmor::usd
