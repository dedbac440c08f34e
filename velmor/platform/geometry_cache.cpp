/*
 * Forwards a product directory to the installed geometry resolver; without one, nothing happens.
 */
#include "velmor/platform/geometry_cache.hpp"

#include "velmor/platform/services.hpp"

namespace velmor::platform {

void resolve_product_geometry(const std::filesystem::path& product_dir) {
  auto s = services();
  if (s->resolve_product_geometry) s->resolve_product_geometry(product_dir);
}

}  // namespace velmor::platform
