#pragma once
// The text of a release diff, as the command-line tool and the terminal UI show it: they print
// what render_release_diff returns and build none of their own.
//
//   std::cout << releases::render_release_diff(releases::diff_releases(root, "1.0", "1.1")) << "\n";
//
//   release diff — car
//     from  1.0  2026-04-19T10:15:30
//     to    1.1  2026-04-20T08:00:00
//
//   COMPOSED
//     velmor:current:cd      0.3 -> 0.28  (-0.02)   [prototype]
//
//   LAYER prototype
//     velmor:current:cd      0.3 -> 0.28  (-0.02)
//
//     removed entirely: mass
//
// A failure renders as "error: " and its message; a diff without changes as the four head lines
// and "  nothing changed". Lines are joined by line feeds, the trailing white space of the whole
// text removed, no final line feed.
//
// Choices made here:
// - Values show in their plain text form (pytext::str: 0.3, 1e-05, True, texts unquoted); kinds
//   beyond texts, numbers and booleans (vectors, arrays, matrices) as its one-line list form,
//   "[1.0, 2.0, 3.0]", "['a', 'b']".
// - Every text that comes from a release or the path (product, versions, timestamps, keys, layer
//   names, values, the message) goes through text::terminal_safe: a control character other
//   than line feed and tab shows as "\x1b" or "\r" instead of driving the terminal, so a
//   value cannot redraw the screen and hide a change. The timestamp is cut to 19 code points
//   first; a key is padded to 22 code points of what is shown.
#include <string>

#include "velmor/core/releases/diff.hpp"

namespace velmor::releases {

std::string render_release_diff(const ReleaseDiff& report);

}  // namespace velmor::releases
