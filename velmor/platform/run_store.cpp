/*
 * Chooses and creates the directory for one solver run, deferring to an installed run_dir service
 * when one is set.
 */
#include "velmor/platform/run_store.hpp"

#include "velmor/platform/names.hpp"
#include "velmor/platform/services.hpp"

namespace velmor::platform {
namespace fs = std::filesystem;

namespace {

fs::path default_run_dir(const fs::path& product_dir, const std::string& solver,
                         const std::string& timestamp) {
  // Both names are checked before anything is created, so a value such as ".." or "a/b" is refused
  // and no directory is made.
  require_single_component("solver name", solver);
  require_single_component("run timestamp", timestamp);
  fs::path dir = product_dir / "simulation_runs" / solver / timestamp;
  // create_directories also succeeds when the directory already exists, so a repeated timestamp
  // reuses the same directory.
  fs::create_directories(dir);
  return dir;
}

}  // namespace

fs::path run_dir(const fs::path& product_dir, const std::string& solver,
                 const std::string& timestamp) {
  auto s = services();
  return s->run_dir ? s->run_dir(product_dir, solver, timestamp)
                    : default_run_dir(product_dir, solver, timestamp);
}

}  // namespace velmor::platform
