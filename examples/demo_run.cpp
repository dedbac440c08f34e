#include "demo_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <streambuf>
#include <thread>
#include <vector>

#include "velmor/core/server_process.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/process.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::process::ProcessHandle;

constexpr const char* kServerProgram = "velmor_example_mcp_server";
constexpr int kInterruptingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Set once, by begin_run, before any other thread runs.
fs::path run_folder;
fs::path run_home;
fs::path run_program;  // this program's executable

// --- The console ---------------------------------------------------------------------------------

// Standard output as the demonstration writes it: a line is written when it is whole (flushed at
// once), each path under the run's folder made relative to it (the library's notices give whole
// paths). close() ends the story's lines: from then on only write_last() writes, and a line that
// another thread left unfinished is dropped. Any thread may write.
class Console : public std::streambuf {
 public:
  // Takes over `stream`'s output, until give_back().
  void open(std::ostream& stream) { output_ = stream.rdbuf(this); }
  void give_back(std::ostream& stream) { stream.rdbuf(output_); }
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void write_last(const std::string& lines) {
    const std::lock_guard lock(mutex_);
    output_->sputn(lines.data(), static_cast<std::streamsize>(lines.size()));
    output_->pubsync();
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const std::lock_guard lock(mutex_);
    put(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    const std::lock_guard lock(mutex_);
    for (std::streamsize i = 0; i < size; ++i) put(text[i]);
    return size;
  }

 private:
  void put(char c) {
    line_ += c;
    if (c != '\n') return;
    if (!closed_) {
      const std::string inside = run_folder.string() + "/";
      for (size_t at; (at = line_.find(inside)) != std::string::npos;) line_.erase(at, inside.size());
      output_->sputn(line_.data(), static_cast<std::streamsize>(line_.size()));
      output_->pubsync();
    }
    line_.clear();
  }

  std::mutex mutex_;
  std::streambuf* output_ = nullptr;
  bool closed_ = false;
  std::string line_;
};
Console console;

// --- Signals -------------------------------------------------------------------------------------

// The signal that interrupted the run, once the signal thread marked it; 0 before.
std::atomic<int> interrupting_signal{0};

// An interrupting signal sent and not yet taken by the signal thread; 0 when none is.
int pending_signal() {
  sigset_t pending;
  sigpending(&pending);
  for (int s : kInterruptingSignals)
    if (sigismember(&pending, s) == 1) return s;
  return 0;
}

// --- Processes as /proc shows them ---------------------------------------------------------------

// Field `number` (from 1, as proc(5) counts them; 3 or more) of process `pid`'s stat line; none
// when it has ended.
std::optional<unsigned long long> stat_field(pid_t pid, int number) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t name_end = stat.rfind(')');  // the name, in parentheses, may hold anything
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i <= number && fields >> field; ++i) {
    if (i == number) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

// The start time of process `pid` in clock ticks since boot, which tells it from a later process
// given the same PID.
std::optional<unsigned long long> start_time(pid_t pid) { return stat_field(pid, 22); }

// The parent of process `pid`; 0 when it has ended or cannot be read.
pid_t parent_of(pid_t pid) { return static_cast<pid_t>(stat_field(pid, 4).value_or(0)); }

// --- The run's claim on its folder ---------------------------------------------------------------

std::string host_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The record a run keeps in its claim: "PID START-TIME HOST".
std::string this_run_record() {
  return std::to_string(::getpid()) + " " + std::to_string(start_time(::getpid()).value_or(0)) + " " + host_name() + "\n";
}

// Whether `record` names a run that may still be live: one on this host whose process still
// runs, or one on another host, which cannot be judged from here.
bool names_a_live_run(const std::string& record) {
  std::istringstream fields(record);
  long pid = 0;
  unsigned long long ticks = 0;
  std::string host;
  if (!(fields >> pid >> ticks >> host) || pid <= 0) return false;
  if (host != host_name()) return true;
  return pid != ::getpid() && start_time(static_cast<pid_t>(pid)) == ticks;
}

// begin_run's claim on `folder` through the file `claim`: std::nullopt when claimed, else why not.
std::optional<std::string> claim_folder(const fs::path& folder, const fs::path& claim) {
  const int fd = ::open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot open " + claim.string() + ": " + std::strerror(errno);
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  const bool busy = !locked && errno == EWOULDBLOCK;
  std::string record(128, '\0');
  const ssize_t n = ::pread(fd, record.data(), record.size(), 0);
  record.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (busy || (!locked && names_a_live_run(record))) {
    ::close(fd);
    const std::string pid = record.substr(0, record.find(' '));
    return folder.string() + " is in use by another run of the demonstration" + (pid.empty() ? "" : " (pid " + pid + ")") +
           "; it runs once at a time from one build" +
           (busy ? "" : " (the lock was refused; remove " + claim.string() + " if no run is live)");
  }
  const std::string mine = this_run_record();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, mine.data(), mine.size(), 0) != static_cast<ssize_t>(mine.size())) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return "cannot write " + claim.string() + ": " + why;
  }
  return std::nullopt;  // the descriptor stays open: the lock lasts as long as this process
}

