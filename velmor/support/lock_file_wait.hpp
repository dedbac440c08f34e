#pragma once
// flock(2) LOCK_EX on a lock file that other processes take too, waited for a bounded time
// that starts again whenever the lock changes hands: a holder that never lets go (a hung or
// stopped process, or any account that may read the file, which is all flock asks) makes the
// writers behind it fail in words, while a line of live writers, however long, never does.
//
//   files::LockFileWait waits;                                       // one per file, for this process
//   int fd = files::LockFileWait::lock(waits, ".car.usda.lock", arrival);
//   files::LockFileWait::unlock(fd);
//
// Rules:
// - Calls on one object come one at a time (PathLock's turn among this process's writers).
// - A change of hands is seen by the lock file's times: each writer, once it holds the lock,
//   sets them to now (futimens; the file stays empty). A waiter reads them every quarter of
//   the bound, through a fresh open (so an NFS client sees what another client set), and gives
//   up at a reading when neither the last change this process saw nor the waiter's coming
//   (`arrival`, its wait behind this process's own writers included) is less than the bound
//   ago: it waits at least the bound, and at most a bound and a quarter past the last change
//   of hands. Waiters of one process share what they saw, so a line of this process's writers
//   behind one holder all give up within a bound and a quarter of coming, not one bound after
//   another. Setting the times takes write permission on the file (or owning it), which a
//   reader's account lacks.
// - Giving up raises velmor::Error
//     "gave up waiting for the lock file '<path>': the same holder has kept it for 10 s (set
//     VELMOR_LOCK_WAIT_SECONDS to wait longer)"
//   and holds nothing: what the caller meant to write under the lock is never begun.
// - A writer that can only open the lock file read-only (another account's file) locks it as
//   before but sets no times; neither do a stopped process, a reader who took the lock, or
//   older builds of this library. Their holds count as one: a line of such writers longer than
//   the bound, or a live write longer than the bound, makes the waiters give up.
// - Where flock is refused (ENOLCK, EBADF, ...) the call raises velmor::Error "cannot lock
//   '<path>': <reason>" at once, as it did before the bound; where flock excludes nothing (NFS
//   mounted with local locks only, across clients) every writer gets the lock at once.
//
// The bound: 10 s; the environment variable VELMOR_LOCK_WAIT_SECONDS, when it holds a positive
// number of seconds (fractions allowed), sets another, read at each wait.
//
// Resources: none when the lock is free (one open, a try and the times set).
// While it is held, the waiter sleeps on an inotify descriptor of its own that wakes at each
// close of the lock file, which is when a holder lets go (this library's writers unlock just
// before they close), and tries the lock then, as a waiter in flock would be woken; it also
// tries every 10 ms, for holders whose close is seen just before the kernel lets go for them (a
// killed process, flock(1)) or is not seen here (another NFS client), and when no inotify
// instance is left to this account. Nothing outlives the wait.
#include <chrono>
#include <cstdint>
#include <filesystem>

namespace velmor::files {

class LockFileWait {
 public:
  using Clock = std::chrono::steady_clock;

  // The descriptor holding LOCK_EX on `lock_file` (created when missing); `me` is this
  // process's waits for that file.
  static int lock(LockFileWait& me, const std::filesystem::path& lock_file, Clock::time_point arrival);
  // Lets go of a descriptor that lock() returned.
  static void unlock(int fd);

  // The lock file's modification and change times, in nanoseconds.
  struct Stamp {
    std::int64_t modified = 0, changed = 0;
    bool operator==(const Stamp&) const = default;
  };

 private:
  Stamp seen_stamp_{};               // the lock file's times as last read here
  Clock::time_point seen_change_{};  // when a read here found them changed
};

}  // namespace velmor::files
