/*
 * Opens the library when a Library is built and looks up functions in it; error_ keeps only the
 * first failure: dlopen's message or the first missing function.
 */
#include "velmor/support/shared_library.hpp"

#include <dlfcn.h>

namespace velmor::shared_library {

Library::Library(const char* soname) : soname_(soname), handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (!handle_) error_ = ::dlerror();
}

void* Library::symbol(const char* name) {
  if (!handle_) return nullptr;
  void* found = ::dlsym(handle_, name);
  if (!found && !error_) error_ = soname_ + " has no function " + name;
  return found;
}

}  // namespace velmor::shared_library
