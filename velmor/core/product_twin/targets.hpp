#pragma once
// Hand-set and derived design-intent targets, the origin markers of derived ones, and the
// baseline history.
//
//   product_twin::layer_hand_set_target(*prim_spec, "cd");        // velmor:target:cd[_min|...]
//   product_twin::layer_derived_target_image(*prim_spec, "cd");   // "img-b", or std::nullopt
//   product_twin::target_src_current(Value("img-a|img-b"));      // "img-b"
//   product_twin::append_origin("img-a", "img-b");               // "img-a|img-b"
//   product_twin::tag_baseline("products/car/car.usda", "aero", Mapping{{"cd", 0.28}},
//                              {.run = "9f2c4e1ab37d"});
//   // velmor:baseline:history += "2026-03-05T14:07:09+00:00|domain=aero: cd=0.2800|run=9f2c4e1ab37d"
//
// A hand-set target is a person's (attributes velmor:target:<kpi>); a run never writes it. A
// derived target is the system's (bare target_<kpi>_min/_nominal/_max) and stands beside its
// origin marker velmor:target_src:<kpi>: the solver images that derived it, oldest first,
// joined with "|"; the last one is current. The baseline history is the string array
// velmor:baseline:history of the prototype layer (the root layer of a flat twin), one line per
// promotion, only ever appended to.
//
// Choices made here:
// - A hand-set target is recognised by its exact names: velmor:target:<kpi> and that name
//   followed by "_min", "_nominal" or "_max". A target of cd_front says nothing about cd.
// - A baseline time is a UTC instant, always written with "+00:00".
// - A prototype layer that the root lists but whose file is missing is a FileNotFoundError
//   naming the file; the line never goes to the root layer instead.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/run_files.hpp"
#include "velmor/support/value.hpp"
#include "velmor/usd/prim_spec.hpp"

namespace velmor::product_twin {

// Whether this layer's spec of the product prim authors a hand-set target of the KPI.
bool layer_hand_set_target(const usd::PrimSpec& prim_spec, std::string_view kpi_key);

// The current origin of the KPI's marker in this layer: "" for a marker without a value or
// image, std::nullopt when the layer holds no marker. TypeError for a marker that is not text.
std::optional<std::string> layer_derived_target_image(const usd::PrimSpec& prim_spec, std::string_view kpi_key);

// The whole text of that marker: "" for a marker without a value, std::nullopt when the layer
// holds none. TypeError for a marker that is not text.
std::optional<std::string> layer_target_marker(const usd::PrimSpec& prim_spec, std::string_view kpi_key);

// The current origin of a marker's value: the text after its last "|", unchanged; "" for null
// and "". TypeError for a value that is neither text nor null.
std::string target_src_current(const Value& record);

// The marker after a run from `image` derived the target: `image` appended unless it is
// already the current origin ("" gives no segments: "" then B is "B"; A then "" is "A|").
std::string append_origin(std::string_view previous, std::string_view image);

struct BaselineOptions {
  std::optional<run_files::Instant> timestamp{};  // the current UTC time when absent
  std::string run{};                              // the run pin; "" leaves the run part out
};

// Appends one baseline line for `kpis` (key -> number, in order, four decimals) and saves that
// layer. False, and nothing written, when the stage has no valid default prim or the layer has
// no spec for it. A KPI value that is no number raises (ValueError, TypeError) before anything
// is written; usd::Error passes through.
bool tag_baseline(const std::filesystem::path& usda_path, const std::string& domain, const Mapping& kpis,
                  const BaselineOptions& options = {});

}  // namespace velmor::product_twin
