/*
 * Keeps the installed Services behind a mutex as an immutable shared snapshot. install swaps it
 * and returns the old value; services hands out the current pointer.
 */
#include "velmor/platform/services.hpp"

#include <mutex>
#include <utility>

namespace velmor::platform {

namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Services> services = std::make_shared<const Services>();
};

Installed& installed() {
  static Installed state;  // made on first use, never while the library loads
  return state;
}

}  // namespace

Services install(Services replacement) {
  auto next = std::make_shared<const Services>(std::move(replacement));
  Installed& state = installed();
  std::shared_ptr<const Services> previous;
  {
    std::lock_guard lock(state.mutex);
    // Only the pointer swap happens under the lock; the old Services is copied out after the lock
    // is released, so readers are not blocked by that copy.
    previous = std::exchange(state.services, std::move(next));
  }
  return *previous;
}

std::shared_ptr<const Services> services() {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  // The returned shared_ptr keeps this snapshot alive for the caller, even if another install
  // replaces it meanwhile.
  return state.services;
}

}  // namespace velmor::platform
