#pragma once
// From a product's name to its twin's root file.
//
//   fs::path root = platform::find_product_usd("sedan");   // <products_dir>/sedan/sedan.usda
//
// Default (replaceable through platform::Services): products_dir() / name / (name + ".usda").
// A name that is not a single path component (names.hpp) is refused with ValueError before
// anything is looked up; FileNotFoundError when that root file does not exist. The name is used
// exactly as given: no trimming, no change of case.
#include <filesystem>
#include <string>

namespace velmor::platform {

std::filesystem::path find_product_usd(const std::string& name);

}  // namespace velmor::platform
