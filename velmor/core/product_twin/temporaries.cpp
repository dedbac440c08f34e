/*
 * Collects the folders a twin's writes can touch and sweeps the leftover temporaries from each,
 * starting from the root layer's real path and its listed sublayers.
 */
#include "velmor/core/product_twin/temporaries.hpp"

#include <algorithm>
#include <system_error>

#include "velmor/core/product_twin/layout.hpp"
#include "velmor/support/files.hpp"

namespace velmor::product_twin {

namespace fs = std::filesystem;

std::vector<fs::path> twin_folders(const usd::Layer& root) {
  const fs::path root_file = root.GetRealPath(), folder = root_file.parent_path();
  std::vector<fs::path> out{folder.lexically_normal()};
  const auto add = [&out](const fs::path& dir) {
    fs::path normal = dir.lexically_normal();
    if (std::find(out.begin(), out.end(), normal) == out.end()) out.push_back(std::move(normal));
  };
  // A sublayer "layers/aero.usda" of products/car/car.usda adds products/car/layers; a folder
  // already present after lexical normalisation is not added twice.
  for (const std::string& sublayer : root.GetSubLayerPaths()) add((folder / sublayer).parent_path());
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(root_file, ec);
  add((ec ? root_file : resolved).parent_path() / kReleasesFolder);
  return out;
}

void sweep_twin_temporaries(const usd::Layer& root) {
  // An anonymous root has no file, so there are no folders to sweep.
  if (root.IsAnonymous()) return;
  for (const fs::path& folder : twin_folders(root)) files::sweep_temporaries(folder);
}

}  // namespace velmor::product_twin
