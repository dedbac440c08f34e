// Registers solver images one after another, for the tests of registry writers in separate
// processes.
//
//   solver_registrar DATA_DIR IMAGE...
//       registers each IMAGE under the alias its name gives, the registry's defaults read from
//       DATA_DIR (docker is whatever PATH finds first). Exit 0 when every registration answered
//       "ok", else each refusal on stderr and 1.
#include <filesystem>
#include <iostream>

#include "velmor/core/solver/registration.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/support/pytext.hpp"

int main(int argc, char** argv) {
  using namespace velmor;
  if (argc < 3) {
    std::cerr << "usage: solver_registrar DATA_DIR IMAGE...\n";
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  platform::Services services;
  services.data_dir = [data_dir] { return data_dir; };
  platform::install(std::move(services));
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    const Value answer = solver::register_external_solver(argv[i]);
    if (answer.get("status") != Value("ok")) {
      std::cerr << argv[i] << ": " << pytext::str(answer.get("message")) << "\n";
      status = 1;
    }
  }
  return status;
}
