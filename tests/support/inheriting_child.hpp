#pragma once
// A child started as any host may start one, with posix_spawn, so that it inherits every
// descriptor of the test process that is not close-on-exec; and what it holds.
//
//   testkit::InheritingChild child;                   // before any thread of the test starts
//   ... child.start(); ...                            // in the midst of the operation under test
//   EXPECT_EQ(child.descriptors_of(saved), std::vector<int>{});
//
// The child is the fake program (see fake_programs.hpp) waiting a minute, so it uses a
// FakePrograms fixture: not beside another one. Since that fixture sets variables of the
// process, construct it before, and let it go after, the threads of the test. The child is
// killed and reaped at the end.
#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "support/fake_programs.hpp"

namespace velmor::testkit {

// The descriptors of process `pid` open on the file at `path` (the same file, under whatever
// name), or on what this process's descriptor `fd` is open on (a socket, say).
std::vector<int> descriptors_of(pid_t pid, const std::filesystem::path& path);
std::vector<int> descriptors_of(pid_t pid, int fd);

class InheritingChild {
 public:
  InheritingChild();
  ~InheritingChild();
  void start();  // once
  InheritingChild(const InheritingChild&) = delete;
  InheritingChild& operator=(const InheritingChild&) = delete;

  // The child's descriptors open on the file at `path`, or on what this process's `fd` is open on.
  std::vector<int> descriptors_of(const std::filesystem::path& path) const { return testkit::descriptors_of(pid_, path); }
  std::vector<int> descriptors_of(int fd) const { return testkit::descriptors_of(pid_, fd); }

 private:
  FakePrograms fakes_{{"waiter"}};
  pid_t pid_ = -1;
};

}  // namespace velmor::testkit
