#include "velmor/core/server_process/log_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <thread>

#include "velmor/platform/paths.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/text.hpp"

namespace velmor::server_process {
namespace fs = std::filesystem;

namespace {

std::string backup(const fs::path& log, int64_t number) { return log.string() + "." + std::to_string(number); }

// Backup `number` of the chain that starts with the log (number 0).
std::string in_chain(const fs::path& log, int64_t number) { return number == 0 ? log.string() : backup(log, number); }

// Where a capped rotation keeps the backup it drops until its moves have gone through.
// Appended to a string that starts as ".": GCC 12 at -O3 takes a literal + a temporary string
// for overlapping copies (-Wrestrict), which they are not.
std::string set_aside(const fs::path& log, int64_t number) {
  std::string name = ".";
  name += log.filename().string() + "." + std::to_string(number) + ".dropped";
  return (log.parent_path() / name).string();
}

// A backup is present when anything stands under its name, links followed.
bool present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string failed(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Whether a file system may be shared with other hosts, whose rotations a flock here does not
// keep out (NFS with local locks, SMB, CephFS, AFS, 9P, FUSE, Lustre).
bool shared_with_other_hosts(int fd) {
  constexpr unsigned long kShared[] = {0x6969, 0x517B, 0xFF534D42, 0xFE534D42, 0x00C36400,
                                       0x5346414F, 0x6B414653, 0x01021997, 0x65735546, 0x0BD00BD0};
  struct statfs fs {};
  return ::fstatfs(fd, &fs) != 0 ||
         std::ranges::find(kShared, static_cast<unsigned long>(fs.f_type)) != std::end(kShared);
}

// The folder's turn among rotations: flock(2) LOCK_EX on the folder, asked for until
// kLogTurnWait has passed.
class FolderTurn {
 public:
  explicit FolderTurn(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) {
      unsure_ = failed("cannot open the folder", folder.string(), errno) + " to lock it";
      return;
    }
    const auto until = std::chrono::steady_clock::now() + kLogTurnWait;
    for (auto pause = std::chrono::milliseconds(1); ::flock(fd_, LOCK_EX | LOCK_NB) != 0;) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        unsure_ = failed("the lock was refused on", folder.string(), errno);
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) {
        missed_ = "could not take the lock on " + folder.string() + " within " +
                  std::to_string(kLogTurnWait.count()) +
                  " s (held by another process, or by several in turn); not rotated this time";
        return;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(64));
    }
    if (shared_with_other_hosts(fd_))
      unsure_ = folder.string() + " may be shared with other hosts, whose rotations its lock does not keep out";
  }
  ~FolderTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderTurn(const FolderTurn&) = delete;
  FolderTurn& operator=(const FolderTurn&) = delete;

  // Why the turn was not had: not rotated at all.
  const std::optional<std::string>& missed() const { return missed_; }
  // Why no other rotation is known to be kept out; empty when none can run beside this one.
  const std::string& unsure() const { return unsure_; }

 private:
  int fd_;
  std::optional<std::string> missed_;
  std::string unsure_;
};

// How a step of the rotation ended: none to go on; else the rotation stops, and says why
// unless the text is empty (another rotation took the name first, which ends it quietly).
using Stop = std::optional<std::string>;

// What a name that a rotation finds taken is when no rotation puts such a thing there ("a
// directory"); none when it is gone or a regular file, which another rotation may have moved there.
std::optional<std::string> stranger(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return present(name) ? "a symbolic link" : "a symbolic link that leads nowhere";
  return S_ISDIR(st.st_mode) ? "a directory" : "neither a file nor a link";
}

