#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "server_process_fixture.hpp"
#include "support/refusing_folders.hpp"
#include "velmor/support/files.hpp"

using namespace velmor;
using namespace velmor::server_process_test;
namespace sp = velmor::server_process;

namespace {

// Directory contents: file name to content, or to "-> target" for a symbolic link.
using Files = std::map<std::string, std::string>;

// What process `p` of a racing test appends as its record `n` ("p3-12"). Appended piece by
// piece: GCC 12 at -O3 takes a literal + a temporary string for overlapping copies (-Wrestrict).
std::string tag(int p) { return std::string("p").append(std::to_string(p)); }
std::string record(int p, int n) { return tag(p).append("-").append(std::to_string(n)); }

class ServerLogTest : public ::testing::Test {
 protected:
  void put(const Files& files) {
    for (const auto& [name, content] : files) {
      if (content.starts_with("-> ")) {
        fs::create_symlink(content.substr(3), dir_ / name);
      } else {
        files::replace_atomically(dir_ / name, content);
      }
    }
  }
  Files contents() const {
    Files out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      out[name] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string() : files::read(e.path());
    }
    return out;
  }

  testkit::TempHome home_;
  const fs::path dir_ = home_.root() / "logs";
  const fs::path log_ = dir_ / "x.log";
  void SetUp() override { fs::create_directories(dir_); }
};

