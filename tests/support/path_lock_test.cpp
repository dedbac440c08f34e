// Per-file reader/writer locks: threads of one process and other processes.
#include "velmor/support/path_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/lock_waits.hpp"
#include "support/temp_home.hpp"
#include "velmor/support/errors.hpp"

namespace velmor::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PathLockThreadTest : public testing::Test {
 protected:
  // Writers here wait for other processes as long as a test needs, unless it sets a bound.
  PathLockThreadTest() { home_.env().set("VELMOR_LOCK_WAIT_SECONDS", "600"); }

  testkit::TempHome home_;
  fs::path file_ = home_.root() / "twin.usda";
};

// Writers with and without the lock file beside the file, which orders them across processes.
class PathLockOrderThreadTest : public PathLockThreadTest, public testing::WithParamInterface<bool> {
 protected:
  PathLock write() const { return PathLock::exclusive(file_, GetParam() ? lock_file_beside(file_) : fs::path()); }

  // Starts a thread that takes a guard from `take` and, holding it, notes its place in `order`;
  // returns once the thread waits for the guard (or has it).
  template <class Take>
  std::future<void> queue(const Take& take, int& place) {
    return testkit::start_until_blocked([&take, &place, this] {
      PathLock lock = take();
      place = ++taken_;
    });
  }

  std::atomic<int> taken_{0};
};

INSTANTIATE_TEST_SUITE_P(Writers, PathLockOrderThreadTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "WithLockFile" : "ThisProcessOnly"; });

