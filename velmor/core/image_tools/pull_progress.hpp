#pragma once
// Pull progress: Docker's per-layer lines turned into one byte-weighted percent for the whole
// image and a done/total layer count (internal to image_tools; the pull feeds it).
//
//   LayerProgress progress(plan);                 // plan: std::optional<LayerPlan>
//   std::optional<double> pct = progress.feed("abc123def456: Downloading  35MB/70MB");
//   auto [done, total] = progress.layers();       // 1 of 7 layers, say
//
// With a plan, the denominator is the planned size of the whole image from the first byte on,
// and only the plan's own layers count. Without one the percent never claims 100 (at most 99)
// and never goes down, except when a newly seen layer of known size corrects it.
//
// Bounds: at most kMaxLayers layers are kept (the first seen; with a plan that names its
// layers, only those), each with its byte counts in whole bytes up to kMaxLayerBytes, and the
// totals are kept as lines arrive, so a line costs time linear in its own length whatever came
// before. Lines about any other layer are passed over (none). The percent is always a number
// from 0 to 100, whatever the byte counts written.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/core/image_tools.hpp"
#include "velmor/support/keyed_hash.hpp"

namespace velmor::image_tools::detail {

inline constexpr std::size_t kMaxLayers = 1024;  // far beyond the layers of any image
inline constexpr std::int64_t kMaxLayerBytes = std::int64_t{1} << 50;  // 1 PiB: kMaxLayers of them still add up

// The percent a line that names no layer carries: its first "NN%" (at most 100), else its
// first byte pair done/total, else none.
std::optional<double> pull_percent(std::string_view line);

class LayerProgress {
 public:
  LayerProgress(std::optional<std::int64_t> layer_count, std::optional<std::int64_t> total_bytes,
                std::set<std::string> layer_ids);
  explicit LayerProgress(const std::optional<LayerPlan>& plan)
      : LayerProgress(plan ? std::optional(plan->layer_count) : std::nullopt,
                      plan ? std::optional(plan->total_bytes) : std::nullopt,
                      plan ? plan->layer_ids : std::set<std::string>{}) {}

  // One cleaned line of Docker's output: the percent of the whole pull, or none.
  std::optional<double> feed(std::string_view line);
  // (finished layers, planned layers or none)
  std::pair<std::int64_t, std::optional<std::int64_t>> layers() const;

 private:
  struct Layer {
    std::int64_t done = 0, total = 0;
    bool finished = false;
  };
  // The layer kept for `id`, or null when it is not kept.
  Layer* layer(const std::string& id);
  void count(const Layer& l, int sign);  // adds (+1) or takes away (-1) its share of the totals
  void set(Layer& l, std::int64_t done, std::int64_t total);

  KeyedMap<std::string, Layer> layers_;  // by the ids a registry names
  std::int64_t done_sum_ = 0, known_total_ = 0;  // over every kept layer; over those of known size
  std::int64_t known_ = 0, unfinished_ = 0, finished_ = 0;
  double shown_ = 0.0;
  std::int64_t known_count_ = 0;
  std::optional<std::int64_t> plan_layers_;
  std::optional<double> plan_bytes_;
  std::set<std::string> want_ids_;
};

}  // namespace velmor::image_tools::detail
