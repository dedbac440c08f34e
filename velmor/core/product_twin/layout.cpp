/*
 * Names, orders and finds a twin's sublayers. canonical_order sorts a sublayer list into the
 * precedence of kCanonicalSublayerOrder, with session layers placed before design_intent.
 * ensure_canonical_layer_order writes that order back to the root file under the twin's exclusive
 * lock. sublayer_file turns a layer name into a file, and find_layer_by_name and layer_to_write
 * turn that file into a layer through stage_layer; they differ only in what an unlisted or missing
 * layer yields.
 */
#include "velmor/core/product_twin/layout.hpp"

#include <algorithm>
#include <vector>

#include "velmor/core/product_twin/temporaries.hpp"
#include "velmor/core/product_twin/twin_lock.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/log.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::product_twin {

namespace fs = std::filesystem;

namespace {

// Sorts paths into three groups. The first path for each canonical name takes that name's slot,
// other paths containing "/session/" join the session group, and everything else keeps its order
// among the rest. The canonical name is tested first, so a session path named "twin" takes the
// twin slot.
std::vector<std::string> canonical_order(const std::vector<std::string>& paths) {
  std::vector<std::string> known(kCanonicalSublayerOrder.size());
  std::vector<bool> placed(kCanonicalSublayerOrder.size(), false);
  std::vector<std::string> session_layers, unknown;
  for (const std::string& path : paths) {
    std::string name = layer_name(path);
    auto slot = std::find(kCanonicalSublayerOrder.begin(), kCanonicalSublayerOrder.end(), name);
    if (slot != kCanonicalSublayerOrder.end()) {
      std::size_t i = slot - kCanonicalSublayerOrder.begin();
      if (!placed[i]) {
        known[i] = path;
        placed[i] = true;
        continue;
      }
      unknown.push_back(path);  // a second layer of that name keeps its place among the others
    } else if (path.find("/session/") != std::string::npos) {
      session_layers.push_back(path);
    } else {
      unknown.push_back(path);
    }
  }
  std::vector<std::string> reordered;
  reordered.reserve(paths.size());
  // design_intent must stay last in kCanonicalSublayerOrder. For [design_intent.usda, extra.usda,
  // layers/session/s.usda, twin.usda] the result is [twin.usda, layers/session/s.usda,
  // design_intent.usda, extra.usda].
  const std::size_t design_intent = kCanonicalSublayerOrder.size() - 1;
  for (std::size_t i = 0; i < design_intent; ++i)
    if (placed[i]) reordered.push_back(known[i]);
  reordered.insert(reordered.end(), session_layers.begin(), session_layers.end());
  if (placed[design_intent]) reordered.push_back(known[design_intent]);
  reordered.insert(reordered.end(), unknown.begin(), unknown.end());
  return reordered;
}

// The stage's own layer of that (absolute) file, else the file opened as the stage opens its
// layers: a detached stage's lookups never reach a layer that other callers hold.
usd::LayerHandle stage_layer(const usd::Stage& stage, const std::string& file) {
  // The path is only lexically normalized, so a match needs the layer's real path to equal this
  // text.
  const std::string key = fs::path(file).lexically_normal().string();
  for (const usd::LayerHandle& layer : stage.GetLayerStack())
    if (layer->GetRealPath() == key) return layer;
  return stage.GetRootLayer()->IsDetached() ? usd::Layer::OpenDetached(file) : usd::Layer::FindOrOpen(file);
}

}  // namespace

std::string layer_name(std::string_view sublayer_path) {
  std::size_t slash = sublayer_path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? sublayer_path : sublayer_path.substr(slash + 1);
  return std::string(last.substr(0, last.find('.')));
}

bool ensure_canonical_layer_order(const fs::path& usda_path) {
  std::error_code ec;
  // A path that is not a regular file returns false before any lock is taken.
  if (!fs::is_regular_file(usda_path, ec)) return false;
  const TwinLock lock = lock_twin_exclusive(usda_path);
  usd::LayerHandle root = usd::Layer::OpenDetached(usda_path.string());
  if (!root) return false;
  std::vector<std::string> paths = root->GetSubLayerPaths();
  if (paths.empty()) return false;
  std::vector<std::string> reordered = canonical_order(paths);
  // An unchanged order writes nothing, so a twin already in order is never saved again.
  if (reordered == paths) return false;

  root->SetSubLayerPaths(reordered);
  sweep_twin_temporaries(*root);
  root->Save();
  List listed(reordered.begin(), reordered.end());
  log::product_twin.info("Reordered sublayers of " + usda_path.filename().string() + ": " +
                         pytext::repr(Value(std::move(listed))));
  return true;
}

std::optional<std::string> sublayer_file(const usd::Stage& stage, std::string_view name) {
  const usd::LayerHandle& root = stage.GetRootLayer();
  // A root without a real path resolves relative sublayer paths against the current directory.
  fs::path dir = root->GetRealPath().empty() ? fs::current_path() : fs::path(root->GetRealPath()).parent_path();
  for (const std::string& path : root->GetSubLayerPaths()) {
    if (layer_name(path) != name) continue;
    fs::path p(path);
    return (p.is_absolute() ? p : dir / p).string();
  }
  return std::nullopt;
}

usd::LayerHandle find_layer_by_name(const usd::Stage& stage, std::string_view name) {
  std::optional<std::string> file = sublayer_file(stage, name);
  return file ? stage_layer(stage, *file) : nullptr;
}

usd::LayerHandle layer_to_write(const usd::Stage& stage, std::string_view name) {
  std::optional<std::string> file = sublayer_file(stage, name);
  if (!file) return stage.GetRootLayer();
  usd::LayerHandle layer = stage_layer(stage, *file);
  if (!layer)
    throw FileNotFoundError("Layer '" + std::string(name) + "' of " + stage.GetRootLayer()->GetRealPath() +
                            " cannot be opened: no file " + *file);
  return layer;
}

std::string product_name_from_path(const fs::path& usda_path) {
  // The path is cleaned first, so "products//car/./car.usda" gives "car".
  return fs::path(clean_path_text(usda_path)).parent_path().filename().string();
}

std::string clean_path_text(const fs::path& path) {
  const std::string text = path.string();
  std::string out;
  if (!text.empty() && text[0] == '/') out = "/";
  std::size_t pos = 0;
  // The loop runs up to pos == size so that the last component is taken. Empty components and "."
  // are dropped: "//a/./b/" becomes "/a/b", and "./" becomes ".".
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + pos, end - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    pos = end + 1;
  }
  return out.empty() ? "." : out;
}

}  // namespace velmor::product_twin
