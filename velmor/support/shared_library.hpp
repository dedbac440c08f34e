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
// Most callers want a library once per process, with its outcome kept: Loaded binds a struct of
// function pointers and keeps them, or why there are none.
//
//   const Zlib& zlib() {
//     static const shared_library::Loaded<Zlib> loaded("libz.so.1", "compression library",
//                                                      [](Library& lib, Zlib& z) { lib.bind(z.crc32, "crc32"); });
//     return loaded.get();   // each call: RuntimeError "cannot load the compression library: ..."
//   }
//
// Choices: the library is opened with RTLD_NOW | RTLD_LOCAL (its symbols stay out of the
// process's global namespace) and never closed, since the functions bound from it may be called
// at any later time from any thread. A failed load is not tried again: the failure is kept and
// told at every call (a library that loaded but lacks a function would hold one more reference
// with each try).
#include <optional>
#include <string>

#include "velmor/support/errors.hpp"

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

// The functions of one library, bound into `Functions` (a struct of function pointers) when
// constructed, or why they cannot be had. `what` names the library in that reason. `bind` binds
// every member; `start`, when given, readies the library once bound (an initialiser of its own)
// and says whether it could.
template <typename Functions>
class Loaded {
 public:
  using Bind = void (*)(Library&, Functions&);
  using Start = bool (*)(const Functions&);

  Loaded(const char* soname, const std::string& what, Bind bind, Start start = nullptr) {
    Library library(soname);
    Functions bound{};
    bind(library, bound);
    if (library.error()) {
      error_ = "cannot load the " + what + ": " + *library.error();
    } else if (start && !start(bound)) {
      error_ = "cannot initialise the " + what;
    } else {
      functions_ = bound;
    }
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  // The functions; nullptr when there are none, and error() says why.
  const Functions* functions() const { return functions_ ? &*functions_ : nullptr; }
  const std::string& error() const { return error_; }
  // The functions; RuntimeError with error() when there are none.
  const Functions& get() const {
    if (!functions_) throw RuntimeError(error_);
    return *functions_;
  }

 private:
  std::optional<Functions> functions_;
  std::string error_;
};

}  // namespace velmor::shared_library
