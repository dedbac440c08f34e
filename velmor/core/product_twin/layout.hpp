#pragma once
// How a product twin lies on disk, and how its sublayers are named, ordered and found.
//
//   product_twin::layer_name("layers/prototype.usda")            -> "prototype"
//   product_twin::ensure_canonical_layer_order("products/car/car.usda");   // true: rewritten
//   auto stage = usd::Stage::OpenDetached("products/car/car.usda");   // under the twin's lock
//   usd::LayerHandle proto = product_twin::find_layer_by_name(*stage, "prototype");  // or null
//   usd::LayerHandle target = product_twin::layer_to_write(*stage, "prototype");     // or root
//   product_twin::product_name_from_path("products/car/car.usda") -> "car"
//
// A twin is a root file "<product>.usda" in the product's directory; the root composes the
// other layers through its sublayer list (strongest first; relative paths are relative to the
// root file's directory). A sublayer is named by its path alone: the last path component up to
// its first "." (layers/twin.backup.usda is "twin"), compared case included.
//
// Canonical precedence, strongest first: twin, manufacturing, prototype, benchmark, then the
// session layers (a path containing "/session/"), then design_intent, then every other layer
// (imported peers among them). Session and other layers keep their order among themselves.
//
// Choices made here:
// - The reordering never drops a path. When several sublayers carry one canonical name, the
//   first takes the canonical place and the later ones stay among the other layers, in their
//   order. The root is saved only when the order changed.
// - The lookup tells "not listed" from "listed but cannot be opened". Readers take
//   find_layer_by_name, which answers null for both (a listed file that exists but does not
//   read raises usd::Error). Writers take layer_to_write: the root layer for a flat twin (the
//   name is not listed), and a FileNotFoundError naming the file when the listed layer is
//   missing, so that a write never lands silently in the root instead.
// - Paths are taken apart on "/" only (this library serves POSIX hosts).
//
// Every operation opens and saves what it touches within the call; nothing of USD is kept.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/usd/layer.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::product_twin {

inline constexpr std::array<std::string_view, 5> kCanonicalSublayerOrder = {
    "twin", "manufacturing", "prototype", "benchmark", "design_intent"};

// The folder beside the root file (its links resolved) that holds the twin's releases.
inline constexpr std::string_view kReleasesFolder = "releases";

// The layer name of a sublayer path.
std::string layer_name(std::string_view sublayer_path);

// Puts the root layer's sublayer list into canonical precedence and saves the root layer when
// that changed the list (logging "Reordered sublayers of <file>: [...]"). False, and nothing
// written, when the path names no regular file, the root has no sublayers, or the order
// already holds. usd::Error when the root does not read or the save fails.
bool ensure_canonical_layer_order(const std::filesystem::path& usda_path);

// The file of the first sublayer of the stage's root layer named `name` (an absolute path is
// taken as it is, a relative one joined to the root file's directory), or std::nullopt when the
// root lists no sublayer of that name. Only the first match counts.
std::optional<std::string> sublayer_file(const usd::Stage& stage, std::string_view name);

// The layer of that sublayer: the stage's own (the one it composed), else read from its file
// as the stage reads its layers (detached for a detached stage); null when it is not listed or
// its file is missing.
usd::LayerHandle find_layer_by_name(const usd::Stage& stage, std::string_view name);

// The layer a write of that name goes to: the listed sublayer, or the root layer when none of
// that name is listed. FileNotFoundError naming the file when it is listed but missing.
usd::LayerHandle layer_to_write(const usd::Stage& stage, std::string_view name);

// The name of the directory holding the file ("" for a path without a directory part).
std::string product_name_from_path(const std::filesystem::path& usda_path);

// The path as text with redundant separators and "." components dropped ("." for nothing),
// ".." and links left alone, nothing made absolute: the form in which a root path is reported.
std::string clean_path_text(const std::filesystem::path& path);

}  // namespace velmor::product_twin
