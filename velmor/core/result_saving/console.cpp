/*
 * Turns bracket markup into ANSI escapes or plain text and writes each finished line to the
 * installed sink or to standard output. render walks the markup once, keeping a stack of the SGR
 * codes of the styles still open. print renders and writes under one process-wide mutex.
 * ScopedSink swaps the shared static sink under that same mutex and puts the previous one back in
 * its destructor, so nested scopes restore in reverse order.
 */
#include "velmor/core/result_saving/console.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

namespace velmor::result_saving::console {
namespace {

// A function-local static is built on first call, so the lock exists before any print, whatever
// the order of static initialisation.
std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

Sink& installed() {  // guarded by console_mutex(); an empty `write` means standard output
  static Sink sink;
  return sink;
}

// The SGR parameters of a style ("bold cyan" -> "1;36"); "" when no word is known.
std::string sgr_codes(std::string_view style) {
  // A colour's index is its offset from the base code: "red" at 1 gives 31, or 91 as "bright_red".
  static constexpr std::array<std::string_view, 8> kColours = {"black", "red",     "green", "yellow",
                                                                "blue",  "magenta", "cyan",  "white"};
  static constexpr std::array<std::pair<std::string_view, int>, 5> kAttributes = {
      {{"bold", 1}, {"dim", 2}, {"italic", 3}, {"underline", 4}, {"reverse", 7}}};
  std::string codes;
  // Codes are joined with ";", so "bold cyan" builds "1" and then "1;36".
  auto add = [&](int code) { codes.append(codes.empty() ? "" : ";").append(std::to_string(code)); };
  while (!style.empty()) {
    // A word runs up to the next space, or to the end. Doubled spaces give empty words, which
    // match nothing.
    const size_t end = std::min(style.find(' '), style.size());
    std::string_view word = style.substr(0, end);
    // The space is dropped too; min keeps remove_prefix in bounds after the last word.
    style.remove_prefix(std::min(end + 1, style.size()));
    for (const auto& [name, code] : kAttributes)
      if (word == name) add(code);
    int base = 30;
    if (word.starts_with("bright_")) word.remove_prefix(7), base = 90;
    for (size_t i = 0; i < kColours.size(); ++i)
      if (word == kColours[i]) add(base + static_cast<int>(i));
  }
  return codes;
}

}  // namespace

std::string render(std::string_view markup, bool terminal) {
  std::string out;
  std::vector<std::string> open;  // SGR parameters of the styles open, outermost first
  auto restyle = [&] {            // after a close: reset, then what is still open
    out += "\x1b[0m";
    for (const std::string& codes : open)
      if (!codes.empty()) out += "\x1b[" + codes + "m";
  };
  for (size_t i = 0; i < markup.size(); ++i) {
    const char c = markup[i];
    // Only "\[" and "\\" are escapes; any other backslash, including one at the very end, stays as
    // text.
    if (c == '\\' && i + 1 < markup.size() && (markup[i + 1] == '[' || markup[i + 1] == '\\')) {
      out += markup[++i];
      continue;
    }
    // A tag starts with a lower-case letter or "/", so "[Y/n]" and "[]" stay text.
    const char next = i + 1 < markup.size() ? markup[i + 1] : '\0';
    const bool tag = c == '[' && ((next >= 'a' && next <= 'z') || next == '/');
    const size_t close = tag ? markup.find(']', i + 1) : std::string_view::npos;
    // A "[" that is not a tag, or has no closing "]", is written as an ordinary character.
    if (close == std::string_view::npos) {
      out += c;
      continue;
    }
    const std::string_view style = markup.substr(i + 1, close - i - 1);
    i = close;
    if (style == "/") {
      // A "[/]" with nothing open is dropped.
      if (open.empty()) continue;
      const bool styled = !open.back().empty();
      open.pop_back();
      // A style with no known word wrote no escape, so closing it writes none. Otherwise a reset
      // followed by the styles still open restores the outer ones.
      if (terminal && styled) restyle();
    } else {
      // Unknown styles are pushed as "" so that each "[/]" still pops its own tag.
      open.push_back(sgr_codes(style));
      if (terminal && !open.back().empty()) out += "\x1b[" + open.back() + "m";
    }
  }
  // Styles left open are reset at the end so they do not carry into the next line.
  if (terminal && std::any_of(open.begin(), open.end(), [](const std::string& codes) { return !codes.empty(); }))
    out += "\x1b[0m";
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // "[a]" becomes "\[a]", which render turns back into "[a]".
    if (c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void print(std::string_view markup) {
  std::lock_guard lock(console_mutex());
  const Sink& sink = installed();
  // An installed sink sets its own terminal flag; standard output is tested with isatty on each
  // print.
  if (sink.write) {
    sink.write(render(markup, sink.terminal) + "\n");
    return;
  }
  std::cout << render(markup, ::isatty(STDOUT_FILENO) == 1) + "\n" << std::flush;
}

ScopedSink::ScopedSink(Sink sink) {
  std::lock_guard lock(console_mutex());
  // The old sink is kept in the object and reinstalled by the destructor.
  previous_ = std::exchange(installed(), std::move(sink));
}

ScopedSink::~ScopedSink() {
  std::lock_guard lock(console_mutex());
  installed() = std::move(previous_);
}

}  // namespace velmor::result_saving::console
