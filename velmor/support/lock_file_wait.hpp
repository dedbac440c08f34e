#pragma once
// flock(2) LOCK_EX on a lock file that other processes take too, waited for a bounded time
// that starts again whenever the lock changes hands: a holder that never lets go (a hung or
// stopped process, or any account that may read the file, which is all flock asks) makes the
// writers behind it fail in words, while a line of live writers, however long, never does.
//
//   auto waits = std::make_shared<files::LockFileWait>();           // one per file, for this process
//   int fd = files::LockFileWait::lock(waits, ".car.usda.lock", arrival);
//   files::LockFileWait::unlock(fd);
//
// Rules:
// - Calls on one object come one at a time (PathLock's turn among this process's writers).
// - The wait is the kernel's: a thread blocks in flock for the caller, who waits for it with a
//   bound. Waiters of every process so stand in the kernel's one line and are handed the lock as
//   the kernel hands it on, as when each caller blocked in flock itself; retries of their own
//   would let a writer that just let go take the lock again ahead of the line, and leave some
//   waiter behind for many turns. An NFS client does not queue a blocked lock but retries it now
//   and then (Linux's NFSv4 client, without the server's lock notices, up to 30 s apart), so the
//   caller tries the lock once itself before giving up, and a lock let go meanwhile is taken,
//   not reported as held.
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
//   and holds nothing: what the caller meant to write under the lock is never begun. The thread
//   in flock stays in line; the next caller of this process takes its place there, and when the
//   lock comes to it with no caller waiting it lets go at once.
// - A writer that can only open the lock file read-only (another account's file) locks it as
//   before but sets no times; neither do a stopped process, a reader who took the lock, or
//   older builds of this library. Their holds count as one: a line of such writers longer than
//   the bound, or a live write longer than the bound, makes the waiters give up.
// - Where flock is refused (ENOLCK, EBADF, ...) the call raises velmor::Error "cannot lock
//   '<path>': <reason>", at once when the first try is refused; where flock excludes nothing
//   (NFS mounted with local locks only, across clients) every writer gets the lock at once.
// - A forked child does not inherit the parent's thread in flock: its own first wait starts one.
//
// The bound: 10 s; the environment variable VELMOR_LOCK_WAIT_SECONDS, when it holds a positive
// number of seconds (fractions allowed), sets another, read at each wait.
//
// Resources: none when the lock is free (one open, a try and the times set).
// While it is held: one thread and one descriptor per lock file this process waits for, from
// the first try that finds the lock held until the lock comes to that thread, which hands it
// over or lets it go; it keeps `me` alive meanwhile, so a holder that never lets go costs one
// thread per file, not one per give-up. Where no thread can be started, the caller tries the
// lock itself every 10 ms instead, out of line.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/types.h>

namespace velmor::files {

class LockFileWait {
 public:
  using Clock = std::chrono::steady_clock;

  // The descriptor holding LOCK_EX on `lock_file` (created when missing); `me` is this
  // process's waits for that file.
  static int lock(const std::shared_ptr<LockFileWait>& me, const std::filesystem::path& lock_file,
                  Clock::time_point arrival);
  // Lets go of a descriptor that lock() returned.
  static void unlock(int fd);

  // The lock file's modification and change times, in nanoseconds.
  struct Stamp {
    std::int64_t modified = 0, changed = 0;
    bool operator==(const Stamp&) const = default;
  };

 private:
  // The thread blocked in flock, as its caller and it see it.
  struct Helper {
    int fd = -1;
    bool writable = false;
    pid_t process = 0;          // a forked child has this record but not the thread
    bool claimed = false;       // a caller waits for the lock; else the thread lets it go
    std::optional<int> result;  // 0 once the thread holds the lock, else flock's errno
  };
  // Starts the thread on `fd`, with `me->mutex_` held: false when none can be started (the caller
  // keeps `fd`); `fd` is closed when it throws.
  static bool start_helper(const std::shared_ptr<LockFileWait>& me, int fd, bool writable);

  Stamp seen_stamp_{};               // the lock file's times as last read here
  Clock::time_point seen_change_{};  // when a read here found them changed
  std::mutex mutex_;                 // guards helper_ between the caller and the thread
  std::condition_variable handed_;   // the thread's flock returned
  std::optional<Helper> helper_;
};

}  // namespace velmor::files