// A move of the rotation. A file under two names is no move: a link made whose source cannot be
// removed is taken back where the folder lets it. A rotation not alone moves no file of two
// names: another rotation may be between its link and its removal, and leaving that file alone
// is what lets each remove only names that it linked elsewhere itself.
Stop move(const std::string& from, const std::string& to, const FolderTurn& turn) {
  struct stat st {};
  if (!turn.unsure().empty() && ::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_nlink > 1) {
    return "cannot move " + from + " to " + to + ": it has " + std::to_string(st.st_nlink) +
           " names, and a rotation not known to run alone moves no file of two names (" + turn.unsure() +
           "): another rotation may be moving it, or one was stopped between adding its new name and removing "
           "the old";
  }
  const files::Move moved = files::move_without_replacing(from, to);
  if (moved.error == EEXIST) {
    const std::optional<std::string> what = stranger(to);
    if (!what) return "";
    return "cannot move " + from + " to " + to + ": " + to + " is " + *what +
           ", which no rotation makes; it stops every rotation until it is removed";
  }
  if (moved.error == ENOENT) return "";
  if (moved.error == 0 && moved.unlink_error == 0) return std::nullopt;
  std::string why = "cannot move " + from + " to " + to + ": " + moved.why();
  if (moved.error != 0) return why;
  if (const int refused = files::remove_second_name(to, from); refused != 0) {
    why += std::string("; taking the link back was refused too (") + std::strerror(refused) + "), so " + to +
           " stays as a second name of " + from;
  }
  return why;
}

// Takes back each name of the chain (log, backups 1 to `last`) that shares its file with the
// name before it: a move that an earlier rotation could not finish, nor take back. Rotating
// over it would give that file one more name at every start.
Stop take_back_second_names(const fs::path& log, int64_t last) {
  struct stat before {};
  bool has_before = false;
  for (int64_t i = 0; i <= last; ++i) {
    const std::string name = in_chain(log, i);
    struct stat st {};
    bool here = ::lstat(name.c_str(), &st) == 0;
    if (here && has_before && S_ISREG(st.st_mode) && st.st_nlink > 1 && st.st_dev == before.st_dev &&
        st.st_ino == before.st_ino) {
      if (::unlink(name.c_str()) != 0) {
        return "cannot take back " + name + ", left by an earlier rotation as a second name of " +
               in_chain(log, i - 1) + ": " + std::strerror(errno);
      }
      here = false;
    }
    before = st;
    has_before = here;
  }
  return std::nullopt;
}

