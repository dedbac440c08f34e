/*
 * Tests the console module's markup and output routing. render turns bracketed style tags into
 * ANSI escape codes when told it writes to a terminal, and drops them otherwise. print writes to
 * standard output unless a ScopedSink is installed; while one is, the sink gets each finished
 * line, styled by its terminal flag. The thread test shows that every line from concurrent
 * printers reaches exactly one sink whole, while sinks come and go.
 */
#include "velmor/core/result_saving/console.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/std_streams.hpp"

namespace velmor::result_saving::console {
namespace {

TEST(Console, MarkupStyledOnATerminalAndDroppedOtherwise) {
  struct Case {
    std::string markup;
    std::string plain;
    std::string terminal;
  };
  // Closing a nested tag resets the style and then re-emits the enclosing one (\x1b[0m\x1b[31m).
  // Unknown style names produce no codes. Brackets that do not form a tag stay literal, and
  // escape() keeps user text's brackets and backslashes as written.
  const Case cases[] = {
      {"  [bold cyan]│[/] Saving results ...", "  │ Saving results ...", "  \x1b[1;36m│\x1b[0m Saving results ..."},
      {"[red]a [underline]b[/] c[/]", "a b c", "\x1b[31ma \x1b[4mb\x1b[0m\x1b[31m c\x1b[0m"},
      {"[bright_green italic]x", "x", "\x1b[92;3mx\x1b[0m"},
      {"[sparkly]x[/]", "x", "x"},
      {"[Y/n] [] [ ", "[Y/n] [] [ ", "[Y/n] [] [ "},  // not closed by "/]" or empty: shown
      {"  [bold]│[/] " + escape("[red]x\\[/] \\ [") + "]", "  │ [red]x\\[/] \\ []",
       "  \x1b[1m│\x1b[0m [red]x\\[/] \\ []"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.markup, false), c.plain) << c.markup;
    EXPECT_EQ(render(c.markup, true), c.terminal) << c.markup;
  }
}

TEST(Console, StandardOutputUnlessASinkIsInstalled) {
  std::string caught;
  {
    // Supplies empty standard input and captures standard output for this scope.
    testkit::StdStreams streams("");
    print("\n  [bold]│[/] one");
    {
      // While this sink lives, print goes only to it. terminal = true gives it escape codes, and
      // the line arrives with its newline.
      ScopedSink sink({.write = [&](std::string_view line) { caught += line; }, .terminal = true});
      print("[bold]two[/]");
    }
    print("three");
    const std::string out = streams.output();
    EXPECT_EQ(out, "\n  │ one\nthree\n");  // standard output here is a file, not a terminal
  }
  EXPECT_EQ(caught, "\x1b[1mtwo\x1b[0m\n");
}

// Lines of several threads arrive whole while another thread installs and removes a sink.
TEST(ConsoleThread, LinesNeverInterleaveAndSinksChangeWhilePrinting) {
  std::vector<std::string> outer, inner;
  // No escape codes appear in these sinks' lines, so they count as non-terminal.
  ScopedSink outer_sink({.write = [&](std::string_view line) { outer.emplace_back(line); }});
  std::atomic<bool> printing{true};
  // Repeatedly installs and at once destroys an inner sink, so lines go to the outer or inner sink
  // depending on timing.
  std::thread swapper([&] {
    while (printing) ScopedSink sink({.write = [&](std::string_view line) { inner.emplace_back(line); }});
  });
  std::vector<std::thread> printers;
  for (int t = 0; t < 4; ++t)
    printers.emplace_back([t] {
      for (int i = 0; i < 300; ++i) print("[bold]" + std::string(200, static_cast<char>('a' + t)) + "[/]");
    });
  for (std::thread& p : printers) p.join();
  printing = false;
  swapper.join();

  // 4 threads times 300 prints is 1200 lines, each counted in exactly one sink.
  EXPECT_EQ(outer.size() + inner.size(), 4u * 300u);
  for (const auto* lines : {&outer, &inner})
    for (const std::string& line : *lines) {
      // 200 letters plus the newline; the markup is gone.
      ASSERT_EQ(line.size(), 201u);
      EXPECT_EQ(line, std::string(200, line[0]) + "\n");
    }
}

}  // namespace
}  // namespace velmor::result_saving::console
