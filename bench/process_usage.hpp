#pragma once
// What this process has cost so far: its minor page faults and its CPU seconds (user and
// system), for benchmarks that take the difference around a piece of work.
//
//   const bench::Usage before = bench::usage_now();
#include <sys/resource.h>

namespace bench {

struct Usage {
  long faults;
  double cpu;
};

inline Usage usage_now() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return {u.ru_minflt, static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6};
}

}  // namespace bench