// The rotation, its steps in the header's order.
Stop rotate(const fs::path& path, std::optional<int64_t> keep, const FolderTurn& turn) {
  const std::string log = path.string(), newest = backup(path, 1);
  const bool alone = turn.unsure().empty();
  if (keep && !alone) {
    return "no other rotation is known to be kept out (" + turn.unsure() + "), and keeping " +
           std::to_string(*keep) + " backups removes one";
  }
  int64_t first_shifted;  // the shift runs from here down to 1
  std::optional<std::string> dropped;
  if (keep) {
    first_shifted = *keep > 0 ? *keep - 1 : 0;  // no shift below 1, and no overflow at the lowest keep
    if (Stop stop = take_back_second_names(path, std::max<int64_t>(*keep, 1))) return stop;
    const std::string last = backup(path, *keep);
    struct stat st {};
    if (::stat(last.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return failed("cannot remove", last, EISDIR);
    if (present(last)) {
      dropped = set_aside(path, *keep);
      // One left by a rotation stopped between these steps was dropped already.
      struct stat left {};
      if (::lstat(dropped->c_str(), &left) == 0 && ::unlink(dropped->c_str()) != 0)
        return failed("cannot remove", *dropped, errno);
      if (Stop stop = move(last, *dropped, turn)) return stop;
    }
  } else {
    const auto first_missing = [&] {
      int64_t missing = 1;
      while (present(backup(path, missing))) ++missing;
      return missing;
    };
    if (alone) {
      if (Stop stop = take_back_second_names(path, first_missing() - 1)) return stop;
    }
    first_shifted = first_missing() - 1;
  }
  Stop stop;
  for (int64_t i = first_shifted; i >= 1 && !stop; --i) {
    const std::string from = backup(path, i);
    if (present(from)) stop = move(from, backup(path, i + 1), turn);
  }
  if (!stop && keep && *keep <= 0) {
    if (::rename(log.c_str(), newest.c_str()) != 0 && errno != ENOENT)
      stop = "cannot move " + log + " to " + newest + ": " + std::strerror(errno);
  } else if (!stop) {
    stop = move(log, newest, turn);
  }
  if (dropped) {
    if (stop) {
      move(*dropped, backup(path, *keep), turn);  // back in its place when that is still free
    } else if (::unlink(dropped->c_str()) != 0) {
      stop = failed("rotated, but cannot remove the dropped backup", *dropped, errno);
    }
  }
  return stop;
}

// Reads exactly `size` bytes at `at`; false when fewer arrive (the file shrank) or reading fails.
bool read_exactly(int fd, char* out, size_t size, off_t at) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Where the last `lines` lines of the file's first `size` bytes begin; none when it cannot be
// read. It walks back from the end through one buffer of fixed size, so memory never grows
// and each byte is looked at once, however long the last lines are.
std::optional<off_t> tail_start(int fd, off_t size, size_t lines) {
  if (lines == 0) return size;
  off_t end = size;  // the final break ends the last line and adds none
  char last[2];
  const off_t ending = std::min<off_t>(size, 2);
  if (!read_exactly(fd, last, static_cast<size_t>(ending), size - ending)) return std::nullopt;
  if (ending == 2 && last[0] == '\r' && last[1] == '\n') {
    end -= 2;
  } else if (ending > 0 && (last[ending - 1] == '\n' || last[ending - 1] == '\r')) {
    end -= 1;
  }
  constexpr off_t kBlock = 64 * 1024;
  std::string block(static_cast<size_t>(std::min(kBlock, end)), '\0');
  size_t found = 0;
  bool after_lf = false;  // the next byte is a counted "\n", so a "\r" here is the same break
  for (off_t block_end = end; block_end > 0;) {
    const off_t block_start = std::max<off_t>(0, block_end - kBlock);
    const size_t size_read = static_cast<size_t>(block_end - block_start);
    if (!read_exactly(fd, block.data(), size_read, block_start)) return std::nullopt;
    const std::string_view read(block.data(), size_read);
    if (read.find('\n') == read.npos && read.find('\r') == read.npos) {  // within one line: passed at once
      after_lf = false;
      block_end = block_start;
      continue;
    }
    for (off_t at = block_end; at > block_start; --at) {
      const char c = block[static_cast<size_t>(at - 1 - block_start)];
      if (c != '\n' && c != '\r') {
        after_lf = false;
      } else if (after_lf && c == '\r') {
        after_lf = false;
      } else {
        if (++found == lines) return at;
        after_lf = c == '\n';
      }
    }
    block_end = block_start;
  }
  return 0;
}

}  // namespace

fs::path server_log_file() { return platform::velmor_home() / "logs" / "mcp-server.log"; }

std::optional<std::string> rotate_log_file(const fs::path& path, int64_t max_bytes, std::optional<int64_t> keep) {
  const auto due = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size >= max_bytes;
  };
  if (!due()) return std::nullopt;
  const FolderTurn turn(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  if (turn.missed()) return turn.missed();
  // A rotation that had the turn before this one may have rotated the log already.
  Stop stop = due() ? rotate(path, keep, turn) : std::nullopt;
  if (stop && stop->empty()) stop.reset();
  return stop;
}

std::string log_tail(const fs::path& path, size_t lines) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::optional<off_t> start;
  std::string bytes;
  if (::fstat(fd, &st) == 0) start = tail_start(fd, st.st_size, lines);
  if (start) {
    bytes.resize(static_cast<size_t>(st.st_size - *start));
    if (!read_exactly(fd, bytes.data(), bytes.size(), *start)) start.reset();  // shrank meanwhile
  }
  ::close(fd);
  if (!start) return "";
  std::string tail = text::universal_newlines(text::decode_utf8(bytes));
  if (!tail.empty() && tail.back() == '\n') tail.pop_back();
  return tail;
}

}  // namespace velmor::server_process
