/*
 * Finds the workspace root and the products directory from installed services, else from
 * environment variables, else from the current directory.
 */
#include "velmor/platform/workspace.hpp"

#include <cstdlib>

#include "velmor/platform/services.hpp"

namespace velmor::platform {
namespace fs = std::filesystem;

namespace {

fs::path default_workspace_root() {
  if (const char* root = std::getenv("VELMOR_ROOT"); root && *root) return fs::path(root);
  return fs::current_path();
}

fs::path default_products_dir() {
  if (const char* dir = std::getenv("VELMOR_PRODUCTS_DIR"); dir && *dir) return fs::path(dir);
  // This goes through the public workspace_root(), so an installed workspace_root service also
  // moves the default products directory; for example, a root of /w gives /w/products.
  return workspace_root() / "products";
}

}  // namespace

fs::path workspace_root() {
  auto s = services();
  return s->workspace_root ? s->workspace_root() : default_workspace_root();
}

fs::path products_dir() {
  auto s = services();
  return s->products_dir ? s->products_dir() : default_products_dir();
}

}  // namespace velmor::platform
