#pragma once
// Pull progress: Docker's per-layer lines turned into one byte-weighted percent for the whole
// image and a done/total layer count (internal to image_tools; the pull feeds it).
//
//   LayerProgress progress(plan);                 // plan: std::optional<LayerPlan>
//   std::optional<double> pct = progress.feed("abc123def456: Downloading  35MB/70MB");
//   auto [done, total] = progress.layers();       // 1 of 7 layers, say
//
// With a plan, the denominator is the planned size of the whole image from the first byte on,
// every layer line gives the percent (the bytes of every layer Docker names count), and the
// layer count takes only the plan's own layers. Without one the percent never claims 100 (at most 99)
// and never goes down, except when a newly seen layer of known size corrects it.
//
// The arithmetic is the percent's own: byte counts as written (floating point, powers of 1000),
// each layer's done bytes summed in the order the layers first showed a byte pair, then
// 100 x done / total, so a number is the same to its last digit wherever it is computed.
//
// Bounds: every layer the plan names is kept, and at most kMaxOtherLayers others (the first
// named by a layer line: Docker's own lines name the image configuration beside the layers,
// far fewer than this); a line about any layer past that changes nothing and still gives the
// percent as it stands. A line costs time linear in its own length plus, when it raises a layer's bytes,
// the layers first seen after that one (so a Docker pull, whose layers move roughly in the
// order they started, pays little). The percent is always a number from 0 to 100: where done
// and total are both beyond any float (hundreds of digits, which no Docker writes) it counts
// as the cap.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/core/image_tools.hpp"
#include "velmor/support/keyed_hash.hpp"

namespace velmor::image_tools::detail {

inline constexpr std::size_t kMaxOtherLayers = 1024;  // far beyond the layers of any image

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
  static constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);
  struct Entry {  // a layer that has shown a byte pair
    double done = 0.0, total = 0.0;
  };
  struct Id {  // what is known of one short id
    std::size_t entry = kNoEntry;
    bool finished = false;
  };
  // What is kept of `name`, or null when it is past the bound.
  Id* id(const std::string& name);
  void set(std::size_t entry, double done, double total);
  std::optional<double> percent();  // after a layer line

  KeyedMap<std::string, Id> ids_;  // by the ids a registry names
  std::size_t other_ids_ = 0;      // kept ids that the plan does not name
  std::vector<Entry> entries_;     // in the order of their first byte pair
  // Left-to-right sums of entries_' done and total bytes up to each entry: a change to one
  // entry is summed again from there on.
  std::vector<double> done_sums_, total_sums_;
  std::int64_t known_ = 0, unfinished_ = 0, finished_ = 0;  // entries of known size; of those not done; counted ids
  double shown_ = 0.0;
  std::int64_t known_count_ = 0;
  std::optional<std::int64_t> plan_layers_;
  std::optional<double> plan_bytes_;
  std::set<std::string> want_ids_;
};

}  // namespace velmor::image_tools::detail
