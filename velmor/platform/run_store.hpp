#pragma once
// Where one solver run keeps its files.
//
//   fs::path dir = platform::run_dir(root_file.parent_path(), "aero-rans",
//   "20250301T101500123456");
//   // <product dir>/simulation_runs/aero-rans/20250301T101500123456, created if missing
//
// Default (replaceable through platform::Services): product_dir / "simulation_runs" / solver /
// timestamp. The directory is created with its parents, because the run's writers create no
// directory themselves. The solver name and the timestamp each become one directory name: one
// that is not a single path component (names.hpp) is refused with ValueError before anything
// is created; std::filesystem::filesystem_error when the directory cannot be created.
#include <filesystem>
#include <string>

namespace velmor::platform {

std::filesystem::path run_dir(const std::filesystem::path& product_dir, const std::string& solver,
                              const std::string& timestamp);

}  // namespace velmor::platform
