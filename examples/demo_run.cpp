#include "demo_run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
// paths). close_with() writes the last lines; from then on nothing is written, and a line that
// another thread left unfinished is dropped. Any thread may write.
class Console : public std::streambuf {
 public:
  // Takes over `stream`'s output, until give_back().
  void open(std::ostream& stream) { output_ = stream.rdbuf(this); }
  void give_back(std::ostream& stream) { stream.rdbuf(output_); }
  // Writes `last_lines` and closes.
  void close_with(const std::string& last_lines) {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    output_->sputn(last_lines.data(), static_cast<std::streamsize>(last_lines.size()));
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

// The parent of process `pid`; 0 when it has ended or cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t name_end = stat.rfind(')');  // the name, in parentheses, may hold anything
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 1));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// A handle on process `pid`; none when it has ended or cannot be opened.
std::optional<ProcessHandle> opened(pid_t pid) {
  try {
    return ProcessHandle::open(pid);
  } catch (const velmor::Error&) {
    return std::nullopt;
  }
}

// The run's MCP servers, the starts of one still under way, and whether a child is exiting. All
// are children of this process, which reaps its orphans: a server past its exec runs the server
// program; a start between its fork and its exec still runs this program (a program a step runs,
// git or lsof, too, for the moment it takes to exec it); an exiting child has no program any
// more and has not ended.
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
    } else if (!program && child->alive()) {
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

// Ends every start under way (killed) and stops every server of this run, until two looks in a
// row find none and no child exiting: a start's process may move to this process (its
// intermediate parent ended) between the readings of one look. Called once the link is gone, so
// no start can exec the program afterwards.
void stop_servers_of_this_run() {
  for (int quiet = 0; quiet < 2;) {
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
// process ends.
std::mutex run_end;

// The end, by its owner: no start may run the program any more, every server of the run is
// stopped, then the last lines.
void end_the_run() {
  std::error_code ignored;
  fs::remove(program_link(), ignored);
  stop_servers_of_this_run();
  std::string last;
  if (interruption() != 0)
    last = "\nInterrupted; MCP servers of this run stopped: " + std::to_string(stopped_servers.count()) + "\n";
  console.close_with(last + "\nEverything the demonstration made is in " + run_folder.string() + "\n");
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
    if (!s.error || interruption() == 0)
      std::cout << "\nMCP server: " << s.status << (s.pid ? " (pid " + std::to_string(*s.pid) + ")" : "")
                << (s.error ? ": " + *s.error : "") << "\n";
  } catch (const std::exception& e) {
    if (interruption() == 0) std::cout << "\nMCP server: stop failed: " << e.what() << "\n";
  }
}

// A thread takes the signals. It marks the first one before taking it from the pending ones, so
// that no check between the two misses it; the story's thread stops at its next point of
// interruption. A second one ends the run at once, with 128 + that signal, whatever the story's
// thread is doing (no destructor may run under it). The other threads, started later, inherit
// the mask.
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
      end_the_run();
      std::_Exit(128 + signal);
    }
  }).detach();
}

}  // namespace

void begin_run(const fs::path& folder, const fs::path& home) {
  run_folder = folder;
  run_home = home;
  run_program = ProcessHandle::open(::getpid())->executable().value();
  for (const ProcessHandle& server : servers_left_in(home)) stop(server);
  fs::remove_all(folder);
  fs::create_directories(home);
  fs::create_symlink(example_server_program(), program_link());
  // The library's start leaves its server to an intermediate process that exits at once: the
  // server then comes here rather than to init, so the run finds it among its children.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw velmor::RuntimeError("cannot become the reaper of the run's servers");
  console.open(std::cout);
  take_interrupting_signals();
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
  refuse_if_interrupted("the MCP server's start");
  return program_link().string();
}

int end_run(int status) {
  stop_server_through_the_library();
  run_end.lock();
  end_the_run();
  console.give_back(std::cout);
  const int signal = interruption();
  return signal != 0 ? 128 + signal : status;
}
