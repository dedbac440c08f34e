/*
 * Starts programs as child processes on Linux and inspects processes already running. run()
 * resolves the program, spawns it in a process group of its own, with input from a memory file or
 * /dev/null and output on two pipes. It then polls those pipes and a pidfd until the output ends
 * and the child exits, a timeout passes, or a drain window after exit runs out, kills the group if
 * needed and reaps last. Stream reads a child's combined output through a pipe or pseudo-terminal,
 * with an eventfd to break a blocked read, and start_detached double-forks into a new session.
 * ProcessHandle keeps a pidfd and reads /proc, keeping an answer only if the process still lives
 * afterward.
 */
#include "velmor/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

// Used whenever no environment is given: ExecArrays::env() falls back to it, and
// current_environment() parses it.
extern char** environ;

namespace velmor::process {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void raise_start_error(const std::string& what, int error_number) {
  throw StartError(what + ": " + std::strerror(error_number), error_number);
}

// Closes a descriptor once, whatever happens in between.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  // A self-move is harmless: release() empties fd_ first, so reset() closes nothing and takes the
  // same descriptor back.
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Every descriptor we hand to a child sits above 2, so that placing it on 0, 1 or 2 can never
// clobber another one (a host may have closed its own standard streams).
Fd above_stdio(int fd, const char* what) {
  // A negative fd means the call that made it failed, so errno still holds that call's error.
  if (fd < 0) raise_start_error(what, errno);
  if (fd > 2) return Fd(fd);
  // Takes the lowest free descriptor from 3 up (fd 1 becomes 3 if 3 is free); errno is saved
  // before close() can change it.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  if (moved < 0) raise_start_error(what, saved);
  return Fd(moved);
}

Fd open_null() { return above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC), "cannot open /dev/null"); }

std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) raise_start_error("cannot create a pipe", errno);
  // Both ends are owned by Fd first, so if moving one of them throws, the other is still closed.
  Fd r(fds[0]), w(fds[1]);
  return {above_stdio(r.release(), "cannot create a pipe"), above_stdio(w.release(), "cannot create a pipe")};
}

// An exit code stays 0–255, a death by signal turns negative (SIGKILL gives -9), and any other
// status is passed on raw.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(status);
}

// argv and envp as execve wants them, built before any fork.
struct ExecArrays {
  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
  // An empty envp means no environment was given; a given one, even an empty map, always ends in
  // nullptr and so is never empty.
  char** env() { return envp.empty() ? environ : envp.data(); }
};

ExecArrays exec_arrays(const Argv& argv, const std::optional<Environment>& env) {
  ExecArrays a;
  // The pointers point into the caller's strings, so argv must outlive these arrays.
  for (const auto& s : argv) a.argv.push_back(const_cast<char*>(s.c_str()));
  a.argv.push_back(nullptr);
  if (env) {
    for (const auto& [k, v] : *env) a.env_strings.push_back(k + "=" + v);
    // Pointers are taken only after every push, so no reallocation of env_strings can leave them
    // dangling.
    for (auto& s : a.env_strings) a.envp.push_back(s.data());
    a.envp.push_back(nullptr);
  }
  return a;
}

std::optional<std::string> resolve(const Argv& argv, const std::optional<Environment>& env) {
  if (argv.empty()) throw ValueError("an empty argument vector cannot be run");
  // execve ends each string at a NUL, so the child would be given other words than these.
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  for (const std::string& arg : argv)
    if (has_nul(arg)) throw ValueError("embedded null byte in an argument");
  if (env)
    for (const auto& [name, value] : *env)
      if (has_nul(name) || has_nul(value)) throw ValueError("embedded null byte in the environment");
  return find_program(argv[0], env);
}

enum class Group { own_process_group, new_session };

