#include "velmor/support/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <thread>

namespace velmor::terminal {
namespace {

// Write end of the interrupt pipe while a question is open, -1 otherwise.
std::atomic<int> interrupt_fd{-1};
// Handlers between reading interrupt_fd and finishing their write. The handler may run on any
// thread, so the pipe is closed only once none is left: a late write could otherwise land on a
// descriptor number another thread has reused meanwhile.
std::atomic<int> handlers_inside{0};

void on_interrupt(int) {
  const int saved = errno;
  handlers_inside.fetch_add(1);
  if (int fd = interrupt_fd.load(); fd >= 0) {
    char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  handlers_inside.fetch_sub(1);
  errno = saved;
}

// The interrupt pipe and the temporary SIGINT handler, undone in reverse order.
class InterruptWatch {
 public:
  InterruptWatch() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    interrupt_fd.store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
  }
  ~InterruptWatch() {
    if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
    interrupt_fd.store(-1);
    while (handlers_inside.load() != 0) std::this_thread::yield();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  int read_fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction previous_ {};
  bool installed_ = false;
};

enum class Next { byte, interrupted, failed };

// Waits until standard input has a byte or the person interrupts.
Next wait_for_input(int interrupt_read_fd) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interrupt_read_fd, POLLIN, 0}};
  const nfds_t count = interrupt_read_fd >= 0 ? 2 : 1;
  while (true) {
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return Next::failed;
    }
    if (count == 2 && fds[1].revents) return Next::interrupted;
    if (fds[0].revents) return Next::byte;  // data, end of input or an error: read() tells
  }
}

}  // namespace

std::optional<std::string> ask_line(std::string_view prompt) {
  static std::mutex one_question;
  std::lock_guard lock(one_question);
  InterruptWatch watch;
  std::cout << prompt << std::flush;

  std::string line;
  while (true) {
    if (wait_for_input(watch.read_fd()) != Next::byte) return std::nullopt;
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace velmor::terminal
