#pragma once
// Child processes, started from an argument vector and never through a shell.
//
//   auto r = process::run({"docker", "image", "inspect", image}, {.timeout = 5s});
//   if (r.outcome == process::Outcome::not_found) ...      // no such program on PATH
//   if (r.outcome == process::Outcome::timed_out) ...      // killed and reaped
//   if (r.returncode == 0) use(r.out);                      // raw bytes; see text::decode_utf8
//
//   // Docker's progress bars need a terminal: one child, its output read as it comes.
//   auto s = process::Stream::start(argv, process::Channel::pseudo_terminal);
//   if (!s) ...not found...;
//   while (!(chunk = s->read_some()).empty()) ...;           // from one reader thread
//   s->kill(); s->interrupt();                               // from any thread
//   int status = s->wait();
//
//   pid_t pid = process::start_detached(argv, log_file);     // a server that outlives us
//
//   // Another process, held by a handle that never follows its PID to a newcomer.
//   auto h = process::ProcessHandle::open(pid);              // std::nullopt: no such process
//   if (h && h->real_uid() == ::getuid()) h->signal(SIGTERM);
//   while (h->alive()) ...;                                  // a zombie counts as gone
//
// What every start guarantees:
// - The program is looked up on PATH at each call (the PATH of the child's environment when one
//   is given, else this process's), so a test or a user that changes PATH is obeyed at once.
// - Standard input is /dev/null unless input bytes are given. No other descriptor of this
//   process reaches the child: everything above 2 is closed in the child, so a multi-threaded
//   host that opened a pipe or a terminal without close-on-exec does not leak it.
// - Signal dispositions and the signal mask are reset to the defaults in the child.
// - A working directory that cannot be entered is a StartError, never "program not found".
// - An empty argument vector, or an argument or environment entry holding a NUL byte (which
//   would reach the child cut short), is a ValueError before anything starts.
// - "Program not found" is an outcome (Outcome::not_found, a null Stream); every other start
//   failure (permission denied, not executable, out of resources) raises StartError.
// - Every child is reaped: by run() before it returns, by Stream::wait() or the Stream's
//   destructor, and a detached child is reparented at once (see start_detached).
//
// Choices made here:
// - A child runs in a process group of its own, so a time limit or a kill reaches its
//   grandchildren too (SIGKILL, which a child cannot ignore). A grandchild that left the group
//   (a new session) is out of reach; run() then stops reading instead of waiting for it.
// - Output beyond the cap is read and dropped (the child is never blocked on a full pipe), and
//   the result says it was cut.
// - Exit status: the exit code, or minus the signal number for a child ended by a signal.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmor/support/errors.hpp"

namespace velmor::process {

using Argv = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

// A program that exists but cannot be started, or a start that failed for want of resources.
class StartError : public Error {
 public:
  StartError(const std::string& what, int error_number) : Error(what), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// A copy of this process's environment, taken now.
Environment current_environment();

enum class Outcome { completed, not_found, timed_out };

// Once the child has ended, how long to go on reading outputs that a process it left behind
// may hold open: until they close, stay silent for `silence`, or `at_most` has passed (or the
// time limit, which then no longer counts as a time-out). Then the child's whole group is
// killed, while the child, not yet reaped, still holds the group's id: the kill reaches only
// what it started.
struct Drain {
  std::chrono::milliseconds silence;
  std::chrono::milliseconds at_most;
};

struct Options {
  std::optional<std::chrono::milliseconds> timeout{};  // none: wait as long as it takes
  std::optional<Environment> env{};                    // the child's whole environment
  std::optional<std::string> input{};                  // bytes on standard input
  std::optional<std::filesystem::path> cwd{};          // the child's working directory
  std::size_t output_cap = std::size_t{16} << 20;      // per stream
  // none: once the child has ended, read until its outputs close (see Drain).
  std::optional<Drain> drain_after_exit{};
};

struct Result {
  Outcome outcome = Outcome::completed;
  Argv argv;
  int returncode = 0;  // valid when completed
  std::string out;     // what was read, also after a time-out
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs argv to its end (or its time limit) with both outputs captured. After a time-out the
// whole process group has been killed and the child reaped; the call returns within about the
// limit plus the time the kernel needs to deliver SIGKILL.
Result run(const Argv& argv, const Options& options = {});

enum class Channel { pseudo_terminal, pipe };

// One running child whose standard output and standard error share one channel: a
// pseudo-terminal (so the child believes it talks to a terminal) or a pipe.
class Stream {
 public:
  // Null when the program is not found; StartError for every other start failure, including
  // a pseudo-terminal that cannot be opened.
  static std::unique_ptr<Stream> start(const Argv& argv, Channel channel,
                                       const std::optional<Environment>& env = std::nullopt);
  ~Stream();  // kills the group and reaps the child if wait() was never called
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Blocks until the child writes (returns up to max_bytes), its output ends, or interrupt()
  // is called (both return empty). Read errors count as the end. For one reader thread.
  std::string read_some(std::size_t max_bytes = 4096);
  // Makes a blocked or later read_some() return empty at once. Any thread.
  void interrupt();
  // SIGKILL to the child's whole process group, unless it has been reaped. Any thread.
  void kill();
  // Reaps the child: its exit status. Safe to call again (returns the same status).
  int wait();
  pid_t pid() const { return pid_; }