// posix_spawn with the guarantees of the header: given standard streams, nothing else
// inherited, default signal handling. Returns the pid, std::nullopt for a vanished program.
std::optional<pid_t> spawn(const std::string& path, const Argv& argv, const std::optional<Environment>& env,
                           int in, int out, int err, Group group, int cwd_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The child changes directory before exec, which is why open_working_dir makes a relative
  // program path absolute.
  if (cwd_fd >= 0) posix_spawn_file_actions_addfchdir_np(&fa, cwd_fd);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  // Runs after the dup2 actions, so the sources, all above 2, are copied onto 0–2 before every
  // descriptor from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default handling for all signals: blocked or ignored signals of this process
  // do not reach the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == Group::own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child lead a new group whose id is its pid, so kill(-pid) reaches it and
    // every descendant that stays in the group.
    posix_spawnattr_setpgroup(&attr, 0);
  } else {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr, flags);
  ExecArrays arrays = exec_arrays(argv, env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, arrays.argv.data(), arrays.env());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The program vanished between lookup and exec: reported as not found rather than as an error.
  if (rc == ENOENT) return std::nullopt;
  if (rc != 0) raise_start_error(argv[0], rc);
  return pid;
}

Fd input_from(const std::string& bytes) {
  // A memory file rather than a pipe: nothing to feed while reading, and no SIGPIPE when the
  // child does not read it all.
  Fd fd = above_stdio(::memfd_create("velmor-input", MFD_CLOEXEC), "cannot hold the input");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise_start_error("cannot hold the input", errno);
    done += static_cast<size_t>(n);
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

struct Capture {
  Fd fd;
  std::string* data;
  bool* truncated;
  size_t cap;
  // Reads what is there; false at the end of output.
  bool read_once() {
    char buf[65536];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      fd.reset();
      return false;
    }
    // With cap 10, 8 bytes held and 5 read: room 2, keep 2, and the output is marked truncated.
    size_t room = cap > data->size() ? cap - data->size() : 0;
    size_t keep = std::min(room, static_cast<size_t>(n));
    data->append(buf, keep);
    if (keep < static_cast<size_t>(n)) *truncated = true;
    return true;
  }
};

// -1 where the system call is unknown; run() then polls every 20 ms to notice the exit.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// The child's working directory, opened here: a directory that cannot be entered is a start
// error of its own (the child's chdir would fail with ENOENT, which reads as a missing
// program). A program found by a relative path is made absolute first, as it was looked up
// from this process's directory.
Fd open_working_dir(const std::filesystem::path& dir, std::string& program_path) {
  Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) raise_start_error("cannot enter the working directory '" + dir.string() + "'", errno);
  if (!program_path.starts_with('/')) program_path = std::filesystem::absolute(program_path).string();
  return fd;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name, const std::optional<Environment>& env) {
  // A name with a slash is only checked to exist; ENOENT or ENOTDIR mean not found, any other stat
  // error raises.
  if (name.empty()) return std::nullopt;
  struct stat st {};
  if (name.find('/') != std::string::npos) {
    if (::stat(name.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      raise_start_error(name, errno);
    }
    return name;
  }
  // Used when PATH is unset, in the given environment or, when none is given, in this process's.
  std::string path = "/bin:/usr/bin";
  if (env) {
    if (auto it = env->find("PATH"); it != env->end()) path = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  bool seen_unrunnable = false;
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry means the current directory: PATH "a::b" tries a/name, ./name, b/name.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      seen_unrunnable = true;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Something of that name exists but none of them is runnable, so this is reported as EACCES
  // rather than as not found.
  if (seen_unrunnable) raise_start_error(name, EACCES);
  return std::nullopt;
}

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Entries without '=' are skipped.
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));  // the first of duplicates wins, as getenv
  }
  return env;
}