// Whether another process could take the lock file: now (a forked child tries without waiting),
// or, `waiting`, once it is let go (the child waits for it, and is killed after a minute).
bool other_process_can_lock(const fs::path& lock_file, bool waiting = false) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (waiting) ::alarm(60);
    const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    _exit(fd >= 0 && ::flock(fd, waiting ? LOCK_EX : LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(PathLockThreadTest, WritersOfOneFileNeverOverlapWhateverItsSpelling) {
  const fs::path spellings[] = {file_, home_.root() / "x" / ".." / "twin.usda", home_.root() / "." / "twin.usda"};
  fs::create_directory(home_.root() / "x");
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const fs::path& path = spellings[(t + i) % 3];
        PathLock lock = PathLock::exclusive(path, lock_file_beside(path));
        most = std::max(most.load(), ++inside);
        std::this_thread::yield();
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

TEST_F(PathLockThreadTest, ReadersShareAndAWriterWaitsForThem) {
  PathLock first = PathLock::shared(file_);
  EXPECT_EQ(std::async(std::launch::async, [&] { PathLock second = PathLock::shared(file_); })
                .wait_for(10s),
            std::future_status::ready);
  std::atomic<bool> written{false};
  auto writer = std::async(std::launch::async, [&] {
    PathLock lock = PathLock::exclusive(file_, {});
    written = true;
  });
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  PathLock moved = std::move(first);  // a moved guard still holds
  EXPECT_FALSE(written);
  moved = PathLock::shared(home_.root() / "other.usda");  // releases the first file
  writer.get();
  EXPECT_TRUE(written);
}

TEST_F(PathLockThreadTest, AReaderComingAfterAWaitingWriterWaitsForIt) {
  std::optional<PathLock> first = PathLock::shared(file_);
  std::atomic<int> order{0}, writer_at{0}, late_reader_at{0};
  auto writer = std::async(std::launch::async, [&] {
    PathLock lock = PathLock::exclusive(file_, {});
    writer_at = ++order;
  });
  ASSERT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  auto late_reader = std::async(std::launch::async, [&] {
    PathLock lock = PathLock::shared(file_);
    late_reader_at = ++order;
  });
  EXPECT_EQ(late_reader.wait_for(50ms), std::future_status::timeout) << "it must not pass the waiting writer";
  first.reset();
  writer.get();
  late_reader.get();
  EXPECT_EQ(writer_at.load(), 1);
  EXPECT_EQ(late_reader_at.load(), 2);
}

TEST_P(PathLockOrderThreadTest, AReaderWaitsForTheWriteUnderWayButNotForTheWritersQueuedBehindIt) {
  std::optional<PathLock> writing = write();
  const auto take_write = [this] { return write(); };
  const auto take_read = [this] { return PathLock::shared(file_); };
  int writers_at[3] = {}, reader_at = 0;
  std::vector<std::future<void>> waiting;
  for (int& at : writers_at) waiting.push_back(queue(take_write, at));
  waiting.push_back(queue(take_read, reader_at));
  EXPECT_EQ(reader_at, 0) << "a write is under way";
  writing.reset();
  for (auto& w : waiting) w.get();
  EXPECT_EQ(reader_at, 1);
  EXPECT_THAT(writers_at, testing::ElementsAre(2, 3, 4));
}

TEST_P(PathLockOrderThreadTest, ReadsAndWritesTakeTurnsInTheOrderTheyCame) {
  std::optional<PathLock> reading = PathLock::shared(file_);
  const auto take_write = [this] { return write(); };
  const auto take_read = [this] { return PathLock::shared(file_); };
  int first_writer_at = 0, late_reader_at = 0, second_writer_at = 0;
  std::vector<std::future<void>> waiting;
  waiting.push_back(queue(take_write, first_writer_at));
  waiting.push_back(queue(take_read, late_reader_at));
  waiting.push_back(queue(take_write, second_writer_at));
  EXPECT_EQ(late_reader_at, 0) << "a reader never passes a writer waiting for the readers inside";
  reading.reset();
  for (auto& w : waiting) w.get();
  EXPECT_EQ(first_writer_at, 1);
  EXPECT_EQ(late_reader_at, 2) << "the writer behind it does not pass it";
  EXPECT_EQ(second_writer_at, 3);
}

TEST_F(PathLockThreadTest, ReadersPassAWriterThatWaitsForAnotherProcess) {
  const fs::path lock_file = lock_file_beside(file_);
  testkit::FileLockedElsewhere other(lock_file);
  std::atomic<bool> written{false};
  std::future<void> writer = testkit::start_until_blocked([&] {
    PathLock lock = PathLock::exclusive(file_, lock_file);
    written = true;
  });
  std::future<void> reader = std::async(std::launch::async, [&] { PathLock read = PathLock::shared(file_); });
  const bool read_meanwhile = reader.wait_for(10s) == std::future_status::ready;
  const bool written_meanwhile = written;
  other.release();
  writer.get();
  reader.get();
  EXPECT_TRUE(read_meanwhile) << "the reader waited for the other process";
  EXPECT_FALSE(written_meanwhile);
  EXPECT_TRUE(written);
}

TEST_F(PathLockThreadTest, AWriterHoldsTheHiddenLockFileAgainstOtherProcesses) {
  const fs::path lock_file = lock_file_beside(file_);
  EXPECT_EQ(lock_file, home_.root() / ".twin.usda.lock");
  {
    PathLock reader = PathLock::shared(file_);
    EXPECT_FALSE(fs::exists(lock_file)) << "readers take no file lock";
  }
  {
    PathLock writer = PathLock::exclusive(file_, lock_file);
    EXPECT_FALSE(other_process_can_lock(lock_file));
  }
  EXPECT_TRUE(other_process_can_lock(lock_file));
  EXPECT_TRUE(fs::exists(lock_file)) << "never deleted, so every writer locks the same file";
  EXPECT_THROW(PathLock::exclusive(file_, home_.root() / "no" / "dir" / ".lock"), Error);
  PathLock again = PathLock::exclusive(file_, {});  // the failed attempt released the mutex
}

// Writers waiting for a lock file that another process holds, with a bound of 0.2 s.
class PathLockProcessTest : public PathLockThreadTest {
 protected:
  PathLockProcessTest() { home_.env().set("VELMOR_LOCK_WAIT_SECONDS", "0.2"); }

  const fs::path lock_file_ = lock_file_beside(file_);
};

TEST_F(PathLockProcessTest, WritersBehindAHolderThatNeverLetsGoGiveUpNamingTheLockFile) {
  testkit::FileLockedElsewhere other(lock_file_);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<void>> writers;
  for (int w = 0; w < 2; ++w)  // the second waits behind the first, in this process
    writers.push_back(std::async(std::launch::async, [this] { PathLock lock = PathLock::exclusive(file_, lock_file_); }));
  for (std::future<void>& writer : writers) {
    if (writer.wait_for(60s) != std::future_status::ready) {
      other.release();
      FAIL() << "a writer still waits for the holder after a minute";
    }
    EXPECT_THAT([&] { writer.get(); },
                testing::ThrowsMessage<Error>(testing::AllOf(testing::HasSubstr("'" + lock_file_.string() + "'"),
                                                             testing::HasSubstr("kept it for 0.2 s"))));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  PathLock::exclusive(file_, {});  // those that gave up hold nothing in this process either

  other.release();
  std::optional<PathLock> next = PathLock::exclusive(file_, lock_file_);
  EXPECT_FALSE(other_process_can_lock(lock_file_));
  next.reset();
  EXPECT_TRUE(other_process_can_lock(lock_file_));
}

// Writers that gave up leave one wait of this process in line behind the holder, whatever the
// number of give-ups, and it lets the lock go at once when it comes to it with no one waiting.
TEST_F(PathLockProcessTest, GiveUpsLeaveOneWaitInLineThatLetsTheLockGoWhenItComes) {
  const auto opened = [this] {  // each wait keeps the lock file open
    return std::ranges::count_if(fs::directory_iterator("/proc/self/fd"), [this](const fs::directory_entry& fd) {
      std::error_code ec;
      return fs::read_symlink(fd.path(), ec) == lock_file_;
    });
  };
  testkit::FileLockedElsewhere other(lock_file_);
  for (int attempt = 0; attempt < 3; ++attempt)  // one after another: none in this process between them
    EXPECT_THROW(PathLock::exclusive(file_, lock_file_), Error);
  EXPECT_EQ(opened(), 1);
  other.release();
  EXPECT_TRUE(other_process_can_lock(lock_file_, true));
}

// The holder stays, but the lock file's times move on each time the waiter has looked at them,
// as when writers take the lock in turn: the waiter waits as long as that goes on, here eight
// looks, twice its bound of 1 s (it looks every quarter of it).
TEST_F(PathLockProcessTest, AWriterWaitsThroughAnyLineOfHoldersThatTakeTheLockInTurn) {
  // A bound long enough that this thread, however late the machine lets it run after each look,
  // moves the times before the waiter could give up.
  home_.env().set("VELMOR_LOCK_WAIT_SECONDS", "3");
  testkit::FileLockedElsewhere other(lock_file_);
  const int times = ::open(lock_file_.c_str(), O_WRONLY | O_CLOEXEC);
  const int looks = ::inotify_init1(IN_CLOEXEC);  // the waiter's reads of the times
  ASSERT_GE(times, 0);
  ASSERT_GE(::inotify_add_watch(looks, lock_file_.c_str(), IN_CLOSE_NOWRITE), 0);
  const auto start = std::chrono::steady_clock::now();
  std::future<void> writer = std::async(std::launch::async, [this] { PathLock lock = PathLock::exclusive(file_, lock_file_); });
  int changes = 0;
  for (; changes < 8 && writer.wait_for(0s) == std::future_status::timeout; ++changes) {
    pollfd looked{.fd = looks, .events = POLLIN, .revents = 0};
    if (::poll(&looked, 1, 60000) != 1) break;
    char events[4096];
    ASSERT_GT(::read(looks, events, sizeof events), 0);
    ASSERT_EQ(::futimens(times, nullptr), 0);  // as the next writer would on taking the lock
  }
  const bool waiting = writer.wait_for(0s) == std::future_status::timeout;
  other.release();
  ::close(times);
  ::close(looks);
  EXPECT_TRUE(waiting) << "it gave up after " << changes << " changes of hands";
  EXPECT_NO_THROW(writer.get());
  EXPECT_EQ(changes, 8) << "the waiter stopped looking at the lock file";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace velmor::files
