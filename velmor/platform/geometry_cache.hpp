#pragma once
// Geometry references of a product's USD files, resolved before the twin is opened.
//
//   platform::resolve_product_geometry(root_file.parent_path());
//
// The platform's geometry cache rewrites "velmor-geo:///" references in the product
// directory's USD files to absolute cache paths. This library ships no geometry cache: the
// default does nothing, and a host that has one installs it through platform::Services.
// Whatever an installed resolver raises reaches the caller.
#include <filesystem>

namespace velmor::platform {

void resolve_product_geometry(const std::filesystem::path& product_dir);

}  // namespace velmor::platform
