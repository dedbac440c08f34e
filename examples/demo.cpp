// The library's demonstration: what a host program sees when it loads velmor.
#include <iostream>

#include "velmor/core/image_tools.hpp"
#include "velmor/platform/paths.hpp"
#include "velmor/platform/workspace.hpp"
#include "velmor/version.hpp"

int main() {
  namespace platform = velmor::platform;
  std::cout << "velmor " << velmor::kVersion << "\n";
  std::cout << "platform home: " << platform::velmor_home().string() << "\n";
  std::cout << "products directory: " << platform::products_dir().string() << "\n";
  std::cout << "data directory: " << platform::data_dir().string() << "\n";
  std::cout << "host architecture (Docker's name): " << velmor::image_tools::host_machine_arch() << "\n";
  return 0;
}
