/*
 * Turns a product name into its root USD file, through the installed Services hook when there is
 * one, else by the default lookup under products_dir().
 */
#include "velmor/platform/api.hpp"

#include "velmor/platform/names.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/platform/workspace.hpp"
#include "velmor/support/errors.hpp"

namespace velmor::platform {
namespace fs = std::filesystem;

namespace {

fs::path default_find_product_usd(const std::string& name) {
  require_single_component("product name", name);
  fs::path root = products_dir() / name / (name + ".usda");
  // A directory of that name fails the same way a missing file does.
  if (!fs::is_regular_file(root)) {
    throw FileNotFoundError("Product '" + name + "' not found: no " + root.string());
  }
  return root;
}

}  // namespace

fs::path find_product_usd(const std::string& name) {
  auto s = services();
  return s->find_product_usd ? s->find_product_usd(name) : default_find_product_usd(name);
}

}  // namespace velmor::platform