Result run(const Argv& argv, const Options& options) {
  Result result;
  result.argv = argv;
  auto path = resolve(argv, options.env);
  if (!path) {
    result.outcome = Outcome::not_found;
    return result;
  }
  // Opened before the pipes and spawn, since it may rewrite *path.
  Fd cwd = options.cwd ? open_working_dir(*options.cwd, *path) : Fd();
  Fd in = options.input ? input_from(*options.input) : open_null();
  auto [out_r, out_w] = make_pipe();
  auto [err_r, err_w] = make_pipe();
  auto pid = spawn(*path, argv, options.env, in.get(), out_w.get(), err_w.get(), Group::own_process_group, cwd.get());
  if (!pid) {
    result.outcome = Outcome::not_found;
    return result;
  }
  auto started = Clock::now();
  // The parent closes its copies of the child's ends, so the pipes report end of output once the
  // child and its heirs close theirs.
  in.reset();
  out_w.reset();
  err_w.reset();
  Capture captures[2] = {{std::move(out_r), &result.out, &result.out_truncated, options.output_cap},
                         {std::move(err_r), &result.err, &result.err_truncated, options.output_cap}};
  Fd pidfd(pidfd_open(*pid));
  // The child is reaped only once nothing more is done to its group: until then its pid, and
  // so its group's id, cannot be taken by anyone else.
  bool exited = false;
  std::optional<Clock::time_point> drain_ends;  // once the child has exited, with a drain asked for
  auto note_exit = [&] {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped; si_pid is checked because WNOHANG with nothing exited
    // returns 0 and leaves si_pid at 0.
    if (exited || ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != *pid)
      return;
    exited = true;
    if (options.drain_after_exit) drain_ends = Clock::now() + options.drain_after_exit->at_most;
  };
  auto open_captures = [&] { return bool(captures[0].fd) || bool(captures[1].fd); };
  auto ms_until = [](Clock::time_point t) {
    return std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count());
  };
  bool timed_out = false;
  // Runs until both pipes are closed and the child has exited, unless a timeout or the drain ends
  // it first.
  while (open_captures() || !exited) {
    long long wait_ms = -1;
    if (options.timeout) {
      wait_ms = ms_until(started + *options.timeout);
      if (wait_ms == 0) {
        // After an exit with a drain asked for, reaching the timeout is not a timeout; the outcome
        // keeps its default.
        timed_out = !drain_ends;  // a child that has exited gave its answer
        break;
      }
    }
    // Without a pidfd the exit is noticed only by note_exit(), so poll wakes at least every 20 ms.
    if (!pidfd && !exited) wait_ms = wait_ms < 0 ? 20 : std::min<long long>(wait_ms, 20);
    if (drain_ends) {
      const long long silence = options.drain_after_exit->silence.count(), left = ms_until(*drain_ends);
      if (left == 0) break;  // drained as long as it may be, whatever still comes
      // With silence 100 ms, 30 ms left and no timeout (wait_ms -1), poll waits 30 ms.
      wait_ms = std::min({wait_ms < 0 ? silence : wait_ms, silence, left});
    }
    pollfd fds[3] = {{captures[0].fd.get(), POLLIN, 0},
                     {captures[1].fd.get(), POLLIN, 0},
                     {exited ? -1 : pidfd.get(), POLLIN, 0}};
    // The cap keeps the value in an int; -1 stays -1, an unbounded wait.
    const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    // After the exit, a poll with nothing ready within the silence (or the time left) ends the
    // drain.
    if (drain_ends && ready == 0) break;  // silent (or at the end of its time)
    if (ready < 0 && errno != EINTR) {
      int e = errno;
      ::kill(-*pid, SIGKILL);
      wait_blocking(*pid);
      raise_start_error("cannot watch a child", e);
    }
    for (int i = 0; i < 2; ++i)
      if (fds[i].revents) captures[i].read_once();
    note_exit();
  }
  if (timed_out || drain_ends) {
    ::kill(-*pid, SIGKILL);
    // kill(-pid) misses a child that moved to another group or session.
    if (!exited) ::kill(*pid, SIGKILL);  // also when it left its group
  }
  // Reaped only now, after every signal to its pid and group.
  const int status = wait_blocking(*pid);
  if (timed_out) {
    // The killed group closes its ends at once; a process that left the group may hold them
    // open forever, so take only what arrives in a short moment.
    auto drain_until = Clock::now() + std::chrono::milliseconds(200);
    while (open_captures() && Clock::now() < drain_until) {
      pollfd fds[2] = {{captures[0].fd.get(), POLLIN, 0}, {captures[1].fd.get(), POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i)
        if (fds[i].revents) captures[i].read_once();
    }
    result.outcome = Outcome::timed_out;
    // The return code is -SIGKILL whatever status was reaped.
    result.returncode = -SIGKILL;
    return result;
  }
  result.returncode = status;
  return result;
}

