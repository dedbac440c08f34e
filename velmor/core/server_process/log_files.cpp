#include "velmor/core/server_process/log_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "velmor/platform/paths.hpp"
#include "velmor/support/text.hpp"

namespace velmor::server_process {
namespace fs = std::filesystem;

namespace {

std::string backup(const fs::path& log, int64_t number) { return log.string() + "." + std::to_string(number); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  return ::link(from.c_str(), to.c_str()) == 0 && ::unlink(from.c_str()) == 0;
}

// Where the last `lines` lines of `data` begin, or none when `data` (the end of the file from
// `data_at_file_start` on, or not) holds fewer breaks than that.
std::optional<size_t> tail_start(const std::string& data, size_t lines, bool data_at_file_start) {
  if (lines == 0) return data.size();
  size_t end = data.size();  // the final break ends the last line and adds none
  if (data.ends_with("\r\n")) {
    end -= 2;
  } else if (data.ends_with('\n') || data.ends_with('\r')) {
    end -= 1;
  }
  size_t found = 0;
  for (size_t i = end; i > 0; --i) {
    const char c = data[i - 1];
    if (c != '\n' && c != '\r') continue;
    if (++found == lines) return i;
    if (c == '\n' && i >= 2 && data[i - 2] == '\r') --i;  // "\r\n" is one break
  }
  if (data_at_file_start) return 0;
  return std::nullopt;
}

}  // namespace

fs::path server_log_file() { return platform::velmor_home() / "logs" / "mcp-server.log"; }

void rotate_log_file(const fs::path& path, int64_t max_bytes, std::optional<int64_t> keep) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < max_bytes) return;
  int64_t first_shifted;  // the shift runs from here down to 1
  if (keep) {
    const std::string last = backup(path, *keep);
    if (exists(last) && ::unlink(last.c_str()) != 0) return;
    first_shifted = *keep > 0 ? *keep - 1 : 0;  // no shift below 1, and no overflow at the lowest keep
  } else {
    int64_t missing = 1;
    while (exists(backup(path, missing))) ++missing;
    first_shifted = missing - 1;
  }
  for (int64_t i = first_shifted; i >= 1; --i) {
    const std::string from = backup(path, i);
    if (exists(from) && !move_no_replace(from, backup(path, i + 1))) return;
  }
  const std::string newest = backup(path, 1);
  if (keep && *keep <= 0) {
    ::rename(path.c_str(), newest.c_str());
  } else {
    move_no_replace(path.string(), newest);
  }
}

std::string log_tail(const fs::path& path, size_t lines) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return "";
  }
  constexpr off_t kChunk = 8192;
  std::string data;  // the file from `offset` to its end
  off_t offset = st.st_size;
  std::optional<size_t> start;
  while (!start) {
    const off_t from = offset > kChunk ? offset - kChunk : 0;
    std::string chunk(static_cast<size_t>(offset - from), '\0');
    size_t got = 0;
    while (got < chunk.size()) {
      ssize_t n = ::pread(fd, chunk.data() + got, chunk.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < chunk.size()) {  // shrank or failed while we read
      ::close(fd);
      return "";
    }
    data.insert(0, chunk);
    offset = from;
    start = tail_start(data, lines, offset == 0);
  }
  ::close(fd);
  std::string tail = text::universal_newlines(text::decode_utf8(std::string_view(data).substr(*start)));
  if (!tail.empty() && tail.back() == '\n') tail.pop_back();
  return tail;
}

}  // namespace velmor::server_process
