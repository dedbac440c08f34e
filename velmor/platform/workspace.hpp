#pragma once
// The workspace: the directory tree that holds the products, one directory per product.
//
//   fs::path root_file = platform::products_dir() / name / (name + ".usda");
//   env["VELMOR_ROOT"] = platform::workspace_root().string();
//
// Defaults (each replaceable through platform::Services), read at each call:
// - workspace_root(): $VELMOR_ROOT when set and not empty, taken literally; else the current
//   working directory (which the system reports with symbolic links resolved).
// - products_dir(): $VELMOR_PRODUCTS_DIR when set and not empty, taken literally (a relative
//   value stays relative); else workspace_root() joined with "products". With the default
//   workspace root that is $VELMOR_ROOT/products, else "products" in the current directory;
//   a host that replaces only the workspace root moves the products along with it.
// An empty variable counts as unset. Neither function creates anything.
#include <filesystem>

namespace velmor::platform {

std::filesystem::path workspace_root();
std::filesystem::path products_dir();

}  // namespace velmor::platform
