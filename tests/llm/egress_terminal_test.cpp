// The consent question on a real pseudo-terminal: the helper program has it as its controlling
// terminal, so the probe, the question and Ctrl-C run as they do for a person.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_home.hpp"
#include "support/testkit.hpp"

using ::testing::HasSubstr;

namespace {

// Reads the terminal until `text` has appeared (or, with an empty text, until the program
// ends), waiting at most ten seconds between bytes.
bool read_until(int master, std::string& seen, const std::string& text) {
  while (text.empty() || seen.find(text) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return text.empty();  // EIO once the program has ended
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(EgressTerminal, AQuestionOnATerminalAgreesToYesAndRefusesEndOfInputAndCtrlC) {
  velmor::testkit::EnvGuard env;
  env.unset("VELMOR_LLM_EGRESS");
  const std::string program = velmor::testkit::tool_path("egress_ask");
  struct Case {
    std::string typed;
    std::string decision;
  };
  for (const Case& c : std::vector<Case>{
           {"YES\n", "ok=1 message="},
           {"\x04", "ok=0 message=not sent (you did not confirm)"},
           {"\x03", "ok=0 message=not sent (you did not confirm)"},
       }) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "http://me:secret@example.com:11434", "assess", nullptr);
      ::_exit(127);
    }
    std::string seen;
    const bool asked = read_until(master, seen, "[y/N] ");
    if (asked) (void)!::write(master, c.typed.data(), c.typed.size());
    const bool ended = read_until(master, seen, "");
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);

    EXPECT_TRUE(asked && ended) << seen;
    EXPECT_THAT(seen, HasSubstr("\u26a0 assess would send the regulation document and the release's facts to "
                                "example.com (a remote LLM endpoint).\r\nSend it to example.com? [y/N] "));
    EXPECT_THAT(seen, HasSubstr(c.decision + "\r\n")) << c.typed;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  }
}

}  // namespace
