/*
 * Runs real shell children through the velmor process layer and checks the results. `run()`
 * captures output, exit status, time limits and output caps. `Stream` reads output as it arrives
 * over a pipe or a pseudo-terminal. `start_detached` starts a child in its own session that writes
 * to a log file, and `ProcessHandle` inspects and signals a pid. Each test works in a fresh
 * temporary directory named after this process's id and the test name. `TearDown` fails any test
 * that leaves a child unreaped. Tests that change `PATH` or the current directory set them back
 * before they end.
 */
#include "velmor/support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_programs.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/files.hpp"

namespace fs = std::filesystem;
using namespace velmor;
using namespace std::chrono_literals;
using process::Outcome;

namespace {

using Clock = std::chrono::steady_clock;

// Gives the elapsed time since t in fractional seconds. It uses the steady clock, so changes to
// the wall clock cannot skew the timing checks.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid together with the test name keeps concurrent runs of this binary, and different
    // tests, out of each other's directories.
    dir_ = fs::temp_directory_path() /
           ("velmor-process-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With WNOHANG, `waitpid(-1)` returns -1 only when this process has no children at all. A
    // child that is still running, or one that ended but was never reaped, makes this check fail.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
    fs::remove_all(dir_);
  }
  // Wraps a script as an `sh -c` argv. Tests also compare `r.argv` with it to check that `run()`
  // reports the argv it was given.
  static process::Argv sh(const std::string& script) { return {"sh", "-c", script}; }
  fs::path dir_;
};