std::unique_ptr<Stream> Stream::start(const Argv& argv, Channel channel, const std::optional<Environment>& env) {
  Fd read_end, write_end;
  if (channel == Channel::pseudo_terminal) {
    // The master is read here and the slave goes to the child; O_NOCTTY keeps either from becoming
    // this process's controlling terminal.
    read_end = above_stdio(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "cannot open a pseudo-terminal");
    char name[256];
    if (::grantpt(read_end.get()) != 0 || ::unlockpt(read_end.get()) != 0 ||
        ::ptsname_r(read_end.get(), name, sizeof name) != 0)
      raise_start_error("cannot open a pseudo-terminal", errno);
    write_end = above_stdio(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC), "cannot open a pseudo-terminal");
  } else {
    std::tie(read_end, write_end) = make_pipe();
  }
  // Written by interrupt(); never read, so once written it stays readable.
  Fd wake = above_stdio(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "cannot create an event");
  auto path = resolve(argv, env);
  if (!path) return nullptr;
  Fd in = open_null();
  // Standard output and error share one end, so the output comes interleaved as written.
  auto pid = spawn(*path, argv, env, in.get(), write_end.get(), write_end.get(), Group::own_process_group);
  if (!pid) return nullptr;
  // The Stream owns the read end and the eventfd; the write end closes on return, so reads end
  // when the child's copies close.
  return std::unique_ptr<Stream>(new Stream(*pid, read_end.release(), wake.release()));
}

Stream::~Stream() {
  // Killing before waiting keeps the destructor from blocking on a child that would not end by
  // itself.
  kill();
  wait();
  ::close(output_fd_);
  ::close(wake_fd_);
}

// Returns an empty string at the end of output, on a poll error, and after interrupt(); since the
// eventfd is never drained, every later call returns empty too.
std::string Stream::read_some(std::size_t max_bytes) {
  std::string chunk(max_bytes, '\0');
  for (;;) {
    pollfd fds[2] = {{output_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) return {};
    ssize_t got = ::read(output_fd_, chunk.data(), max_bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};  // end of output; on a terminal whose other end is gone, EIO
    chunk.resize(static_cast<size_t>(got));
    return chunk;
  }
}

void Stream::interrupt() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Stream::kill() {
  std::lock_guard lock(mutex_);
  // Checked under mutex_, which wait() holds while reaping, so a pid is never signalled after it
  // has been reaped.
  if (status_) return;  // reaped: the pid may belong to someone else now
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

int Stream::wait() {
  {
    std::lock_guard lock(mutex_);
    if (status_) return *status_;
  }
  // Wait for the end without reaping, so that kill() stays safe meanwhile.
  siginfo_t info{};
  // Blocks outside the lock, so kill() can still run during the wait.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  // Only the first caller reaps; later ones get the stored status.
  if (!status_) status_ = wait_blocking(pid_);
  return *status_;
}

std::optional<pid_t> start_detached(const Argv& argv, const std::filesystem::path& log_file,
                                    const std::optional<Environment>& env) {
  auto path = resolve(argv, env);
  if (!path) return std::nullopt;
  Fd null = open_null();
  Fd log = above_stdio(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644),
                       ("cannot open " + log_file.string()).c_str());
  auto [pid_r, pid_w] = make_pipe();
  auto [err_r, err_w] = make_pipe();
  ExecArrays arrays = exec_arrays(argv, env);
  const char* exe = path->c_str();
  // Taken before fork, since only async-signal-safe calls follow it in the children.
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0) max_fd = 65536;

  // Only async-signal-safe calls below fork(): the host may run other threads.
  pid_t middle = ::fork();
  if (middle < 0) raise_start_error(argv[0], errno);
  if (middle == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(null.get(), 0);
      ::dup2(log.get(), 1);
      ::dup2(log.get(), 2);
      ::dup2(err_w.get(), 3);  // the exec-failure report, closed by a successful exec
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
      // Falls back to closing each descriptor one by one when close_range is not available.
      if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
        for (long fd = 4; fd < max_fd; ++fd) ::close(static_cast<int>(fd));
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      // Handlers that cannot be changed, such as SIGKILL's, make sigaction fail without effect.
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      ::execve(exe, arrays.argv.data(), arrays.env());
      int e = errno;
      [[maybe_unused]] ssize_t n = ::write(3, &e, sizeof e);
      ::_exit(127);
    }
    // A failed second fork is reported on the error pipe as an exec failure is.
    if (child < 0) {
      int e = errno;
      [[maybe_unused]] ssize_t n = ::write(err_w.get(), &e, sizeof e);
      ::_exit(1);
    }
    [[maybe_unused]] ssize_t n = ::write(pid_w.get(), &child, sizeof child);
    ::_exit(0);
  }
  // The parent drops its write ends, so its reads end once every child's copy is closed.
  pid_w.reset();
  err_w.reset();
  wait_blocking(middle);
  pid_t child = -1;
  ssize_t got = ::read(pid_r.get(), &child, sizeof child);
  int error_number = 0;
  ssize_t failed;
  // Blocks until the grandchild has exec'd (fd 3 closed) or written its errno.
  while ((failed = ::read(err_r.get(), &error_number, sizeof error_number)) < 0 && errno == EINTR) {
  }
  if (failed == sizeof error_number) {
    // As in run(), a program that vanished before exec is reported as not found.
    if (error_number == ENOENT) return std::nullopt;
    raise_start_error(argv[0], error_number);
  }
  // The middle process ended without sending a pid.
  if (got != sizeof child) raise_start_error(argv[0], ECHILD);
  return child;
}

