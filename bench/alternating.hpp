#pragma once
// Two pieces of work timed alternately in the same period, so that a shared machine's load
// falls on both alike; their medians and the ratio of those are what a benchmark reports.
//
//   bench::Alternating runs;
//   for (int round = 0; round < 7; ++round) runs.time(stage_read, layer_read);
//   state.counters["stage_over_layer"] = runs.ratio();
#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

struct Alternating {
  std::vector<double> first_ms, second_ms;

  template <class F, class G>
  void time(F&& first, G&& second) {
    first_ms.push_back(ms_of(first));
    second_ms.push_back(ms_of(second));
  }
  double first() const { return median(first_ms); }
  double second() const { return median(second_ms); }
  double ratio() const { return first() / second(); }

 private:
  template <class F>
  static double ms_of(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

}  // namespace bench