TEST_F(ServerLogTest, RotationMovesTheLogAndShiftsTheBackups) {
  struct Case {
    const char* what;
    Files before;
    int64_t max_bytes;
    std::optional<int64_t> keep;
    Files after;
  } cases[] = {
      {"no log", {{"x.log.1", "b1"}}, 0, std::nullopt, {{"x.log.1", "b1"}}},
      {"under the limit", {{"x.log", "123456789"}}, 10, std::nullopt, {{"x.log", "123456789"}}},
      {"at the limit", {{"x.log", "0123456789"}}, 10, std::nullopt, {{"x.log.1", "0123456789"}}},
      {"max_bytes 0 rotates an empty log", {{"x.log", ""}}, 0, std::nullopt, {{"x.log.1", ""}}},
      {"every backup shifts",
       {{"x.log", "L"}, {"x.log.1", "b1"}, {"x.log.2", "b2"}},
       0,
       std::nullopt,
       {{"x.log.1", "L"}, {"x.log.2", "b1"}, {"x.log.3", "b2"}}},
      {"the shift stops at the first gap",
       {{"x.log", "L"}, {"x.log.1", "b1"}, {"x.log.3", "b3"}},
       0,
       std::nullopt,
       {{"x.log.1", "L"}, {"x.log.2", "b1"}, {"x.log.3", "b3"}}},
      {"keep 3",
       {{"x.log", "L"}, {"x.log.1", "b1"}, {"x.log.2", "b2"}, {"x.log.3", "b3"}, {"x.log.4", "b4"}, {"x.log.5", "b5"}},
       0,
       3,
       {{"x.log.1", "L"}, {"x.log.2", "b1"}, {"x.log.3", "b2"}, {"x.log.4", "b4"}, {"x.log.5", "b5"}}},
      {"keep 1", {{"x.log", "L"}, {"x.log.1", "b1"}}, 0, 1, {{"x.log.1", "L"}}},
      {"keep 0 replaces backup 1",
       {{"x.log", "L"}, {"x.log.0", "b0"}, {"x.log.1", "b1"}, {"x.log.2", "b2"}},
       0,
       0,
       {{"x.log.1", "L"}, {"x.log.2", "b2"}}},
      {"keep -1", {{"x.log", "L"}, {"x.log.-1", "bm"}}, 0, -1, {{"x.log.1", "L"}}},
      {"the lowest keep shifts nothing",
       {{"x.log", "L"}, {"x.log.1", "b1"}},
       0,
       std::numeric_limits<int64_t>::min(),
       {{"x.log.1", "L"}}},
      // Backup 2 dangles, so it counts as missing, yet the no-replace move onto its name is
      // refused: the rotation ends there, the steps before it done.
      {"a move that fails",
       {{"x.log", "L"}, {"x.log.1", "b1"}, {"x.log.2", "-> nowhere"}, {"x.log.3", "b3"}},
       0,
       4,
       {{"x.log", "L"}, {"x.log.1", "b1"}, {"x.log.2", "-> nowhere"}, {"x.log.4", "b3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    put(c.before);
    sp::rotate_log_file(log_, c.max_bytes, c.keep);
    EXPECT_EQ(contents(), c.after);
  }
}

// Where the system refuses both the rename and the hard link, no move can go through: nothing is
// deleted, not even the backup a cap drops, and the rotation says why.
TEST_F(ServerLogTest, ARotationThatCannotMoveDeletesNothingAndSaysWhy) {
  const Files before{{"x.log", "L"}, {"x.log.0", "b0"}, {"x.log.1", "b1"}, {"x.log.2", "b2"}};
  const std::string refused =
      ": the system refused both the rename without replacing (Operation not permitted) and the hard link in its "
      "place (Operation not permitted)";
  const std::string log = log_.string();
  struct Case {
    const char* keep;
    std::string why;
  } cases[] = {
      {"none", "cannot move " + log + ".2 to " + log + ".3" + refused},
      {"2", "cannot move " + log + ".2 to " + (dir_ / ".x.log.2.dropped").string() + refused},
      {"0", "cannot move " + log + ".0 to " + (dir_ / ".x.log.0.dropped").string() + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    put(before);
    const testkit::Filtered r = testkit::under_filter({"renameat2:EPERM,link:EPERM", "rotate", log, "0", c.keep});
    if (r.skipped) GTEST_SKIP() << r.why_not;
    EXPECT_EQ(r.result.out, "not rotated: " + c.why + "\n");
    EXPECT_EQ(contents(), before);
  }
}

// A folder that lets a name be added but none removed (append-only, or a filter that refuses
// every unlink) turns each move into a second name. The rotation takes its link back where it
// can and says why; where it cannot, the next start takes back nothing and adds nothing: no file
// ever has more than two names, and once the folder lets names go, one rotation mends it all.
TEST_F(ServerLogTest, AFolderThatKeepsEveryNameNeverGetsAThirdOne) {
  struct Case {
    const char* how;
    const char* filter;
    bool append_only;
    const char* keep;
  } cases[] = {
      {"unlink refused", "renameat2:EPERM,unlink:EPERM", false, "none"},
      {"unlink refused, keep 2", "renameat2:EPERM,unlink:EPERM", false, "2"},
      {"append-only", "none", true, "none"},
      {"append-only, keep 2", "none", true, "2"},
      {"unlink refused, no lock, no rename without replacing", "renameat2:EINVAL,unlink:EPERM,flock:EBADF", false,
       "none"},
  };
  const auto most_names = [&] {
    uintmax_t most = 0;
    for (const auto& e : fs::directory_iterator(dir_)) most = std::max(most, fs::hard_link_count(e.path()));
    return most;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    put({{"x.log", "start 0\n"}, {"x.log.1", "b1\n"}, {"x.log.2", "b2\n"}});
    std::string written = "start 0\n";
    {
      testkit::AppendOnlyFolder folder(dir_);
      if (c.append_only && !folder.set()) GTEST_SKIP() << folder.why_not();
      for (int start = 1; start <= 5; ++start) {
        const testkit::Filtered r = testkit::under_filter({c.filter, "rotate", log_.string(), "1", c.keep});
        if (r.skipped) GTEST_SKIP() << r.why_not;
        const std::string& out = r.result.out;
        EXPECT_TRUE(out.starts_with("not rotated: ") && std::count(out.begin(), out.end(), '\n') == 1) << out;
        EXPECT_LE(most_names(), 2u) << "start " << start;
        const std::string line = "start " + std::to_string(start) + "\n";
        const int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
        written += line;
      }
    }
    const std::optional<int64_t> keep = c.keep == std::string("2") ? std::optional<int64_t>(2) : std::nullopt;
    EXPECT_EQ(sp::rotate_log_file(log_, 1, keep), std::nullopt) << "the folder lets names go again";
    EXPECT_EQ(most_names(), 1u);
    const Files after = contents();
    EXPECT_EQ(after.at("x.log.1"), written);
    EXPECT_FALSE(after.contains("x.log"));
  }
}

TEST_F(ServerLogTest, DefaultLimitIsTwentyMebibytes) {
  EXPECT_EQ(sp::kLogRotateBytes, 20971520);
  for (const auto& [size, rotated] : {std::pair{20971519, false}, std::pair{20971520, true}}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    files::replace_atomically(log_, "");
    fs::resize_file(log_, size);
    sp::rotate_log_file(log_);
    EXPECT_EQ(fs::exists(dir_ / "x.log.1"), rotated) << size;
    EXPECT_EQ(fs::exists(log_), !rotated) << size;
  }
}

TEST_F(ServerLogTest, RacingProcessesLoseNoRecord) {
  constexpr int kProcesses = 2, kRecords = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int n = 0; n < kRecords; ++n) {
        sp::rotate_log_file(log_, 64);
        const std::string line = record(p, n) + "\n";
        int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
        ::close(fd);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::multiset<std::string> seen;
  for (const auto& [name, content] : contents()) {
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) seen.insert(line);
  }
  EXPECT_GT(contents().size(), 5u) << "the log rotated";
  for (int p = 0; p < kProcesses; ++p) {
    for (int n = 0; n < kRecords; ++n) {
      EXPECT_EQ(seen.count(record(p, n)), 1u) << record(p, n);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kRecords));
}

// Eight processes append records with a rotation before each, as many starts of servers do,
// whatever flock answers them (the lock taken, or refused as a sandbox or an NFS client refuses
// it) and whether the rename without replacing is there or refused as an NFS client refuses
// it. A rotation may give up its turn, or stop at a file another is moving, and say so, and
// without the lock a file may keep a second name (how often depends on the machine's load); no
// record is ever lost. Each file is read once, whatever its names.
TEST_F(ServerLogTest, RacingProcessesLoseNoRecordWhateverTheLockAnswers) {
  constexpr int kProcesses = 8, kRecords = 300;
  for (const char* filter :
       {"none", "flock:ENOLCK", "flock:EBADF", "renameat2:EINVAL,flock:EBADF", "renameat2:EINVAL,flock:ENOLCK"}) {
    SCOPED_TRACE(filter);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::vector<std::future<testkit::Filtered>> runs;
    for (int p = 0; p < kProcesses; ++p) {
      runs.push_back(std::async(std::launch::async, [&, p] {
        return testkit::under_filter(
            {filter, "append", log_.string(), "64", tag(p), std::to_string(kRecords)});
      }));
    }
    for (auto& run : runs) {
      const testkit::Filtered r = run.get();
      if (r.skipped) GTEST_SKIP() << r.why_not;
      EXPECT_EQ(r.result.outcome, process::Outcome::completed);
      EXPECT_THAT(r.result.out, testing::EndsWith("appended " + std::to_string(kRecords) + "\n"));
    }
    std::multiset<std::string> seen;
    std::set<std::pair<dev_t, ino_t>> read;
    for (const auto& e : fs::directory_iterator(dir_)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      if (!read.emplace(st.st_dev, st.st_ino).second) continue;
      std::istringstream in(files::read(e.path()));
      for (std::string line; std::getline(in, line);) seen.insert(line);
    }
    EXPECT_GT(read.size(), 10u) << "the log rotated";
    for (int p = 0; p < kProcesses; ++p) {
      for (int n = 0; n < kRecords; ++n) {
        EXPECT_EQ(seen.count(record(p, n)), 1u) << record(p, n);
      }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kRecords));
  }
}

// A rotation that cannot be sure it runs alone (its lock refused) removes no backup: under a cap
// it does not rotate and says why once.
TEST_F(ServerLogTest, ACappedRotationWithoutItsLockRemovesNothing) {
  const Files before{{"x.log", "L"}, {"x.log.1", "b1"}, {"x.log.2", "b2"}};
  const std::string refused = "the lock was refused on " + dir_.string() + ": ";
  struct Case {
    const char* filter;
    const char* keep;
    std::string why;
  } cases[] = {
      {"flock:ENOLCK", "2",
       "no other rotation is known to be kept out (" + refused +
           "No locks available), and keeping 2 backups removes one"},
      {"renameat2:EINVAL,flock:EBADF", "3",
       "no other rotation is known to be kept out (" + refused +
           "Bad file descriptor), and keeping 3 backups removes one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    put(before);
    const testkit::Filtered r = testkit::under_filter({c.filter, "rotate", log_.string(), "0", c.keep});
    if (r.skipped) GTEST_SKIP() << r.why_not;
    EXPECT_EQ(r.result.out, "not rotated: " + c.why + "\n");
    EXPECT_EQ(contents(), before);
  }
}

// Where the rename without replacing is refused (EINVAL, as an NFS client answers; EPERM, as a
// system-call filter may) and the lock refused as well, or taken, the log still rotates at each
// start that finds it at its bound: three starts of 2 MiB at a 1 MiB bound leave backups 1 to 3.
TEST_F(ServerLogTest, ALogRotatesAtEachStartWithoutTheRenameThatNeverReplaces) {
  constexpr size_t kStart = 2 << 20;
  const std::string bound = std::to_string(1 << 20);
  // Each file by its size and the start that wrote it.
  const auto written = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [name, content] : contents())
      out[name] = std::to_string(content.size()) + " x " + content.substr(0, 1);
    return out;
  };
  const std::string size = std::to_string(kStart);
  for (const char* filter : {"renameat2:EINVAL,flock:EBADF", "renameat2:EINVAL,flock:ENOLCK", "renameat2:EINVAL",
                             "renameat2:EPERM,flock:ENOLCK"}) {
    SCOPED_TRACE(filter);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    put({{"x.log", std::string(kStart, '0')}});
    for (char start = '1'; start <= '3'; ++start) {
      const testkit::Filtered r = testkit::under_filter({filter, "rotate", log_.string(), bound, "none"});
      if (r.skipped) GTEST_SKIP() << r.why_not;
      EXPECT_EQ(r.result.out, "rotated\n");
      const std::string output(kStart, start);
      const int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::write(fd, output.data(), output.size()), static_cast<ssize_t>(output.size()));
      ::close(fd);
    }
    EXPECT_EQ(written(), (std::map<std::string, std::string>{{"x.log", size + " x 3"},
                                                              {"x.log.1", size + " x 2"},
                                                              {"x.log.2", size + " x 1"},
                                                              {"x.log.3", size + " x 0"}}));
  }
}

