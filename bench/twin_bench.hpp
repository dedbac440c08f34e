#pragma once
// What the product-twin benchmarks share: a scratch products directory and history lines.
//
//   const fs::path& dir = twin_bench::scratch();          // removed when the program ends
//   twin_bench::write(dir / "car" / "car.usda", text);    // directories made
//   std::string line = twin_bench::history_line(7);       // as a results save writes one
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "velmor/support/files.hpp"

namespace twin_bench {

namespace fs = std::filesystem;

struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "velmor-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    dir = pattern;
  }
  ~Scratch() { fs::remove_all(dir); }
  fs::path dir;
};

inline const fs::path& scratch() {
  static Scratch s;
  return s.dir;
}

inline void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  velmor::files::replace_atomically(path, text);
}

// A results-history line as a save writes it, its time spread over a year.
inline std::string history_line(int i) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "2026-%02d-%02dT%02d:%02d:%02d.250000+00:00", 1 + (i * 7) % 12, 1 + i % 28,
                i % 24, i % 60, (i * 13) % 60);
  return std::string(stamp) +
         "|domain=aero|local=2026-03-05T15:07:09.250000+01:00|tz=Europe/Berlin|cd=0.291000|cl=0.052000|"
         "solver=cfd|override_speed=80|run=9f2c4e1ab37d";
}

}  // namespace twin_bench
