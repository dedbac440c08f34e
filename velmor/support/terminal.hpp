#pragma once
// One question for the person at the console.
//
//   std::optional<std::string> answer = terminal::ask_line("Send it to example.com? [y/N] ");
//   if (!answer) ...   // end of input, an input/output error, or Ctrl-C
//
// `ask_line` writes the prompt to standard output (std::cout) and flushes it, then reads one
// line from standard input and answers it as typed, without its line break (a last line
// without one counts as a line). It writes nothing else.
//
// Choices:
// - Standard input is read from its descriptor one byte at a time, so nothing beyond the line
//   is taken away from the host's own later reads.
// - Ctrl-C ends the wait with no line, whichever thread of the host the signal lands on: while
//   asking, a temporary SIGINT handler writes to a pipe that is polled beside standard input;
//   the host's own handler is put back before returning. That pipe's write end is the one
//   process-wide value here (a signal handler can reach nothing else), and one question is
//   asked at a time (a mutex), so two threads never share a prompt.
#include <optional>
#include <string>
#include <string_view>

namespace velmor::terminal {

std::optional<std::string> ask_line(std::string_view prompt);

}  // namespace velmor::terminal
