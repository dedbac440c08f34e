/*
 * Puts threads and processes in place around a lock for tests: start_until_blocked polls a new
 * thread's state in /proc until it sleeps or finishes, and FileLockedElsewhere forks a child that
 * takes flock LOCK_EX, reports it with one byte on one pipe, and keeps it until the other pipe
 * reaches end of file.
 */
#include "support/lock_waits.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace velmor::testkit {

namespace {

// The state letter of thread `tid` of this process ('R' running, 'S' sleeping, ...).
char state_of(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = stat.rfind(')');  // the name may hold spaces and parentheses
  // The line reads 'tid (name) state ...', so the state is two characters past the last ')'; a
  // short or unreadable file gives '?'.
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

}  // namespace

std::future<void> start_until_blocked(std::function<void()> work) {
  std::promise<pid_t> started;  // moved into the thread: it may still be in set_value when this returns
  std::future<pid_t> tid = started.get_future();
  std::future<void> done = std::async(std::launch::async, [started = std::move(started), work = std::move(work)]() mutable {
    started.set_value(::gettid());
    work();
  });
  const pid_t thread = tid.get();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready && state_of(thread) != 'S')
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the thread neither blocked nor finished");
  return done;
}

FileLockedElsewhere::FileLockedElsewhere(const std::filesystem::path& file) {
  int hold[2], held[2];
  if (::pipe2(hold, O_CLOEXEC) != 0 || ::pipe2(held, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::close(hold[1]);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    (void)!::write(held[1], "x", 1);
    char c;
    // This loop ends only when every write end of hold is closed, which is why the child closed
    // its own copy above.
    while (::read(hold[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  ::close(hold[0]);
  ::close(held[1]);
  hold_fd_ = hold[1];
  char c;
  // A child that failed exits without writing; because held[1] was closed just above, read then
  // sees end of file and returns 0.
  const bool holds = ::read(held[0], &c, 1) == 1;
  ::close(held[0]);
  if (!holds) {
    release();
    throw std::runtime_error("the other process could not lock " + file.string());
  }
}

FileLockedElsewhere::~FileLockedElsewhere() { release(); }

void FileLockedElsewhere::release() {
  // Later calls stop here. Closing the pipe before waitpid lets the child see end of file and
  // exit; in the other order the wait would never end.
  if (pid_ < 0) return;
  ::close(std::exchange(hold_fd_, -1));
  ::waitpid(std::exchange(pid_, -1), nullptr, 0);
}

}  // namespace velmor::testkit
