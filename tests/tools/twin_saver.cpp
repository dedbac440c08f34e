// Saves results into a twin many times, freezes releases of it, or holds a file half written,
// for the tests of writers in separate processes.
//
//   twin_saver DATA_DIR ROOT FIRST COUNT
//       COUNT results saves of the domain "aero" by the solver "cfd" into the twin at ROOT, the
//       registry's defaults read from DATA_DIR; save i writes cd = cl = FIRST + i. Exit 0 when
//       every save was written, else the error and 1.
//   twin_saver DATA_DIR ROOT FIRST COUNT freeze
//       COUNT release freezes of the twin instead, of the versions FIRST, FIRST + 1, ...
//   twin_saver DATA_DIR ROOT FIRST COUNT tell
//       The saves of the first form, printing after each one has returned how many have, one
//       number a line.
//   twin_saver hold PATH...
//       Creates each PATH as a release freeze does, its content not yet written: prints the
//       hidden temporary's path, one a line, and waits, holding them, until it is killed.
#include <unistd.h>

#include <exception>
#include <iostream>
#include <list>
#include <string>

#include "velmor/core/product_twin/results_write.hpp"
#include "velmor/core/releases/freeze.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/support/files.hpp"

namespace {

using namespace velmor;

[[noreturn]] void hold(int count, char** paths) {
  std::list<files::PendingFile> pending;
  for (int i = 0; i < count; ++i) std::cout << pending.emplace_back(paths[i]).temporary_path().string() << "\n";
  std::cout.flush();
  for (;;) ::pause();
}

enum class Mode { save, freeze, tell };

void write(const std::filesystem::path& root, int first, int count, Mode mode) {
  for (int i = 0; i < count; ++i) {
    if (mode == Mode::freeze) {
      const releases::FreezeResult r = releases::freeze_release(root, std::to_string(first + i), "");
      if (!r.ok()) throw Error(r.error);
    } else {
      const double v = first + i;
      product_twin::write_domain_results(root, "aero", Mapping{{"cd", v}, {"cl", v}}, {.solver = "cfd"});
      if (mode == Mode::tell) std::cout << i + 1 << std::endl;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string last = argc == 6 ? argv[5] : "";
  const Mode mode = last == "freeze" ? Mode::freeze : last == "tell" ? Mode::tell : Mode::save;
  const bool holding = argc >= 3 && std::string(argv[1]) == "hold";
  if (argc != 5 && mode == Mode::save && !holding) {
    std::cerr << "usage: twin_saver DATA_DIR ROOT FIRST COUNT [freeze|tell] | twin_saver hold PATH...\n";
    return 2;
  }
  try {
    if (holding) hold(argc - 2, argv + 2);
    const std::filesystem::path data_dir = argv[1];
    platform::Services services;
    services.data_dir = [data_dir] { return data_dir; };
    platform::install(std::move(services));
    write(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), mode);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
