#include "velmor/support/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <random>
#include <sstream>
#include <utility>

namespace velmor::files {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw Error(what + " '" + path.string() + "': " + std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void fsync_dir(const fs::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());  // best effort: some file systems refuse it
}

using Producer = std::function<void(const ContentSink&)>;

Producer whole(std::string_view data) {
  return [data](const ContentSink& sink) { sink(data); };
}

// Writes and fsyncs what `produce` makes into the open file, then closes it; unlinks it on any
// failure.
void fill_and_close(Fd& fd, const fs::path& temp, const Producer& produce) {
  try {
    produce([&](std::string_view piece) { write_all(fd.get(), piece, temp); });
    if (::fsync(fd.get()) != 0) fail("cannot sync", temp, errno);
    if (::close(fd.release()) != 0) fail("cannot close", temp, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempDigits = 16;

// The name every temporary sibling has: "." + (part of) a file name + ".tmp-" + 16 lower-case
// hexadecimal digits.
bool is_temp_name(std::string_view name) {
  constexpr std::size_t kTail = kTempMark.size() + kTempDigits;
  if (name.size() < 2 + kTail || name.front() != '.') return false;
  const std::string_view tail = name.substr(name.size() - kTail);
  return tail.starts_with(kTempMark) && std::all_of(tail.begin() + kTempMark.size(), tail.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool flock_waiting(int fd) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes `name` while it names `file` and that file has another name; 0, or the errno of the
// refused removal.
int remove_name_of(const fs::path& name, const struct stat& file) {
  struct stat named {};
  if (::lstat(name.c_str(), &named) != 0 || !same_file(named, file) || named.st_nlink < 2) return 0;
  return ::unlink(name.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

// Whether `path` still names the file open as `fd` (no one removed it meanwhile).
bool still_named(const fs::path& path, int fd) {
  struct stat open_file {}, named {};
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(open_file, named);
}

// Whether the temporary `temp`, open with status `st`, is also the file its name is for: a
// publish by hard link whose temporary stayed (its writer killed, or its unlink refused). Its
// removal then leaves that file whole. A name shortened to fit names no such file.
bool second_name_of_its_file(const fs::path& temp, const struct stat& st) {
  const std::string name = temp.filename().string();
  const std::string target = name.substr(1, name.size() - 1 - kTempMark.size() - kTempDigits);
  struct stat named {};
  return ::lstat((temp.parent_path() / target).c_str(), &named) == 0 && same_file(st, named);
}

// Removes the temporary `temp` when no writer holds its lock: its writer was killed before it
// could rename or remove it. Anything else (a live writer's temporary, a symbolic link, a hard
// link of any other file, a directory, a file we may not open) is left alone.
void remove_if_abandoned(const fs::path& temp) {
  // Open for writing where allowed: NFS takes flock for a byte-range lock, which LOCK_EX takes
  // only on a descriptor open for writing.
  constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Fd fd(::open(temp.c_str(), O_WRONLY | kOpen));
  if (fd.get() < 0 && errno == EACCES) fd.reset(::open(temp.c_str(), O_RDONLY | kOpen));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // A writer's temporary has one name only, or a second one that its publish gave it; any
  // other makes it somebody's file.
  if (st.st_nlink != 1 && !second_name_of_its_file(temp, st)) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Locked by us now, so no writer owns it; the name must still be that file (its writer may
  // have renamed it into place just before we locked it).
  if (still_named(temp, fd.get())) ::unlink(temp.c_str());
}

// A new, uniquely named sibling of `path`, created exclusively with `mode` and open as `out`:
// "." + file name + ".tmp-" + 16 random hex digits, the file name shortened when the whole would
// pass the file-name limit. `lock` holds flock LOCK_EX on it, which tells the writers that sweep
// the directory that its writer lives: keep `lock` open until the temporary is renamed or
// removed (`out` may be closed before).
fs::path create_temp_sibling(const fs::path& path, unsigned mode, Fd& out, Fd& lock) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  constexpr std::size_t kNameMax = 255, kAdded = 1 + kTempMark.size() + kTempDigits;
  const std::string base = path.filename().string().substr(0, kNameMax - kAdded);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "." << base << kTempMark << std::hex << std::setfill('0') << std::setw(kTempDigits) << rng();
    fs::path temp = path.parent_path() / name.str();
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) {
      if (errno != EEXIST) fail("cannot create a temporary file beside", path, errno);
      continue;
    }
    if (flock_waiting(fd.get())) {
      // Between the create and the lock another writer's sweep may have found it unlocked and
      // removed it; then this name is lost and another is drawn.
      if (!still_named(temp, fd.get())) continue;
      // A child started meanwhile must not inherit the lock: it would keep a killed writer's
      // temporary from every later sweep for as long as the child lives.
      lock.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    }
    if (lock.get() < 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      fail("cannot lock", temp, err);
    }
    out.reset(fd.release());
    sweep_temporaries(path.parent_path());
    return temp;
  }
  fail("cannot create a temporary file beside", path, EEXIST);
}

// The permission bits of the file at `path`, when one is there.
std::optional<mode_t> existing_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

void publish_by_rename(const fs::path& temp, const fs::path& path, Fd& fd, const Producer& produce) {
  if (auto mode = existing_mode(path)) ::fchmod(fd.get(), *mode);
  fill_and_close(fd, temp, produce);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    fail("cannot replace", path, err);
  }
  fsync_dir(path.parent_path());
}

}  // namespace

// Every writer in a directory clears the temporaries that killed writers left there, so each
// kill costs at most one file until the next write.
void sweep_temporaries(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_temp_name(it->path().filename().native())) remove_if_abandoned(it->path());
}

void replace_atomically(const fs::path& path, std::string_view data, unsigned new_mode) {
  replace_atomically(path, whole(data), new_mode);
}

void replace_atomically(const fs::path& path, const Producer& produce, unsigned new_mode) {
  Fd fd(-1), lock(-1);
  fs::path temp = create_temp_sibling(path, new_mode, fd, lock);
  publish_by_rename(temp, path, fd, produce);
}

void replace_atomically_via(const fs::path& path, const fs::path& temp_path, std::string_view data,
                            unsigned new_mode) {
  Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, new_mode));
  if (fd.get() < 0) fail("cannot create", temp_path, errno);
  publish_by_rename(temp_path, path, fd, whole(data));
}

PendingFile::PendingFile(fs::path path, unsigned mode) : path_(std::move(path)) {
  Fd fd(-1), lock(-1);
  temp_ = create_temp_sibling(path_, mode, fd, lock);
  fd_ = fd.release();
  lock_fd_ = lock.release();
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string Move::why() const {
  const auto told = [](const char* step, int err) { return std::string(step) + " (" + std::strerror(err) + ")"; };
  if (link_error == EEXIST || link_error == ENOENT) return std::strerror(link_error);  // the link's answer says all
  if (link_error != 0) {
    return told("the system refused both the rename without replacing", rename_error) +
           told(" and the hard link in its place", link_error);
  }
  if (error != 0) return told("the rename without replacing failed", error);
  if (unlink_error != 0) {
    return told("the rename without replacing was refused", rename_error) +
           told(" and the hard link in its place made, but the old name could not be removed", unlink_error);
  }
  return "";
}

Move move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int rename_error = errno;
  if (rename_error != EINVAL && rename_error != ENOSYS && rename_error != EOPNOTSUPP && rename_error != EPERM)
    return {.error = rename_error, .rename_error = rename_error};
  // The file linked is what `to` names just after the link; where another process moving names
  // in this folder has already moved it on, what `from` named just before.
  struct stat before {}, after {};
  const bool looked = ::lstat(from.c_str(), &before) == 0;
  if (::link(from.c_str(), to.c_str()) != 0) return {.error = errno, .rename_error = rename_error, .link_error = errno};
  int unlink_error = 0;
  if (::lstat(to.c_str(), &after) == 0) {
    unlink_error = remove_name_of(from, after);
  } else if (looked) {
    unlink_error = remove_name_of(from, before);
  }
  return {.rename_error = rename_error, .unlink_error = unlink_error};
}

int remove_second_name(const fs::path& name, const fs::path& other) {
  struct stat file {};
  return ::lstat(other.c_str(), &file) == 0 ? remove_name_of(name, file) : 0;
}

void PendingFile::publish(std::string_view data) {
  Fd fd(std::exchange(fd_, -1));
  if (fd.get() < 0) throw Error("file already published: '" + path_.string() + "'");
  fill_and_close(fd, temp_, whole(data));
  // The rename that never replaces gives the file its name and takes the temporary's in one
  // step, so a writer killed at any point leaves the file under one name only (but where the
  // link stands in for it: move_without_replacing).
  const Move move = move_without_replacing(temp_, path_);
  if (move.error != 0) ::unlink(temp_.c_str());
  temp_.clear();
  ::close(std::exchange(lock_fd_, -1));
  if (move.error == EEXIST) throw FileExistsError("file already exists: '" + path_.string() + "'");
  if (move.error != 0) throw Error("cannot create '" + path_.string() + "': " + move.why());
  fsync_dir(path_.parent_path());
}

void create_exclusive(const fs::path& path, std::string_view data, unsigned mode) {
  PendingFile(path, mode).publish(data);
}

std::optional<std::string> read_if_exists(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open", path, errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string read(const fs::path& path) {
  auto text = read_if_exists(path);
  if (!text) throw FileNotFoundError("No such file or directory: '" + path.string() + "'");
  return *text;
}

}  // namespace velmor::files
