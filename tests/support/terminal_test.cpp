/*
 * Tests terminal::ask_line with the standard streams swapped for files or pipes. The first test
 * checks that exactly one line is consumed and that empty input gives nullopt. The second test
 * checks that SIGINT sent to another thread while the question waits ends the wait with nullopt,
 * that the host's handler is not run, and that the host's handler is installed again afterwards.
 */
#include "velmor/support/terminal.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/std_streams.hpp"

using namespace velmor;

namespace {

TEST(Terminal, AskLineAnswersOneLineAsTypedAndLeavesTheRest) {
  struct Case {
    std::string input;
    std::optional<std::string> line;
    std::string left;
  };
  // Each row gives the input, the line expected and what must stay unread. The second row shows
  // that only the final newline is removed: spaces and the carriage return are kept.
  for (const Case& c : std::vector<Case>{
           {"yes\n", "yes", ""},
           {"  Yes \r\n", "  Yes \r", ""},
           {"\n", "", ""},
           {"no\nmore\n", "no", "more\n"},
           {"last", "last", ""},
           {"", std::nullopt, ""},
       }) {
    testkit::StdStreams streams(c.input);
    const std::optional<std::string> line = terminal::ask_line("Send it? [y/N] ");
    std::string left(64, '\0');
    // Reading what is left straight from descriptor 0 shows ask_line read nothing past its line. A
    // read error, which returns -1, is clamped to an empty string.
    left.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(STDIN_FILENO, left.data(), left.size()))));
    const std::string output = streams.output();
    EXPECT_EQ(line, c.line) << c.input;
    EXPECT_EQ(left, c.left) << c.input;
    EXPECT_EQ(output, "Send it? [y/N] ") << c.input;
  }
}

// Counts the calls to the host handler. It is atomic because the signal handler writes it while
// the test reads it.
std::atomic<int> host_interrupts{0};
void host_handler(int) { ++host_interrupts; }

// Standard input a pipe that stays open (the question waits), standard output a pipe to read.
class PipedStreams {
 public:
  PipedStreams() {
    // The write end in_[1] stays open, so ask_line never sees end of input and stays blocked until
    // it is interrupted.
    if (::pipe(in_) != 0 || ::pipe(out_) != 0) throw std::runtime_error("pipe");
    saved_in_ = ::dup(STDIN_FILENO);
    saved_out_ = ::dup(STDOUT_FILENO);
    ::dup2(in_[0], STDIN_FILENO);
    ::dup2(out_[1], STDOUT_FILENO);
  }
  ~PipedStreams() {
    ::dup2(saved_in_, STDIN_FILENO);
    ::dup2(saved_out_, STDOUT_FILENO);
    for (int fd : {in_[0], in_[1], out_[0], out_[1], saved_in_, saved_out_}) ::close(fd);
  }
  // Reads standard output until it holds `text`.
  void wait_for(const std::string& text) {
    std::string seen;
    char c;
    while (seen.find(text) == std::string::npos && ::read(out_[0], &c, 1) == 1) seen += c;
  }

 private:
  int in_[2], out_[2], saved_in_, saved_out_;
};

TEST(Terminal, ThreadInterruptOnAnotherThreadEndsTheWaitAndTheHostHandlerComesBack) {
  struct sigaction host {}, original {};
  host.sa_handler = host_handler;
  sigemptyset(&host.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &host, &original), 0);

  std::optional<std::optional<std::string>> answer;
  {
    PipedStreams streams;
    std::thread asker([&] { answer = terminal::ask_line("Go? "); });
    streams.wait_for("Go? ");
    ::pthread_kill(::pthread_self(), SIGINT);  // lands on this thread, not on the one waiting
    asker.join();
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_EQ(host_interrupts, 0);

  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, host_handler);
  ::raise(SIGINT);
  EXPECT_EQ(host_interrupts, 1);
  ::sigaction(SIGINT, &original, nullptr);
}

}  // namespace