 private:
  Stream(pid_t pid, int output_fd, int wake_fd) : pid_(pid), output_fd_(output_fd), wake_fd_(wake_fd) {}
  pid_t pid_;
  int output_fd_;
  int wake_fd_;
  std::mutex mutex_;  // guards reaping against a concurrent kill()
  std::optional<int> status_;
};

// The executable that a start of `program` would run: a name holding "/" as it is, else the
// first runnable file of that name on the PATH of `env` (else of this process). std::nullopt when
// there is none; StartError when only files that cannot be run carry the name.
std::optional<std::string> find_program(const std::string& program,
                                        const std::optional<Environment>& env = std::nullopt);

// Starts argv in a new session (no controlling terminal, its own process group), standard
// input /dev/null, standard output and error appended to `log_file` (created 0644 when absent).
// It is not our child: an intermediate process starts it and exits at once, so it never becomes
// a zombie of this process and a liveness test with signal 0 tells the truth. Returns its pid,
// or std::nullopt when the program is not found; StartError otherwise.
std::optional<pid_t> start_detached(const Argv& argv, const std::filesystem::path& log_file,
                                    const std::optional<Environment>& env = std::nullopt);

// A running process held through a process file descriptor (pidfd), so that a PID reused by
// another process after this one ended is never signalled or described. What it reads from
// /proc is checked against the handle afterwards: an answer is given only while the process it
// was opened on still runs.
//
// A process that has ended is gone for alive() even while it is a zombie; when the zombie is
// our own child (we started it, or we are PID 1 or a child subreaper that inherited it),
// alive() reaps it.
class ProcessHandle {
 public:
  // std::nullopt when no process has that PID; velmor::Error for any other failure.
  static std::optional<ProcessHandle> open(pid_t pid);
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ~ProcessHandle();

  pid_t pid() const { return pid_; }
  bool alive() const;
  // Delivers `signal_number`: 0 when sent, else the errno (ESRCH once it has ended, EPERM).
  int signal(int signal_number) const;
  // From /proc: the real user id; the executable's path (a trailing " (deleted)" left off, so a
  // program replaced on disk while it runs still names its path); the argument vector; the
  // working directory. std::nullopt when unreadable or when the process has ended.
  std::optional<uid_t> real_uid() const;
  std::optional<std::string> executable() const;
  std::optional<std::vector<std::string>> command_line() const;
  std::optional<std::filesystem::path> working_directory() const;

 private:
  ProcessHandle(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  // `answer` when the process still runs (so it came from this process), else std::nullopt.
  template <typename T>
  std::optional<T> while_alive(std::optional<T> answer) const;
  pid_t pid_;
  int fd_;
};

}  // namespace velmor::process
