// A host that does nothing but read one twin again and again, as a process started by exec
// does: its heap has the shape a reading host's has, not one a parent's allocations left.
//
//   twin_reader <root.usda> <loads>
//
// Prints one line: the first load's minor faults and CPU seconds, then the mean faults and the
// median CPU seconds (user and system) of the loads after it, then the bytes of the main heap
// and of its releasable top after the last load. Exits 1 when a load fails.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "../process_usage.hpp"
#include "velmor/core/product_twin.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int loads = std::atoi(argv[2]);
  if (loads < 2) return 2;
  std::vector<double> faults, cpu;
  try {
    for (int i = 0; i < loads; ++i) {
      const bench::Usage before = bench::usage_now();
      const std::size_t entries = velmor::product_twin::load_product(argv[1]).size();
      const bench::Usage after = bench::usage_now();
      if (entries == 0) return 1;
      faults.push_back(static_cast<double>(after.faults - before.faults));
      cpu.push_back(after.cpu - before.cpu);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "twin_reader: %s\n", e.what());
    return 1;
  }
  double later_faults = 0;
  for (int i = 1; i < loads; ++i) later_faults += faults[i] / (loads - 1);
  std::vector<double> later_cpu(cpu.begin() + 1, cpu.end());
  std::nth_element(later_cpu.begin(), later_cpu.begin() + later_cpu.size() / 2, later_cpu.end());
  const struct mallinfo2 heap = ::mallinfo2();
  std::printf("%.0f %.6f %.1f %.6f %zu %zu\n", faults[0], cpu[0], later_faults, later_cpu[later_cpu.size() / 2], heap.arena,
              heap.keepcost);
  return 0;
}
