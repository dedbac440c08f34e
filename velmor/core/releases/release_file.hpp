#pragma once
// Where a release lies and how a version text names it.
//
//   releases::sanitise_version("  release 2/beta ")        -> "release_2_beta"
//   releases::release_path("products/car/car.usda", "2.1")  -> "/abs/products/car/releases/2.1.usda"
//
// A release of a product is the file "releases/<sanitised version>.usda" beside the product's
// root file, the root file taken absolute with its symbolic links resolved (the file itself
// need not exist). The freeze writes the name and the reader finds it by the same rule, so the
// version text a release was frozen with always finds it again.
#include <filesystem>
#include <string>
#include <string_view>

namespace velmor::releases {

// The prefix of the metadata attributes a release carries; never copied from a product.
inline constexpr std::string_view kReleaseAttributePrefix = "velmor:release:";

// The version with surrounding white space (Unicode's) removed and every maximal run of
// characters other than ASCII letters, digits, ".", "_" and "-" made one "_"; "" when nothing
// is left. The result never holds a path separator.
std::string sanitise_version(std::string_view version);

// The root file made absolute with links resolved, a link whose target is gone included.
std::filesystem::path resolved_root(const std::filesystem::path& usda_path);

// The releases directory beside a resolved root file.
std::filesystem::path releases_dir(const std::filesystem::path& resolved_root_file);

// The release file of `version` (sanitised here) for a product's root file.
std::filesystem::path release_path(const std::filesystem::path& usda_path, std::string_view version);

}  // namespace velmor::releases
