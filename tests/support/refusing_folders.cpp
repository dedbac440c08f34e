/*
 * Turns the append-only inode flag of a test folder on and off, and runs the publish_under_filter
 * tool as a child process. set() records whether the flag went on, so the destructor clears it
 * only in that case.
 */
#include "support/refusing_folders.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/testkit.hpp"

namespace velmor::testkit {

AppendOnlyFolder::~AppendOnlyFolder() {
  if (set_) flag(false);
}

bool AppendOnlyFolder::set() { return set_ = flag(true); }

bool AppendOnlyFolder::flag(bool on) {
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  // The current flags are read first and only the append bit is changed, so any other flags on the
  // folder stay as they were.
  bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  // errno still holds the failure from open or from one of the ioctl calls, because close has not
  // run yet.
  if (!done) why_not_ = std::string("cannot make ") + dir_.string() + " append-only: " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return done;
}

Filtered under_filter(const std::vector<std::string>& args) {
  std::vector<std::string> argv{tool_path("publish_under_filter")};
  argv.insert(argv.end(), args.begin(), args.end());
  Filtered out{.result = process::run(argv, {.timeout = std::chrono::seconds(60)})};
  // Only a run that completed with exit code 2 counts as skipped, and its error output becomes the
  // reason. A timeout or any other exit code is left for the test to judge.
  out.skipped = out.result.outcome == process::Outcome::completed && out.result.returncode == 2;
  if (out.skipped) out.why_not = out.result.err;
  return out;
}

}  // namespace velmor::testkit
