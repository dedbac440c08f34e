#include "velmor/support/lock_file_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "velmor/support/errors.hpp"

namespace velmor::files {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kDefaultBound{10000};
// How often a waiter tries the lock when no close of the file has woken it.
constexpr std::chrono::milliseconds kRetry{10};

std::chrono::milliseconds wait_bound() {
  const char* text = std::getenv("VELMOR_LOCK_WAIT_SECONDS");
  if (text == nullptr || *text == '\0') return kDefaultBound;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) return kDefaultBound;
  return std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(std::llround(seconds * 1000)));
}

std::string seconds_text(std::chrono::milliseconds bound) {
  std::string text = std::to_string(bound.count() / 1000);
  if (const auto ms = bound.count() % 1000; ms != 0) {
    std::string fraction = std::to_string(1000 + ms).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text;
}

[[noreturn]] void refused(const fs::path& lock_file, int err) {
  throw Error("cannot lock '" + lock_file.string() + "': " + std::strerror(err));
}

// The lock file open for reading and writing, else (another account's file) for reading alone,
// which suffices for flock; `writable` says which.
int open_lock_file(const fs::path& lock_file, bool& writable) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  writable = fd >= 0;
  if (fd < 0) fd = ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw Error("cannot open lock file '" + lock_file.string() + "': " + std::strerror(errno));
  return fd;
}

// When the lock file last changed hands: its modification and change times, read through a
// descriptor opened now, as another NFS client may have set them.
std::optional<LockFileWait::Stamp> stamp(const fs::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool read = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!read) return std::nullopt;
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return LockFileWait::Stamp{ns(st.st_mtim), ns(st.st_ctim)};
}

// An inotify descriptor that wakes on each close of the lock file, as a holder lets go (this
// library's writers unlock it just before); -1 when there is none to be had (the per-user limit
// of instances reached), and the waiter then tries every kRetry alone.
int watch_closes(const fs::path& lock_file) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd >= 0 && ::inotify_add_watch(fd, lock_file.c_str(), IN_CLOSE) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Tells the waiters that the lock changed hands. A refusal only leaves them less patient.
int held(int fd, bool writable) {
  if (writable) ::futimens(fd, nullptr);
  return fd;
}

}  // namespace

int LockFileWait::lock(LockFileWait& me, const fs::path& lock_file, Clock::time_point arrival) {
  bool writable = false;
  const int fd = open_lock_file(lock_file, writable);
  const auto taken = [&] {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK || errno == EINTR) return false;
    const int err = errno;
    ::close(fd);
    refused(lock_file, err);
  };
  if (taken()) return held(fd, writable);

  const int closes = watch_closes(lock_file);
  const std::chrono::milliseconds bound = wait_bound();
  for (Clock::time_point check = Clock::now();;) {  // the times are read at once
    if (taken()) {
      if (closes >= 0) ::close(closes);
      return held(fd, writable);
    }
    Clock::time_point now = Clock::now();
    if (now >= check) {
      const std::optional<Stamp> seen = stamp(lock_file);
      now = Clock::now();
      if (seen && *seen != me.seen_stamp_) {
        me.seen_stamp_ = *seen;
        me.seen_change_ = now;
      }
      if (now - std::max(arrival, me.seen_change_) >= bound) {
        if (closes >= 0) ::close(closes);
        ::close(fd);
        throw Error("gave up waiting for the lock file '" + lock_file.string() + "': the same holder has kept it for " +
                    seconds_text(bound) + " s (set VELMOR_LOCK_WAIT_SECONDS to wait longer)");
      }
      check = now + bound / 4;
    }
    const auto until = std::min(check, now + kRetry);
    const int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    pollfd woken{.fd = closes, .events = POLLIN, .revents = 0};  // a negative fd: a plain sleep
    if (::poll(&woken, 1, timeout) > 0) {
      char events[4096];
      while (::read(closes, events, sizeof events) > 0) {
      }
    }
  }
}

void LockFileWait::unlock(int fd) {
  ::flock(fd, LOCK_UN);  // before the close, which wakes the waiters
  ::close(fd);
}

}  // namespace velmor::files
