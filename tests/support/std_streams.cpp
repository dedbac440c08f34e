/*
 * Swaps descriptors 0 and 1 for unnamed temporary files. The input file is filled and rewound
 * before the swap. The output file gathers every write and is read back with pread from offset
 * zero, which leaves the shared file position alone. The original descriptors are duplicated first
 * and put back on destruction.
 */
#include "support/std_streams.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

namespace velmor::testkit {
namespace {

// An unnamed temporary file holding `content`, positioned at its start.
int temp_file(const std::string& content) {
  // O_TMPFILE gives a file with no name, so it disappears once its last descriptor closes.
  int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0)
    throw std::runtime_error("cannot make a temporary file");
  return fd;
}

void flush_all() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

StdStreams::StdStreams(const std::string& input) {
  // Flushing before each swap keeps bytes still buffered in std::cout or stdio from landing in the
  // wrong file.
  flush_all();
  const int in = temp_file(input);
  captured_ = temp_file("");
  saved_in_ = ::dup(STDIN_FILENO);
  saved_out_ = ::dup(STDOUT_FILENO);
  ::dup2(in, STDIN_FILENO);
  ::dup2(captured_, STDOUT_FILENO);
  ::close(in);
}

StdStreams::~StdStreams() {
  flush_all();
  ::dup2(saved_in_, STDIN_FILENO);
  ::dup2(saved_out_, STDOUT_FILENO);
  for (int fd : {saved_in_, saved_out_, captured_}) ::close(fd);
}

std::string StdStreams::output() const {
  flush_all();
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(captured_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace velmor::testkit
