#include "velmor/core/server_process/log_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "velmor/platform/paths.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/text.hpp"

namespace velmor::server_process {
namespace fs = std::filesystem;

namespace {

std::string backup(const fs::path& log, int64_t number) { return log.string() + "." + std::to_string(number); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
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
    if (exists(from) && files::move_without_replacing(from, backup(path, i + 1)) != 0) return;
  }
  const std::string newest = backup(path, 1);
  if (keep && *keep <= 0) {
    ::rename(path.c_str(), newest.c_str());
  } else {
    files::move_without_replacing(path, newest);
  }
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
