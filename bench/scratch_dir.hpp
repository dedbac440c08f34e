#pragma once
// A temporary directory of the benchmark's own, unique to the process, removed with everything
// in it when the object goes (a static one when the program ends).
//
//   static bench::ScratchDir scratch;
//   layer->Export(scratch.path / "big.usda");
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace bench {

struct ScratchDir {
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::filesystem::path path;
};

}  // namespace bench