// --- Replacing the folder ------------------------------------------------------------------------

// Why `entry` cannot be removed whatever the permissions say (root included): it is marked
// immutable or append-only (chattr); none when it is not, or its marks cannot be read.
std::optional<std::string> marked_against_removal(const fs::path& entry) {
  struct statx marks {};
  if (::statx(AT_FDCWD, entry.c_str(), AT_SYMLINK_NOFOLLOW, 0, &marks) != 0) return std::nullopt;
  const auto marked = [&marks](unsigned long long mark) { return (marks.stx_attributes_mask & marks.stx_attributes & mark) != 0; };
  if (marked(STATX_ATTR_IMMUTABLE)) return entry.string() + " is marked immutable";
  if (marked(STATX_ATTR_APPEND)) return entry.string() + " is marked append-only";
  return std::nullopt;
}

// Why this process cannot change the entries of folder `folder` as `needed` asks (access(2)'s
// bits: a read-only file system refuses too), or the folder is marked against their removal.
std::optional<std::string> cannot_change_entries(const fs::path& folder, int needed) {
  if (std::optional<std::string> why = marked_against_removal(folder)) return why;
  if (::access(folder.c_str(), needed) != 0) return folder.string() + " cannot be changed by this user (" + std::strerror(errno) + ")";
  return std::nullopt;
}

// Why this process cannot remove `folder` and make it again, or none, as far as the system tells
// before anything is removed: its parent takes entries out and in, and every folder under it
// (itself included) can be listed and emptied, with no entry marked against removal. A folder
// that another user made (a run with sudo, say) or a read-only build folder fails here. What
// this does not foresee (a sticky folder's entries of other users, a change made meanwhile by
// someone else) still fails the removal itself, which begin_run refuses in words too.
std::optional<std::string> why_not_replaceable(const fs::path& folder) {
  if (std::optional<std::string> why = cannot_change_entries(folder.parent_path(), W_OK | X_OK)) return why;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(folder, error);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (error) return folder.string() + ": " + error.message();
  if (status.type() != fs::file_type::directory) return marked_against_removal(folder);
  if (std::optional<std::string> why = cannot_change_entries(folder, R_OK | W_OK | X_OK)) return why;
  // A symbolic link inside is an entry to remove, never a folder to look into.
  for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const bool inner_folder = entry->symlink_status(error).type() == fs::file_type::directory;
    if (std::optional<std::string> why =
            inner_folder ? cannot_change_entries(entry->path(), R_OK | W_OK | X_OK) : marked_against_removal(entry->path()))
      return why;
  }
  if (error) return folder.string() + " cannot be read whole: " + error.message();
  return std::nullopt;
}

// --- The run's processes -------------------------------------------------------------------------

// The server program this demonstration stands in with: built beside it, never installed.
fs::path example_server_program() { return run_program.parent_path() / kServerProgram; }

// The name the starts run it by, which the run's end removes.
fs::path program_link() { return run_home / kServerProgram; }

// The PIDs /proc lists, in its order (ascending).
std::vector<pid_t> process_ids() {
  std::vector<pid_t> pids;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// A handle on process `pid`; none when it has ended or cannot be opened.
std::optional<ProcessHandle> opened(pid_t pid) {
  try {
    return ProcessHandle::open(pid);
  } catch (const velmor::Error&) {
    return std::nullopt;
  }
}

// Whether process `pid` has no program any more though it has not ended: it is exiting. A
// process whose program this user may not read (it made itself non-dumpable, or runs a
// set-user-id program) is not: the kernel refuses the look (EACCES) rather than finding nothing.
bool exiting(pid_t pid) {
  char target[1];
  return ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target) < 0 && errno == ENOENT;
}