namespace {

// waitid's id type for a pidfd (P_PIDFD of <linux/wait.h>, whose macros clash with <sys/wait.h>).
constexpr int kIdTypePidfd = 3;

// Reads the whole file; std::nullopt if it cannot be opened or read.
std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
  Fd fd(::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> read_proc_link(pid_t pid, const char* name) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/" + name, ec);
  if (ec) return std::nullopt;
  return target.string();
}

}  // namespace

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
  int fd = pidfd_open(pid);
  if (fd >= 0) return ProcessHandle(pid, fd);
  // No such process gives std::nullopt; any other failure throws.
  if (errno == ESRCH) return std::nullopt;
  throw Error("cannot open process " + std::to_string(pid) + ": " + std::strerror(errno));
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = other.pid_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// A pidfd is readable once the process has ended, so a poll of 0 ms with nothing ready means
// alive; a poll error also counts as ended.
bool ProcessHandle::alive() const {
  pollfd p{fd_, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (n == 0) return true;
  // Ended. Reap it if it is our child; anyone else's zombie is its parent's business.
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(kIdTypePidfd), static_cast<id_t>(fd_), &info, WEXITED | WNOHANG);
  return false;
}

int ProcessHandle::signal(int signal_number) const {
  // Returns 0 on success, otherwise the errno of the call.
  if (::syscall(SYS_pidfd_send_signal, fd_, signal_number, nullptr, 0U) == 0) return 0;
  return errno;
}

template <typename T>
std::optional<T> ProcessHandle::while_alive(std::optional<T> answer) const {
  // The /proc files are read by pid; the pidfd check afterward confirms the process read from was
  // still the one held.
  return answer && alive() ? answer : std::nullopt;
}

std::optional<uid_t> ProcessHandle::real_uid() const {
  std::optional<std::string> status = read_proc_file(pid_, "status");
  if (!status) return std::nullopt;
  size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  // The first number after "Uid:" is the real uid; strtoul skips the tab before it.
  unsigned long uid = std::strtoul(status->c_str() + at + 5, &end, 10);
  if (end == status->c_str() + at + 5) return std::nullopt;
  return while_alive(std::optional<uid_t>(static_cast<uid_t>(uid)));
}

std::optional<std::string> ProcessHandle::executable() const {
  std::optional<std::string> exe = read_proc_link(pid_, "exe");
  constexpr std::string_view deleted = " (deleted)";
  // Strips the suffix the kernel adds to the link of an unlinked executable; a link that is only
  // the suffix is kept whole.
  if (exe && exe->size() > deleted.size() && exe->ends_with(deleted)) exe->resize(exe->size() - deleted.size());
  return while_alive(std::move(exe));
}

std::optional<std::vector<std::string>> ProcessHandle::command_line() const {
  std::optional<std::string> raw = read_proc_file(pid_, "cmdline");
  if (!raw) return std::nullopt;
  std::vector<std::string> args;
  // Arguments are NUL-terminated: "ls\0-l\0" gives {"ls", "-l"} and no empty last element; an
  // empty file gives an empty vector.
  for (size_t start = 0; start < raw->size();) {
    size_t nul = raw->find('\0', start);
    if (nul == std::string::npos) nul = raw->size();
    args.push_back(raw->substr(start, nul - start));
    start = nul + 1;
  }
  return while_alive(std::optional(std::move(args)));
}

std::optional<std::filesystem::path> ProcessHandle::working_directory() const {
  std::optional<std::string> cwd = read_proc_link(pid_, "cwd");
  return while_alive(cwd ? std::optional<std::filesystem::path>(*cwd) : std::nullopt);
}

}  // namespace velmor::process
