#pragma once
// A system library loaded when first needed instead of with this one: for the clients whose
// libraries are heavy to load (each brings more libraries, relocations and initialisers) and
// which most processes never use.
//
//   struct Zlib { decltype(&::crc32) crc32; };
//   shared_library::Library lib("libz.so.1");         // dlopen now, once per caller
//   Zlib z{};
//   lib.bind(z.crc32, "crc32");
//   if (lib.error()) ...;                             // "libz.so.1: cannot open shared object file: ..."
//
// Choices: the library is opened with RTLD_NOW | RTLD_LOCAL (its symbols stay out of the
// process's global namespace) and never closed, since the functions bound from it may be called
// at any later time from any thread. Callers load once (a function-local static) and keep the
// outcome, a failure included.
#include <optional>
#include <string>

namespace velmor::shared_library {

class Library {
 public:
  explicit Library(const char* soname);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Sets `function` to the library's function `name`; a null pointer and error() when there is
  // no such function or no library.
  template <typename F>
  void bind(F*& function, const char* name) {
    function = reinterpret_cast<F*>(symbol(name));
  }
  // Why the library or one of the functions bound so far cannot be had; std::nullopt when every
  // one is there.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void* symbol(const char* name);

  std::string soname_;
  void* handle_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace velmor::shared_library