// The run's MCP servers, the starts of one still under way, and whether a child is exiting. All
// are children of this process, which reaps its orphans: a server past its exec runs the server
// program; a start between its fork and its exec still runs this program (a program a step runs,
// git or lsof, too, for the moment it takes to exec it); an exiting child may be a start's
// intermediate process, whose server comes here once it has ended. Any other child (an orphan a
// step left behind, whatever it runs) is none of these and is left alone.
struct RunProcesses {
  std::vector<ProcessHandle> servers;
  std::vector<ProcessHandle> starts;
  bool exiting = false;
};

RunProcesses processes_of_this_run() {
  const std::string self = run_program.string();
  const std::string server = example_server_program().string();
  RunProcesses run;
  for (const pid_t pid : process_ids()) {
    if (parent_of(pid) != ::getpid()) continue;
    std::optional<ProcessHandle> child = opened(pid);
    if (!child) continue;
    const std::optional<std::string> program = child->executable();
    if (program == server) {
      run.servers.push_back(std::move(*child));
    } else if (program == self) {
      run.starts.push_back(std::move(*child));
    } else if (!program && exiting(pid) && child->alive()) {
      run.exiting = true;
    }
  }
  return run;
}

// Every example server started from `home` that still runs: one an earlier run left behind when
// it was killed. Only our own processes are readable, so nobody else's is found.
std::vector<ProcessHandle> servers_left_in(const fs::path& home) {
  const std::string program = example_server_program().string();
  const std::string marker = "VELMOR_HOME=" + home.string();
  std::vector<ProcessHandle> servers;
  for (const pid_t pid : process_ids()) {
    std::optional<ProcessHandle> server = opened(pid);
    if (!server || server->executable() != program) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string environ{std::istreambuf_iterator<char>(in), {}};
    if (environ.find(std::string(1, '\0') + marker + '\0') == std::string::npos && !environ.starts_with(marker + '\0'))
      continue;
    servers.push_back(std::move(*server));
  }
  return servers;
}

