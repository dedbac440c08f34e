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
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/core/image_tools.hpp"

namespace velmor::image_tools::detail {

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
    std::string id;
    double done = 0.0, total = 0.0;
  };
  Layer& layer(const std::string& id);

  std::vector<Layer> layers_;  // in the order first seen
  double shown_ = 0.0;
  std::size_t known_count_ = 0;
  std::optional<std::int64_t> plan_layers_;
  std::optional<double> plan_bytes_;
  std::set<std::string> want_ids_;
  std::set<std::string> done_layers_;
};

}  // namespace velmor::image_tools::detail
