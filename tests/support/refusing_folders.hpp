#pragma once
// Folders and processes that refuse part of a move, for the tests of publishing and rotation.
//
//   testkit::AppendOnlyFolder folder(dir);          // chattr +a: names may be added, not removed
//   if (!folder.set()) GTEST_SKIP() << folder.why_not();   // needs root and a file system with it
//   testkit::Filtered r = testkit::under_filter({"renameat2:EPERM,unlink:EPERM", "create", path, "x"});
//   if (r.skipped) GTEST_SKIP() << r.why_not;  r.out == "created\n"
//
// The append-only flag is taken off again when the AppendOnlyFolder goes, so the folder can be
// removed. under_filter runs tests/tools/publish_under_filter (see there for the arguments and
// what it prints) and waits for it, a minute at most.
#include <filesystem>
#include <string>
#include <vector>

#include "velmor/support/process.hpp"

namespace velmor::testkit {

class AppendOnlyFolder {
 public:
  explicit AppendOnlyFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~AppendOnlyFolder();
  AppendOnlyFolder(const AppendOnlyFolder&) = delete;
  AppendOnlyFolder& operator=(const AppendOnlyFolder&) = delete;

  // False when the system refuses the flag (no CAP_LINUX_IMMUTABLE, a file system without it).
  bool set();
  const std::string& why_not() const { return why_not_; }

 private:
  bool flag(bool on);
  std::filesystem::path dir_;
  bool set_ = false;
  std::string why_not_;
};

struct Filtered {
  bool skipped = false;  // the filter could not be installed: why_not says why
  std::string why_not;
  process::Result result;
};

Filtered under_filter(const std::vector<std::string>& args);

}  // namespace velmor::testkit
