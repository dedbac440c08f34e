/*
 * Builds one growing string section by section: a head with the product and both releases, a
 * COMPOSED block, one LAYER block per changed layer, then the lists of keys only in A or only in
 * B. Each helper ends its own lines, and every block ends with a blank line that the final trim
 * removes when it is last.
 */
#include "velmor/core/releases/diff_text.hpp"

#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"

namespace velmor::releases {

namespace {

constexpr std::size_t kKeyWidth = 22;
constexpr std::size_t kTimestampLength = 19;  // 2026-04-19T10:15:30

std::size_t code_points(std::string_view utf8) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" in two bytes counts
  // as 1; measured after escaping, "\x1b" counts its four shown characters.
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void append_value(std::string& out, const Value& v) { out += text::terminal_safe(pytext::str(v)); }

void append_delta(std::string& out, const std::optional<double>& delta) {
  // Only entries between two numbers carry a delta, so other changes end right after the new
  // value.
  if (delta) out += "  (" + pytext::general(*delta, 6, true) + ")";
}

void append_joined(std::string& out, const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + text::terminal_safe(items[i]);
}

// Two blanks and the key, padded to its field; a longer key moves the rest of the line.
void append_key(std::string& out, const std::string& key) {
  const std::string shown = text::terminal_safe(key);
  out += "  " + shown;
  const std::size_t width = code_points(shown);
  // "mass" gets 18 blanks to reach 22; a key of 22 points or more gets none, and its value follows
  // after a single blank.
  if (width < kKeyWidth) out.append(kKeyWidth - width, ' ');
}

void append_release(std::string& out, std::string_view label, const ReleaseRecord& record) {
  out += label;
  // A release without metadata shows "?" in place of its version and timestamp.
  if (!record.metadata) {
    out += "?  \n";
    return;
  }
  // Cut on code points after decoding, so no multi-byte character is split:
  // "2026-04-19T10:15:30.5+00:00" shows as "2026-04-19T10:15:30".
  const std::u32string timestamp = text::to_utf32(text::decode_utf8(record.metadata->timestamp));
  out += text::terminal_safe(record.metadata->version) + "  " +
         text::terminal_safe(text::to_utf8(std::u32string_view(timestamp).substr(0, kTimestampLength))) + "\n";
}

// " a -> b" and the delta text.
void append_change(std::string& out, const DiffEntry& e) {
  out += " ";
  append_value(out, e.a);
  out += " -> ";
  append_value(out, e.b);
  append_delta(out, e.delta);
}

void append_composed(std::string& out, const std::vector<DiffEntry>& entries) {
  out += "COMPOSED\n";
  for (const DiffEntry& e : entries) {
    append_key(out, e.key);
    append_change(out, e);
    out += "   [";
    // A composed entry with no authoring layer shows as "[?]".
    if (e.layers.empty()) out += "?";
    append_joined(out, e.layers);
    out += "]\n";
  }
  out += "\n";
}

void append_layer(std::string& out, const std::string& name, const std::vector<DiffEntry>& entries) {
  out += "LAYER " + text::terminal_safe(name) + "\n";
  for (const DiffEntry& e : entries) {
    append_key(out, e.key);
    // A null side means the key is absent from that release, since releases hold no null values.
    if (e.a.is_null()) {
      out += " (absent) -> ";
      append_value(out, e.b);
      out += "   [appeared]";
    } else if (e.b.is_null()) {
      out += " ";
      append_value(out, e.a);
      out += " -> (absent)   [removed]";
    } else {
      append_change(out, e);
    }
    out += "\n";
  }
  out += "\n";
}

}  // namespace

std::string render_release_diff(const ReleaseDiff& report) {
  // A failure renders only its message, with no head.
  if (!report.ok()) return "error: " + text::terminal_safe(report.error);
  std::string out = "release diff \u2014 " + text::terminal_safe(report.product) + "\n";
  append_release(out, "  from  ", report.a);
  append_release(out, "  to    ", report.b);
  out += "\n";
  if (report.composed.empty() && report.layers.empty() && report.only_in_a.empty() && report.only_in_b.empty()) {
    return out + "  nothing changed";
  }
  if (!report.composed.empty()) append_composed(out, report.composed);
  for (const auto& [name, entries] : report.layers) append_layer(out, name, entries);
  if (!report.only_in_a.empty()) {
    out += "  removed entirely: ";
    append_joined(out, report.only_in_a);
    out += "\n";
  }
  if (!report.only_in_b.empty()) {
    out += "  added: ";
    append_joined(out, report.only_in_b);
    out += "\n";
  }
  // Removes the blank line left by the last block and the final line feed.
  out.resize(text::rstrip(out).size());
  return out;
}

}  // namespace velmor::releases