// SIGTERM, then SIGKILL after 5 s; alive() reaps a child of ours.
void stop(const ProcessHandle& server) {
  server.signal(SIGTERM);
  for (int i = 0; i < 50 && server.alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (server.alive()) server.signal(SIGKILL);
}

// The servers of this run that were stopped, or are being stopped: what the last line of an
// interrupted run counts. Either thread adds to it.
class StoppedServers {
 public:
  void add(pid_t pid) {
    const std::lock_guard lock(mutex_);
    pids_.insert(pid);
  }
  size_t count() const {
    const std::lock_guard lock(mutex_);
    return pids_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::set<pid_t> pids_;
};
StoppedServers stopped_servers;

// How long the end keeps looking for the run's processes, beyond the time it gives each server
// to stop: a child that takes longer to exit (stuck in the kernel) is left to it.
constexpr std::chrono::seconds kLookLimit{10};

// Ends every start under way (killed) and stops every server of this run, until two looks in a
// row find none and no child exiting, or kLookLimit: a start's process may move to this process
// (its intermediate parent ended) between the readings of one look. Called once the link is gone,
// so no start can exec the program afterwards.
void stop_servers_of_this_run() {
  const auto give_up = std::chrono::steady_clock::now() + kLookLimit;
  for (int quiet = 0; quiet < 2 && std::chrono::steady_clock::now() < give_up;) {
    const RunProcesses run = processes_of_this_run();
    for (const ProcessHandle& start : run.starts) start.signal(SIGKILL);
    for (const ProcessHandle& server : run.servers) {
      stopped_servers.add(server.pid());
      stop(server);
    }
    const bool found = !run.starts.empty() || !run.servers.empty() || run.exiting;
    quiet = found ? 0 : quiet + 1;
    if (found) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// --- The end -------------------------------------------------------------------------------------

// Held for good by the end's owner; the other thread, coming later, waits here until the
// process ends (a bounded wait: the end is bounded).
std::mutex run_end;

// The end, by its owner: the story says nothing more (a step that ends meanwhile goes untold),
// no start may run the program any more, every server of the run is stopped, then the last
// lines. Returns the signal they tell, read once, so that the exit status agrees with them
// whenever another signal comes.
int end_the_run() {
  console.close();
  std::error_code ignored;
  fs::remove(program_link(), ignored);
  stop_servers_of_this_run();
  const int signal = interruption();
  std::string last;
  if (signal != 0)
    last = "\nInterrupted; MCP servers of this run stopped: " + std::to_string(stopped_servers.count()) + "\n";
  console.write_last(last + "\nEverything the demonstration made is in " + run_folder.string() + "\n");
  return signal;
}

// Stops the server through the library, as a host would, unless a signal came (its probes and
// grace periods would only keep the person waiting). A server the library is asked to stop
// counts as stopped from then on, since a second signal meanwhile ends the run and reports the
// count; the failure of a stop that a signal cut short is not told.
void stop_server_through_the_library() {
  if (interruption() != 0) return;
  for (const ProcessHandle& server : processes_of_this_run().servers) stopped_servers.add(server.pid());
  try {
    const velmor::server_process::ServerStatus s = velmor::server_process::stop_server();
    if (s.error) {
      if (interruption() == 0) std::cout << "\nMCP server: stop failed: " << *s.error << "\n";
    } else if (s.status == "stopped") {
      std::cout << "\nMCP server stopped" << (s.pid ? " (pid " + std::to_string(*s.pid) + ")" : "") << "\n";
    } else {
      std::cout << "\nMCP server: none was running to stop\n";
    }
  } catch (const std::exception& e) {
    if (interruption() == 0) std::cout << "\nMCP server: stop failed: " << e.what() << "\n";
  }
}

// A thread takes the signals. It marks the first one before taking it from the pending ones, so
// that no check between the two misses it; the story's thread stops at its next point of
// interruption. A second one ends the run at once, with 128 + that signal, whatever the story's
// thread is doing (no destructor may run under it), or once the end that thread is making is
// done (it is bounded). The other threads, started later, inherit the mask.
void take_interrupting_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : kInterruptingSignals) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int taken = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (taken < 0) throw velmor::RuntimeError("cannot take the interrupting signals");
  std::thread([taken] {
    for (;;) {
      pollfd ready{taken, POLLIN, 0};
      if (::poll(&ready, 1, -1) != 1) continue;
      const int signal = pending_signal();
      int none = 0;
      const bool first = interrupting_signal.compare_exchange_strong(none, signal);
      signalfd_siginfo info{};
      [[maybe_unused]] const ssize_t n = ::read(taken, &info, sizeof info);
      if (first) continue;
      run_end.lock();
      std::_Exit(128 + end_the_run());
    }
  }).detach();
}

}  // namespace

std::optional<std::string> begin_run(const fs::path& folder, const fs::path& home) {
  if (std::optional<std::string> refused = claim_folder(folder, fs::path(folder.string() + ".lock"))) return refused;
  run_folder = folder;
  run_home = home;
  run_program = ProcessHandle::open(::getpid())->executable().value();
  if (std::optional<std::string> why = why_not_replaceable(folder)) return "cannot replace " + folder.string() + ": " + why.value();
  for (const ProcessHandle& server : servers_left_in(home)) stop(server);
  try {
    fs::remove_all(folder);
    fs::create_directories(home);
    fs::create_symlink(example_server_program(), program_link());
  } catch (const fs::filesystem_error& e) {
    return "cannot replace " + folder.string() + ": " + e.what();
  }
  // The library's start leaves its server to an intermediate process that exits at once: the
  // server then comes here rather than to init, so the run finds it among its children.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw velmor::RuntimeError("cannot become the reaper of the run's servers");
  console.open(std::cout);
  take_interrupting_signals();
  return std::nullopt;
}

int interruption() {
  if (const int marked = interrupting_signal.load()) return marked;
  return pending_signal();
}

void stop_if_interrupted() {
  if (interruption() != 0) throw Interrupted{};
}

void refuse_if_interrupted(const std::string& what) {
  if (interruption() != 0) throw velmor::RuntimeError(what + " refused: the demonstration was interrupted");
}

std::string server_program_to_start() {
  // The library asks for the program to check that a running server is ours too: with a server
  // of the run running, no start is under way, and nothing is refused.
  if (interruption() != 0 && processes_of_this_run().servers.empty()) refuse_if_interrupted("the MCP server's start");
  return program_link().string();
}

int end_run(int status) {
  stop_server_through_the_library();
  run_end.lock();
  const int signal = end_the_run();
  console.give_back(std::cout);
  return signal != 0 ? 128 + signal : status;
}