// Another process holding the folder's lock costs a rotation, not the start: it gives up after
// a bounded wait and says so; the next one rotates.
TEST_F(ServerLogTest, ALockHeldElsewhereSkipsTheRotation) {
  put({{"x.log", "L"}});
  const int held = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const testkit::Filtered r = testkit::under_filter({"none", "rotate", log_.string(), "1", "none"});
  ::close(held);
  ASSERT_EQ(r.result.outcome, process::Outcome::completed) << "the rotation waited for the lock unbounded";
  EXPECT_EQ(r.result.out, "not rotated: could not take the lock on " + dir_.string() +
                              " within 2 s (held by another process, or by several in turn); not rotated this time\n");
  EXPECT_EQ(contents(), (Files{{"x.log", "L"}}));
  EXPECT_EQ(sp::rotate_log_file(log_, 1), std::nullopt);
  EXPECT_EQ(contents(), (Files{{"x.log.1", "L"}}));
}

// A name in the chain that no rotation makes stops every rotation, and each says so.
TEST_F(ServerLogTest, ANameThatBlocksTheRotationIsTold) {
  const std::string log = log_.string();
  struct Case {
    Files before;
    std::optional<int64_t> keep;
    std::string why;
  } cases[] = {
      {{{"x.log", "L"}, {"x.log.1", "-> nowhere"}}, std::nullopt, log + ".1 is a symbolic link that leads nowhere"},
      {{{"x.log", "L"}, {"x.log.1", "b1"}, {"x.log.2", "-> nowhere"}},
       4,
       log + ".2 is a symbolic link that leads nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    put(c.before);
    for (int start = 0; start < 2; ++start) {
      const std::optional<std::string> why = sp::rotate_log_file(log_, 1, c.keep);
      ASSERT_TRUE(why.has_value());
      EXPECT_THAT(*why, testing::HasSubstr(c.why + ", which no rotation makes"));
    }
  }
}

// A directory under a backup's name is a backup that exists: it moves along the chain. As the
// backup a cap drops it cannot be removed, which ends the rotation before any move.
TEST_F(ServerLogTest, ADirectoryUnderABackupsNameMovesAlong) {
  put({{"x.log", "L"}});
  fs::create_directory(dir_ / "x.log.1");
  put({{"x.log.1/inside", "kept"}});
  EXPECT_EQ(sp::rotate_log_file(log_, 1), std::nullopt);
  EXPECT_EQ(files::read(dir_ / "x.log.1"), "L");
  EXPECT_EQ(files::read(dir_ / "x.log.2" / "inside"), "kept");
  put({{"x.log", "M"}});
  EXPECT_EQ(sp::rotate_log_file(log_, 1, 2), "cannot remove " + log_.string() + ".2: Is a directory");
  EXPECT_EQ(files::read(log_), "M");
  EXPECT_EQ(files::read(dir_ / "x.log.1"), "L");
}

TEST_F(ServerLogTest, TailKeepsTheLastLinesWhole) {
  std::string forty;
  for (int i = 1; i <= 40; ++i) forty += "line " + std::to_string(i) + "\n";
  std::string expected_forty;
  for (int i = 26; i <= 40; ++i) expected_forty.append(i > 26 ? "\n" : "").append("line ").append(std::to_string(i));
  const std::string long_line(20000, 'x'), fourteen_breaks(14, '\n');
  // "\r\n" split by the 64 KiB blocks the end is read in still counts as one break.
  const std::string block_end(65535, 'x');
  std::string thirteen;
  for (int i = 0; i < 13; ++i) thirteen += "l\n";
  struct Case {
    std::string file, want;
  } cases[] = {
      {forty, expected_forty},
      {"", ""},
      {"one", "one"},
      {"a\r\nb\rc\n\nd\r\n", "a\nb\nc\n\nd"},
      {"\n", ""},
      {"bad \xFF byte\n", "bad \xEF\xBF\xBD byte"},
      {"old\n" + long_line + "\n" + fourteen_breaks, long_line + fourteen_breaks},
      {std::string(9000, '\r'), fourteen_breaks},
      {"old\n" + thirteen + "b\r\n" + block_end, thirteen + "b\n" + block_end},
  };
  for (const auto& c : cases) {
    files::replace_atomically(log_, c.file);
    EXPECT_EQ(sp::log_tail(log_, 15), c.want) << testing::PrintToString(c.file.substr(0, 40));
  }
  EXPECT_EQ(sp::log_tail(dir_ / "absent.log", 15), "");
}

}  // namespace
