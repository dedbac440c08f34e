#include "velmor/support/lock_file_wait.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "velmor/support/errors.hpp"

namespace velmor::files {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kDefaultBound{10000};
// How often a waiter tries the lock itself when no thread could be started to wait in flock.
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

// Tells the waiters that the lock changed hands. A refusal only leaves them less patient.
int held(int fd, bool writable) {
  if (writable) ::futimens(fd, nullptr);
  return fd;
}

[[noreturn]] void gave_up(const fs::path& lock_file, std::chrono::milliseconds bound) {
  throw Error("gave up waiting for the lock file '" + lock_file.string() + "': the same holder has kept it for " +
              seconds_text(bound) + " s (set VELMOR_LOCK_WAIT_SECONDS to wait longer)");
}

}  // namespace

bool LockFileWait::start_helper(const std::shared_ptr<LockFileWait>& me, int fd, bool writable) {
  std::thread waiter;
  try {
    waiter = std::thread([me, fd] {
      int result = 0;
      while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
          result = errno;
          break;
        }
      }
      std::unique_lock<std::mutex> guard(me->mutex_);
      if (me->helper_ && me->helper_->claimed) {
        me->helper_->result = result;
        guard.unlock();  // so the caller, once woken, does not wait for the mutex too
        me->handed_.notify_one();
      } else {  // everyone gave up: the lock goes on to the next in the kernel's line
        unlock(fd);
        me->helper_.reset();
      }
    });
  } catch (const std::system_error&) {  // no thread to be had: the caller tries the lock itself
    return false;
  } catch (...) {
    ::close(fd);
    throw;
  }
  // The thread reads the record only under the mutex, which the caller holds until it waits.
  me->helper_ = Helper{.fd = fd, .writable = writable, .process = ::getpid(), .claimed = true, .result = std::nullopt};
  waiter.detach();
  return true;
}

int LockFileWait::lock(const std::shared_ptr<LockFileWait>& me, const fs::path& lock_file, Clock::time_point arrival) {
  bool writable = false;
  int fd = open_lock_file(lock_file, writable);
  const auto taken = [&] {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK || errno == EINTR) return false;
    const int err = errno;
    ::close(fd);
    refused(lock_file, err);
  };
  if (taken()) return held(fd, writable);

  std::unique_lock<std::mutex> guard(me->mutex_);
  if (me->helper_ && me->helper_->process != ::getpid()) {  // a forked copy of the parent's record
    ::close(me->helper_->fd);
    me->helper_.reset();
  }
  bool helped = true;
  if (me->helper_) {  // one that an earlier caller gave up on still waits, and is further on in line
    ::close(fd);
    me->helper_->claimed = true;
  } else {
    helped = start_helper(me, fd, writable);
  }

  const std::chrono::milliseconds bound = wait_bound();
  for (Clock::time_point check = Clock::now();;) {  // the times are read at once
    if (helped && me->helper_->result) {
      const Helper got = *std::exchange(me->helper_, std::nullopt);
      if (*got.result != 0) {
        ::close(got.fd);
        refused(lock_file, *got.result);
      }
      return held(got.fd, got.writable);
    }
    if (!helped && taken()) return held(fd, writable);
    Clock::time_point now = Clock::now();
    if (now >= check) {
      const std::optional<Stamp> seen = stamp(lock_file);
      now = Clock::now();
      if (seen && *seen != me->seen_stamp_) {
        me->seen_stamp_ = *seen;
        me->seen_change_ = now;
      }
      if (now - std::max(arrival, me->seen_change_) >= bound) {
        // The thread in flock may not yet have seen the lock let go (an NFS client retries a
        // blocked lock only now and then): one try of the caller's own first.
        if (helped) {
          me->helper_->claimed = false;
          fd = open_lock_file(lock_file, writable);
          if (taken()) return held(fd, writable);
        }
        ::close(fd);
        gave_up(lock_file, bound);
      }
      check = now + bound / 4;
    }
    me->handed_.wait_until(guard, helped ? check : std::min(check, now + kRetry));
  }
}

void LockFileWait::unlock(int fd) {
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace velmor::files
