/*
 * Thin wrappers that choose the twin's lock mode, and open its stage for writes with a sweep of
 * leftover temporaries.
 */
#include "velmor/core/product_twin/twin_lock.hpp"

#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/product_twin/temporaries.hpp"

namespace velmor::product_twin {

namespace fs = std::filesystem;

TwinLock lock_twin_shared(const fs::path& usd_path) { return TwinLock::shared(usd_path); }

TwinLock lock_twin_exclusive(const fs::path& usd_path) {
  std::error_code ec;
  const fs::path root = fs::canonical(usd_path, ec);
  // Resolving links makes every spelling of the root share one lock file; when the root is
  // missing, canonical fails and an empty lock-file path is passed.
  return TwinLock::exclusive(usd_path, ec ? fs::path() : files::lock_file_beside(root));
}

usd::StageHandle open_twin_stage(const fs::path& usd_path) {
  usd::StageHandle stage = usd::Stage::OpenDetached(clean_path_text(usd_path));
  if (stage) sweep_twin_temporaries(*stage->GetRootLayer());
  return stage;
}

}  // namespace velmor::product_twin
