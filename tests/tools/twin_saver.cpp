// Saves results into a twin many times, for the tests of writers in separate processes.
//
//   twin_saver DATA_DIR ROOT FIRST COUNT
//       COUNT results saves of the domain "aero" by the solver "cfd" into the twin at ROOT, the
//       registry's defaults read from DATA_DIR; save i writes cd = cl = FIRST + i. Exit 0 when
//       every save was written, else the error and 1.
#include <exception>
#include <iostream>
#include <string>

#include "velmor/core/product_twin/results_write.hpp"
#include "velmor/platform/services.hpp"

int main(int argc, char** argv) {
  using namespace velmor;
  if (argc != 5) {
    std::cerr << "usage: twin_saver DATA_DIR ROOT FIRST COUNT\n";
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  platform::Services services;
  services.data_dir = [data_dir] { return data_dir; };
  platform::install(std::move(services));
  try {
    const int first = std::stoi(argv[3]), count = std::stoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      const double v = first + i;
      product_twin::write_domain_results(argv[2], "aero", Mapping{{"cd", v}, {"cl", v}}, {.solver = "cfd"});
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
