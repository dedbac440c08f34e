// The library's demonstration: what a host program sees when it loads velmor.
#include <iostream>

#include "velmor/version.hpp"

int main() {
  std::cout << "velmor " << velmor::kVersion << "\n";
  return 0;
}
