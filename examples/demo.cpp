// The library's demonstration: what a host program sees when it loads velmor.
#include <iostream>

#include "velmor/core/image_tools.hpp"
#include "velmor/version.hpp"

int main() {
  std::cout << "velmor " << velmor::kVersion << "\n";
  std::cout << "host architecture (Docker's name): " << velmor::image_tools::host_machine_arch() << "\n";
  return 0;
}
