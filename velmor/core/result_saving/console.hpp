#pragma once
// The save path's styled console: every line of the save gate and of the target fill.
//
//   console::print("\n  [" + std::string(platform::STYLE_HEADER) + "]│[/] Saving results ...");
//   console::print("  [bold]x[/] " + console::escape(domain));   // a domain "[a]" shows as "[a]"
//
//   {  // in a test: the lines go to a string while the scope lasts
//     std::string out;
//     console::ScopedSink sink({.write = [&](std::string_view line) { out += line; }});
//     ...
//   }
//
// print() renders "[" style "]" ... "[/]" markup (a style starts with a lower-case letter, so
// "[Y/n]" is text) and ends the text with a line break. On a terminal a style is written as
// ANSI escapes (the words bold, dim, italic, underline, reverse and the eight colours,
// "bright_" ones too; other words are ignored); otherwise the markup is dropped. Nothing is
// highlighted on its own. "\[" and "\\" stand for "[" and "\": escape() writes inserted texts
// so, which keeps a "[" from outside from being read as markup.
//
// The sink is standard output (std::cout, flushed after each line, styled when descriptor 1 is
// a terminal) unless one is installed. Each print renders first and then writes its whole line
// in one call under the console's lock, so lines of two threads never interleave; installing a
// sink takes the same lock, so a scope may end while other threads print.
#include <functional>
#include <string>
#include <string_view>

namespace velmor::result_saving::console {

struct Sink {
  std::function<void(std::string_view line)> write;  // one whole line, its line break included
  bool terminal = false;                              // write styles as ANSI escapes
};

void print(std::string_view markup);

// `text` with "\" and "[" escaped, so that print() shows it as it is.
std::string escape(std::string_view text);

// `markup` as print() writes it, without the line break.
std::string render(std::string_view markup, bool terminal);

// Installs `sink` for the lifetime of the object and puts the previous one back after.
class ScopedSink {
 public:
  explicit ScopedSink(Sink sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink previous_;
};

}  // namespace velmor::result_saving::console