// Changes the working directory of the whole process while the object lives and restores the saved
// directory in the destructor. An ASSERT that returns early therefore still puts the directory
// back.
class CurrentDirForTest {
 public:
  explicit CurrentDirForTest(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~CurrentDirForTest() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(ProcessTest, CapturesBothOutputsAndTheExitStatus) {
  // A child killed by signal N is reported with returncode -N, so `kill -TERM` gives -SIGTERM. The
  // first case checks that an embedded NUL byte survives capture intact.
  struct Case {
    std::string script;
    int code;
    std::string out, err;
  } cases[] = {
      {"printf 'a\\0b'; printf err >&2", 0, std::string("a\0b", 3), "err"},
      {"echo x; exit 3", 3, "x\n", ""},
      {"kill -TERM $$", -SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    auto r = process::run(sh(c.script));
    EXPECT_EQ(r.outcome, Outcome::completed) << c.script;
    EXPECT_EQ(r.returncode, c.code) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_EQ(r.argv, sh(c.script));
  }
}

TEST_F(ProcessTest, MissingProgramIsAnOutcomeAndOtherStartFailuresRaise) {
  // Both a bare name absent from `PATH` and an absolute path to a missing file count as not found.
  // `run()` reports this as an outcome, `Stream::start` returns nullptr and `start_detached`
  // returns nullopt.
  for (const auto& name : {std::string("velmor-no-such-program"), (dir_ / "absent").string()}) {
    EXPECT_EQ(process::run({name}).outcome, Outcome::not_found) << name;
    EXPECT_EQ(process::Stream::start({name}, process::Channel::pipe), nullptr) << name;
    EXPECT_EQ(process::start_detached({name}, dir_ / "log"), std::nullopt) << name;
  }
  fs::create_directories(dir_ / "bin");
  files::replace_atomically(dir_ / "bin" / "tool", "#!/bin/sh\n", 0644);  // not executable
  process::Environment env = process::current_environment();
  env["PATH"] = (dir_ / "bin").string();
  // `PATH` names only `dir_/bin`, so the lookup finds the file, but exec fails with EACCES. That
  // is raised as a `StartError` carrying the errno, not reported as `not_found`.
  try {
    process::run({"tool"}, {.env = env});
    FAIL() << "a program that cannot be executed must raise";
  } catch (const process::StartError& e) {
    EXPECT_EQ(e.error_number(), EACCES);
  }
  // The same file named by an absolute path skips the `PATH` search and still raises.
  EXPECT_THROW(process::run({(dir_ / "bin" / "tool").string()}), process::StartError);
  EXPECT_THROW(process::Stream::start({(dir_ / "bin" / "tool").string()}, process::Channel::pipe),
               process::StartError);
}

TEST_F(ProcessTest, ArgumentsThatWouldReachTheChildCutShortStartNothing) {
  using namespace std::string_literals;
  const fs::path marker = dir_ / "ran";
  // The NUL after the closing quote would cut the C string given to exec, so the child would run
  // only the touch. Every start function must reject it with `ValueError` before starting
  // anything, and the marker check at the end confirms that nothing ran.
  const process::Argv cut = {"sh", "-c", "touch '" + marker.string() + "'\0; false"s};
  EXPECT_THROW(process::run(cut), ValueError);
  EXPECT_THROW(process::Stream::start(cut, process::Channel::pipe), ValueError);
  EXPECT_THROW(process::start_detached(cut, dir_ / "log"), ValueError);
  process::Environment env = process::current_environment();
  // A NUL inside an environment value is rejected the same way, and so is an empty argv.
  env["VELMOR_CUT"] = "a\0b"s;
  EXPECT_THROW(process::run({"true"}, {.env = env}), ValueError);
  EXPECT_THROW(process::run({}), ValueError);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessTest, ProgramIsLookedUpOnPathAtEachCall) {
  for (const char* which : {"one", "two"}) {
    fs::create_directories(dir_ / which);
    files::replace_atomically(dir_ / which / "tool", std::string("#!/bin/sh\necho ") + which + "\n", 0755);
  }
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", ((dir_ / "one").string() + ":" + saved).c_str(), 1);
  // Putting a different directory first in `PATH` between calls shows that `run()` and
  // `find_program()` resolve the name against the current `PATH` each time.
  EXPECT_EQ(process::run({"tool"}).out, "one\n");
  EXPECT_EQ(process::find_program("tool"), (dir_ / "one" / "tool").string());
  ::setenv("PATH", ((dir_ / "two").string() + ":" + saved).c_str(), 1);
  EXPECT_EQ(process::run({"tool"}).out, "two\n");
  EXPECT_EQ(process::find_program("tool"), (dir_ / "two" / "tool").string());
  EXPECT_EQ(process::find_program("velmor-no-such-program"), std::nullopt);
  // A name containing a slash is used as a path and not searched for, so a missing one gives
  // nullopt.
  EXPECT_EQ(process::find_program("/no/such/dir/tool"), std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
  // A given environment's PATH decides, and the child sees exactly that environment.
  process::Environment env{{"PATH", (dir_ / "one").string() + ":/usr/bin:/bin"}, {"ONLY", "this"}};
  EXPECT_EQ(process::run({"tool"}, {.env = env}).out, "one\n");
  // The child's environment holds exactly the two given entries and nothing inherited from this
  // process.
  EXPECT_EQ(process::run({"env"}, {.env = env}).out, "ONLY=this\nPATH=" + env["PATH"] + "\n");
}

TEST_F(ProcessTest, ChildRunsInTheGivenWorkingDirectory) {
  fs::create_directories(dir_ / "work" / "bin");
  files::replace_atomically(dir_ / "work" / "bin" / "where", "#!/bin/sh\npwd\n", 0755);
  EXPECT_EQ(process::run({"pwd"}, {.cwd = dir_ / "work"}).out, (dir_ / "work").string() + "\n");
  // A program named by a relative path is the one this process sees there.
  CurrentDirForTest here(dir_ / "work");
  // The test's own current directory is work, so `bin/where` resolves there rather than in the
  // child's cwd `dir_`, which has no `bin/where`. The script then prints `dir_`, where it runs.
  EXPECT_EQ(process::run({"bin/where"}, {.cwd = dir_}).out, dir_.string() + "\n");
  // A directory that cannot be entered is a start error, not a missing program.
  for (const fs::path& bad : {dir_ / "absent", dir_ / "work" / "bin" / "where"}) {
    try {
      process::run({"pwd"}, {.cwd = bad});
      ADD_FAILURE() << bad;
    } catch (const process::StartError& e) {
      EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
    }
  }
}

TEST_F(ProcessTest, StandardInputIsNullUnlessGiven) {
  // Without input, cat reads a null stdin and gets end-of-file at once. The timeout keeps the test
  // from hanging if stdin were something else.
  auto r = process::run({"cat"}, {.timeout = 5s});
  EXPECT_EQ(r.outcome, Outcome::completed);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(process::run({"cat"}, {.input = std::string("fed\n")}).out, "fed\n");
  // A child that reads little of a large input neither blocks nor kills us with SIGPIPE.
  auto head = process::run({"head", "-c", "3"}, {.timeout = 5s, .input = std::string(1 << 20, 'x')});
  EXPECT_EQ(head.out, "xxx");
}

TEST_F(ProcessTest, OutputBeyondTheCapIsDroppedAndTold) {
  // stdout far exceeds the 1000-byte cap and is cut to exactly 1000 bytes, and the child still
  // runs to exit 0. stderr's 10 bytes fit, which shows the cap applies to each stream on its own.
  auto r = process::run(sh("head -c 300000 /dev/zero; head -c 10 /dev/zero >&2"), {.output_cap = 1000});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err.size(), 10u);
  EXPECT_FALSE(r.err_truncated);
}

TEST_F(ProcessTest, TimeLimitKillsTheWholeGroupAndReaps) {
  fs::path pids = dir_ / "pids";
  // The child ignores SIGTERM and leaves two grandchildren, then says so; all must go. A busy
  // machine may not let it say so within the limit: the limit then doubles until it does.
  std::string script = "trap '' TERM; echo started; sleep 30 & echo $! >> " + pids.string() +
                       "; (trap '' TERM; sleep 30) & echo $! >> " + pids.string() + "; echo ready; sleep 30";
  // The limit runs 700ms, 1.4s, 2.8s and so on until both lines appear. Once it reaches 60s, short
  // output counts as a failure instead of a retry.
  for (auto limit = 700ms;; limit *= 2) {
    fs::remove(pids);
    auto t0 = Clock::now();
    auto r = process::run(sh(script), {.timeout = limit});
    // The call must not return before the limit. The 5% slack allows for timer granularity.
    EXPECT_GE(seconds_since(t0), std::chrono::duration<double>(limit).count() * 0.95);
    EXPECT_EQ(r.outcome, Outcome::timed_out);
    std::ifstream in(pids);
    pid_t pid;
    int grandchildren = 0;
    while (in >> pid) {
      ++grandchildren;
      // The grandchildren trap TERM, yet they must still die, because ending the child's group on
      // timeout reaches them as well.
      EXPECT_TRUE(testkit::process_gone_soon(pid)) << "grandchild " << pid << " survived";
    }
    const std::string all = "started\nready\n";
    // Whatever output arrived before the kill must be kept as a prefix of the full output.
    EXPECT_TRUE(all.starts_with(r.out)) << "output before the limit is kept: " << r.out;
    if (r.out != all && limit < 60s) continue;
    EXPECT_EQ(r.out, all);
    EXPECT_EQ(grandchildren, 2);
    break;
  }
}

TEST_F(ProcessTest, TimeLimitDoesNotWaitForAnEscapedHolderOfTheOutput) {
  fs::path pidfile = dir_ / "pid";
  // A grandchild in a session of its own keeps stdout open; the call must still return, and
  // return while that holder lives on (so it never waited for it to let go).
  auto r = process::run(sh("setsid sh -c 'echo $$ > " + pidfile.string() + "; exec sleep 600' & sleep 600"),
                        {.timeout = 500ms});
  // setsid puts the holder outside the child's group, so the group kill misses it and stdout stays
  // open. `run()` must still return on the timeout.
  EXPECT_EQ(r.outcome, Outcome::timed_out);
  std::ifstream in(pidfile);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid && pid > 0) << "the holder never started";
  // Signal 0 only tests whether the process exists. A result of 0 means the holder was still
  // running when the call returned.
  EXPECT_EQ(::kill(pid, 0), 0) << "the call waited for the holder to end";
  ::kill(-pid, SIGKILL);  // it leads a session, and so a group, of its own
}

// A descriptor that this process opened without close-on-exec must not reach any child.
TEST_F(ProcessTest, NoDescriptorOfTheHostIsInherited) {
  // A plain `pipe()` has no close-on-exec. Its inode appears in a `/proc` fd listing as
  // `pipe:[inode]`, which is what the marker matches.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  struct stat st {};
  ::fstat(leak[0], &st);
  std::string marker = "pipe:[" + std::to_string(st.st_ino) + "]";
  std::string script = "ls -l /proc/$$/fd";
  EXPECT_EQ(process::run(sh(script)).out.find(marker), std::string::npos);
  // `run()`, `Stream` over both channels and `start_detached` must each keep the descriptor from
  // the child. The `0 ->` check proves the listing was really captured, so a missing marker means
  // something.
  for (auto channel : {process::Channel::pipe, process::Channel::pseudo_terminal}) {
    auto s = process::Stream::start(sh(script), channel);
    std::string all, chunk;
    while (!(chunk = s->read_some()).empty()) all += chunk;
    EXPECT_EQ(s->wait(), 0);
    EXPECT_NE(all.find("0 ->"), std::string::npos) << all;
    EXPECT_EQ(all.find(marker), std::string::npos) << all;
  }
  fs::path log = dir_ / "log";
  auto pid = process::start_detached(sh(script), log);
  ASSERT_TRUE(pid);
  // The detached child is not ours to reap. Waiting until it is gone ensures the log is complete
  // before it is read.
  ASSERT_TRUE(testkit::process_gone_soon(*pid));
  std::string listing = files::read(log);
  EXPECT_NE(listing.find("0 ->"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(marker), std::string::npos) << listing;
  ::close(leak[0]);
  ::close(leak[1]);
}

TEST_F(ProcessTest, StreamDeliversOutputAsItComes) {
  // A pseudo-terminal turns the newline into CR LF, and `[ -t 1 ]` tells the child which channel
  // it got.
  struct Case {
    process::Channel channel;
    std::string first;
  } cases[] = {{process::Channel::pseudo_terminal, "tty\r\n"}, {process::Channel::pipe, "pipe\n"}};
  for (const auto& c : cases) {
    auto s = process::Stream::start(sh("if [ -t 1 ]; then echo tty; else echo pipe; fi; sleep 0.4; echo late >&2; exit 4"),
                                     c.channel);
    ASSERT_TRUE(s);
    auto t0 = Clock::now();
    EXPECT_EQ(s->read_some(), c.first);
    // The child sleeps 0.4s after its first line, so a read that returns within 0.35s proves
    // output is not held back until exit.
    EXPECT_LT(seconds_since(t0), 0.35) << "the first line arrives before the child ends";
    std::string rest, chunk;
    while (!(chunk = s->read_some()).empty()) rest += chunk;
    EXPECT_NE(rest.find("late"), std::string::npos) << "stderr shares the channel";
    EXPECT_EQ(s->wait(), 4);
    // A second `wait()` gives the same status again.
    EXPECT_EQ(s->wait(), 4);
  }
}

TEST_F(ProcessTest, StreamKillAndInterruptFromAnotherThread) {
  for (auto channel : {process::Channel::pseudo_terminal, process::Channel::pipe}) {
    // kill() ends a silent child (and its group), which ends the reader's read.
    auto s = process::Stream::start(sh("trap '' TERM; sleep 30 & sleep 30"), channel);
    std::string got = "unset";
    // `read_some` blocks on a silent child. `kill()` from this thread must end that read with an
    // empty string, which marks the end of output.
    std::thread reader([&] { got = s->read_some(); });
    std::this_thread::sleep_for(100ms);
    s->kill();
    reader.join();
    EXPECT_EQ(got, "");
    // SIGKILL ends the child despite the TERM trap and is reported as -SIGKILL.
    EXPECT_EQ(s->wait(), -SIGKILL);

    // interrupt() releases a reader even while the output stays open.
    auto t = process::Stream::start(sh("sleep 30"), channel);
    std::thread blocked([&] { got = t->read_some(); });
    std::this_thread::sleep_for(100ms);
    t->interrupt();
    blocked.join();
    EXPECT_EQ(got, "");
    // After `interrupt()`, reads keep returning empty even though sleep still holds the output
    // open.
    EXPECT_EQ(t->read_some(), "") << "stays interrupted";
  }  // the destructors kill and reap the rest
}

TEST_F(ProcessTest, DetachedChildRunsInItsOwnSessionAndAppendsToItsLog) {
  fs::path log = dir_ / "server.log";
  files::replace_atomically(log, "earlier\n");
  auto pid = process::start_detached(sh("echo out; echo err >&2; sleep 30"), log);
  ASSERT_TRUE(pid);
  // `getsid(0)` is this process's session, so a different session id shows the child was started
  // in a new session.
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  // The pid is not a child of this process, so `waitpid` cannot find it and it never becomes our
  // zombie.
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1) << "not our child, so never our zombie";
  // Polls for up to about 2s until the log shows the earlier line followed by both streams. That
  // shows the log was appended to, not truncated, and that stderr goes to the same file.
  for (int i = 0; i < 100 && files::read(log) != "earlier\nout\nerr\n"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(files::read(log), "earlier\nout\nerr\n");
  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(testkit::process_gone_soon(*pid));
}

TEST_F(ProcessTest, HandleDescribesAndSignalsItsProcessUntilItEnds) {
  const std::string sleep = *process::find_program("sleep");
  // The process is forked directly, so the handle is opened on a plain child of this process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(sleep.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto h = process::ProcessHandle::open(child);
  ASSERT_TRUE(h);
  // Right after fork, the child still shows this test's command line, so the loop polls until exec
  // has replaced it.
  for (int i = 0; i < 100 && h->command_line() != std::vector<std::string>{"sleep", "30"}; ++i)
    std::this_thread::sleep_for(20ms);  // until the exec has happened
  EXPECT_TRUE(h->alive());
  EXPECT_EQ(h->real_uid(), ::getuid());
  // The expected path is compared after `fs::canonical`, so the handle must report the fully
  // resolved executable path.
  EXPECT_EQ(h->executable(), fs::canonical(sleep).string());
  EXPECT_EQ(h->command_line(), (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(h->working_directory(), fs::current_path());

  EXPECT_EQ(h->signal(SIGTERM), 0);
  for (int i = 0; i < 100 && h->alive(); ++i) std::this_thread::sleep_for(20ms);
  // Once alive() returns false for this child, the handle has reaped it: the following waitpid
  // must return -1 and later queries see no process.
  EXPECT_FALSE(h->alive()) << "ended, and as our child reaped by the handle";
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  // After the process ends, `signal()` returns the errno ESRCH instead of throwing.
  EXPECT_EQ(h->signal(SIGKILL), ESRCH);
  EXPECT_EQ(h->executable(), std::nullopt);
  EXPECT_EQ(h->real_uid(), std::nullopt);
  // A pid that has been reaped can no longer be opened.
  EXPECT_FALSE(process::ProcessHandle::open(child).has_value());
}

}  // namespace
