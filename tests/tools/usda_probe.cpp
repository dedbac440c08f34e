// A probe of the USD layer for tests and for comparing with OpenUSD's own answers.
//
//   usda_probe check FILE            exit 0 when FILE reads as a layer, else the error and 1
//   usda_probe roundtrip IN OUT      read IN, write it to OUT as the layer writer writes it
#include <cstdio>
#include <iostream>
#include <string>

#include "velmor/usd/layer.hpp"

namespace {

int usage() {
  std::cerr << "usage: usda_probe check FILE | roundtrip IN OUT\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmor;
  if (argc < 2) return usage();
  std::string command = argv[1];
  try {
    if (command == "check" && argc == 3) {
      auto layer = usd::Layer::FindOrOpen(argv[2]);
      if (!layer) {
        std::cerr << "usda_probe: no file at " << argv[2] << "\n";
        return 1;
      }
      return 0;
    }
    if (command == "roundtrip" && argc == 4) {
      auto layer = usd::Layer::FindOrOpen(argv[2]);
      if (!layer) {
        std::cerr << "usda_probe: no file at " << argv[2] << "\n";
        return 1;
      }
      layer->Export(argv[3]);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "usda_probe: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
