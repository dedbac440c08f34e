// Writing: the block-style emitter of the reference dumper, step for step (its style choice,
// indentation, simple and complex keys, and line folding at 80 columns), so that the bytes
// match what the dynamic-language tools write for the same record.
#include <cmath>

#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"
#include "velmor/support/yaml.hpp"
#include "velmor/support/yaml/resolver.hpp"

namespace velmor::yaml {

namespace {

using detail::Tag;

// Indentation step for nested block collections, and the column past which plain, single- and
// double-quoted text may be folded at a space.
constexpr int kBestIndent = 2;
constexpr size_t kBestWidth = 80;

// YAML 1.1 line breaks are LF, NEL, LS and PS; CR is not one here. is_blank_or_break counts it
// only as blank. 0 also counts as blank, so the 0 that the writers read past the end of the text
// ends a word.
bool is_break(char32_t c) { return c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_blank_or_break(char32_t c) { return c == 0 || c == ' ' || c == '\t' || c == '\r' || is_break(c); }

// One value ready for writing: its UTF-8 text, the same text as code points for analysis and
// writing, and its tag. The two implicit flags decide whether the tag must be written before the
// text.
struct Scalar {
  std::string utf8;
  std::u32string text;
  Tag tag;
  bool implicit_plain;   // reads back as `tag` when written plain
  bool implicit_quoted;  // reads back as `tag` when quoted (texts only)
};

// Text that decode_utf8 would change is refused with ValueError, so only text that decodes cleanly
// is converted to code points.
std::u32string decode_strict(std::string_view s) {
  if (text::decode_utf8(s) != s) throw ValueError("cannot write text that is not UTF-8 as YAML");
  return text::to_utf32(s);
}

// A float repr without a point gets ".0" inserted before its exponent. For example, 1e16 has the
// repr "1e+16" and is written "1.0e+16", because the loader's float pattern needs a point. NaN and
// infinities never reach float_repr.
std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string repr = pytext::float_repr(d);
  // 1e+16 would read back as text: the float form needs a point.
  if (repr.find('.') == std::string::npos) {
    size_t e = repr.find('e');
    if (e != std::string::npos) repr.insert(e, ".0");
  }
  return repr;
}

// Lists and mappings throw TypeError here, so callers pass scalars only. implicit_plain holds when
// the resolver reads the written text back as the same tag. For example, the string "yes" resolves
// to Bool, so it cannot be written plain without a tag. Quoted text always reads back as a string,
// so only strings are implicit when quoted.
Scalar represent(const Value& v) {
  Scalar s;
  switch (v.kind()) {
    case Value::Kind::Null: s.utf8 = "null", s.tag = Tag::Null; break;
    case Value::Kind::Bool: s.utf8 = v.as_bool() ? "true" : "false", s.tag = Tag::Bool; break;
    case Value::Kind::Int: s.utf8 = v.int_text(), s.tag = Tag::Int; break;
    case Value::Kind::Float: s.utf8 = float_text(v.as_float()), s.tag = Tag::Float; break;
    case Value::Kind::String: s.utf8 = v.as_string(), s.tag = Tag::Str; break;
    case Value::Kind::Timestamp: s.utf8 = v.timestamp_text(), s.tag = Tag::Timestamp; break;
    default: throw TypeError("not a scalar");
  }
  s.text = decode_strict(s.utf8);
  s.implicit_plain = detail::resolve_plain(s.utf8) == s.tag;
  s.implicit_quoted = s.tag == Tag::Str;
  return s;
}

struct Analysis {
  bool empty = false;
  bool multiline = false;
  bool allow_flow_plain = true;
  bool allow_block_plain = true;
  bool allow_single_quoted = true;
};

// Scans the text once and records which styles can carry it unchanged. An empty text stays allowed
// in block plain, but choose_style still refuses plain for it as a simple key.
Analysis analyze(const std::u32string& s, bool allow_unicode) {
  Analysis a;
  if (s.empty()) {
    a.empty = true;
    a.allow_flow_plain = false;
    return a;
  }
  bool block_indicators = false, flow_indicators = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  // Text starting with "---" or "..." would read as a document marker, so it is never written
  // plain.
  if (s.starts_with(U"---") || s.starts_with(U"...")) block_indicators = flow_indicators = true;
  bool preceded_by_whitespace = true;
  // followed_by_whitespace always describes the character after s[i]. It starts with s[1] and is
  // advanced at the end of each pass by looking at s[i + 2].
  bool followed_by_whitespace = s.size() == 1 || is_blank_or_break(s[1]);
  bool previous_space = false, previous_break = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char32_t ch = s[i];
    if (i == 0) {
      if (std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(ch) != std::u32string_view::npos)
        flow_indicators = block_indicators = true;
      if (ch == '?' || ch == ':') {
        flow_indicators = true;
        if (followed_by_whitespace) block_indicators = true;
      }
      if (ch == '-' && followed_by_whitespace) flow_indicators = block_indicators = true;
    } else {
      if (std::u32string_view(U",?[]{}").find(ch) != std::u32string_view::npos) flow_indicators = true;
      if (ch == ':') {
        flow_indicators = true;
        if (followed_by_whitespace) block_indicators = true;
      }
      if (ch == '#' && preceded_by_whitespace) flow_indicators = block_indicators = true;
    }
    if (is_break(ch)) line_breaks = true;
    // Anything other than LF and printable ASCII is checked here. A character outside the
    // printable Unicode ranges, or any non-ASCII character when allow_unicode is false, marks the
    // text special, which leaves only double quotes.
    if (!(ch == '\n' || (ch >= 0x20 && ch <= 0x7E))) {
      // NEL is left out, unlike in the reference dumper: written plain or single-quoted it is a
      // line break, which reads back as "\n" or a blank; only the double-quoted "\N" keeps it.
      const bool unicode = ((ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD) ||
                            (ch >= 0x10000 && ch < 0x10FFFF)) &&
                           ch != 0xFEFF;
      if (!unicode || !allow_unicode) special = true;
    }
    // Tracks spaces next to breaks. A space after a break or before a break cannot survive the
    // folding of single-quoted text, so either one rules out single quotes below.
    if (ch == ' ') {
      if (i == 0) leading_space = true;
      if (i == s.size() - 1) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break(ch)) {
      if (i == 0) leading_break = true;
      if (i == s.size() - 1) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_whitespace = is_blank_or_break(ch);
    followed_by_whitespace = i + 2 >= s.size() || is_blank_or_break(s[i + 2]);
  }
  // Leading or trailing blanks and breaks would be stripped from plain text when read back.
  if (leading_space || leading_break || trailing_space || trailing_break)
    a.allow_flow_plain = a.allow_block_plain = false;
  if (break_space) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
  if (space_break || special) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
  if (line_breaks) a.allow_flow_plain = a.allow_block_plain = false;
  if (flow_indicators) a.allow_flow_plain = false;
  if (block_indicators) a.allow_block_plain = false;
  a.multiline = line_breaks;
  return a;
}

std::u32string escape(char32_t ch) {
  switch (ch) {
    case 0: return U"\\0";
    case 0x07: return U"\\a";
    case 0x08: return U"\\b";
    case 0x09: return U"\\t";
    case 0x0A: return U"\\n";
    case 0x0B: return U"\\v";
    case 0x0C: return U"\\f";
    case 0x0D: return U"\\r";
    case 0x1B: return U"\\e";
    case '"': return U"\\\"";
    case '\\': return U"\\\\";
    case 0x85: return U"\\N";
    case 0xA0: return U"\\_";
    case 0x2028: return U"\\L";
    case 0x2029: return U"\\P";
    default: break;
  }
  static const char32_t* kHex = U"0123456789ABCDEF";
  const int digits = ch <= 0xFF ? 2 : ch <= 0xFFFF ? 4 : 8;
  std::u32string out = digits == 2 ? U"\\x" : digits == 4 ? U"\\u" : U"\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(ch >> shift) & 0xF];
  return out;
}

// Writes one document into out_ through a few state fields. column_ is the column in code points.
// whitespace_ holds when the last thing written was a space or break. indention_ holds when only
// indentation and indention indicators have been written since the last break. indent_ and
// indents_ are the current indent and its stack.
class Emitter {
 public:
  explicit Emitter(const DumpOptions& options) : options_(options) {}

  // A plain top-level scalar sets open_ended_, so the document end marker follows. For example,
  // the string "a" dumps as "a\n...\n".
  std::string document(const Value& v) {
    node(v, {.root = true});
    write_indent();
    if (open_ended_) {
      write_indicator(U"...", true);
      write_indent();
    }
    return std::move(out_);
  }

 private:
  enum class Style { Plain, Single, Double };
  struct Context {
    bool root = false, sequence = false, mapping = false, simple_key = false;
  };

  // Sets context_ before every node, because scalar() and block_sequence read it rather than
  // taking it as an argument.
  void node(const Value& v, Context context) {
    context_ = context;
    if (v.is_list()) {
      if (v.as_list().empty()) return empty_collection(U"[", U"]");
      return block_sequence(v.as_list());
    }
    if (v.is_mapping()) {
      if (v.as_mapping().empty()) return empty_collection(U"{", U"}");
      return block_mapping(v.as_mapping());
    }
    scalar(represent(v));
  }

  // Enters and leaves flow level and indent around the brackets, so an empty collection is written
  // inline as "[]" or "{}". After a key this gives "key: []".
  void empty_collection(std::u32string_view open, std::u32string_view close) {
    write_indicator(open, true, true);
    ++flow_level_;
    increase_indent(true, false);
    indent_ = pop_indent();
    --flow_level_;
    write_indicator(close, false);
  }

  // A list directly under a mapping key is indentless, giving "key:\n- a". A list inside a list is
  // indented instead, so "- - a" stays on one line, because write_indent pads from column 1 to 2
  // without a break.
  void block_sequence(const List& items) {
    increase_indent(false, context_.mapping && !indention_);
    for (const Value& item : items) {
      write_indent();
      write_indicator(U"-", true, false, true);
      node(item, {.sequence = true});
    }
    indent_ = pop_indent();
  }

  void block_mapping(const Mapping& m) {
    increase_indent(false, false);
    for (const Mapping::Entry* entry : entries(m)) {
      write_indent();
      Scalar key = represent(entry->first);
      Analysis a = analyze(key.text, options_.allow_unicode);
      // A key is simple when its short tag plus text is under 128 code points, it is not empty and
      // it has no break. Any other key uses the "? key" and ": value" form on separate lines.
      const bool simple = detail::short_tag(key.tag).size() + key.text.size() < 128 && !a.empty && !a.multiline;
      if (simple) {
        context_ = {.mapping = true, .simple_key = true};
        scalar(key);
        write_indicator(U":", false);
      } else {
        write_indicator(U"?", true, false, true);
        context_ = {.mapping = true};
        scalar(key);
        write_indent();
        write_indicator(U":", true, false, true);
      }
      node(entry->second, {.mapping = true});
    }
    indent_ = pop_indent();
  }

  // sorted_entries throws TypeError for keys that cannot be compared with each other. The mapping
  // is then written in insertion order.
  std::vector<const Mapping::Entry*> entries(const Mapping& m) const {
    if (options_.sort_keys) {
      try {
        return sorted_entries(m);
      } catch (const TypeError&) {
        // Keys that cannot be ordered keep their order, as the reference dumper does.
      }
    }
    std::vector<const Mapping::Entry*> out;
    for (const auto& e : m) out.push_back(&e);
    return out;
  }

  // The tag is written only when the chosen style would read back as another kind. Keys are
  // written with split false, so a simple key is never folded.
  void scalar(const Scalar& s) {
    const Analysis a = analyze(s.text, options_.allow_unicode);
    const Style style = choose_style(s, a);
    if (!((style == Style::Plain && s.implicit_plain) || (style != Style::Plain && s.implicit_quoted))) {
      std::string tag = detail::short_tag(s.tag);
      write_indicator(std::u32string(tag.begin(), tag.end()), true);
    }
    increase_indent(true, false);
    const bool split = !context_.simple_key;
    switch (style) {
      case Style::Plain: write_plain(s.text, split); break;
      case Style::Single: write_single_quoted(s.text, split); break;
      case Style::Double: write_double_quoted(s.text, split); break;
    }
    indent_ = pop_indent();
  }

  // Plain style needs the text to resolve back to its own tag and a style analysis that allows
  // plain, and a simple key may be neither empty nor multiline in plain. Double quotes are the
  // fallback that can carry any text.
  Style choose_style(const Scalar& s, const Analysis& a) const {
    if (s.implicit_plain && !(context_.simple_key && (a.empty || a.multiline)) &&
        (flow_level_ ? a.allow_flow_plain : a.allow_block_plain))
      return Style::Plain;
    if (a.allow_single_quoted && !(context_.simple_key && a.multiline)) return Style::Single;
    return Style::Double;
  }

  // ---------------------------------------------------------------- writing

  void increase_indent(bool flow, bool indentless) {
    indents_.push_back(indent_);
    if (indent_ < 0)
      indent_ = flow ? kBestIndent : 0;
    else if (!indentless)
      indent_ += kBestIndent;
  }

  int pop_indent() {
    int indent = indents_.back();
    indents_.pop_back();
    return indent;
  }

  // column_ advances by code points, not UTF-8 bytes, so the 80-column fold counts characters.
  void write(std::u32string_view data) {
    for (char32_t c : data) text::append_utf8(out_, c);
    column_ += data.size();
  }

  // A space is added only when one is needed and the last output was not whitespace. indention_
  // stays true only while every indicator since the last break is an indention indicator.
  void write_indicator(std::u32string_view indicator, bool need_whitespace, bool whitespace = false,
                       bool indention = false) {
    if (!whitespace_ && need_whitespace) write(U" ");
    write(indicator);
    whitespace_ = whitespace;
    indention_ = indention_ && indention;
    open_ended_ = false;
  }

  // Starts a new line unless the output is still within the indentation at or before the target
  // column. Then it pads with spaces to the indent.
  void write_indent() {
    const size_t indent = indent_ < 0 ? 0 : static_cast<size_t>(indent_);
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) write_line_break();
    if (column_ < indent) {
      whitespace_ = true;
      out_.append(indent - column_, ' ');
      column_ = indent;
    }
  }

  void write_line_break(char32_t br = '\n') {
    whitespace_ = true;
    indention_ = true;
    column_ = 0;
    text::append_utf8(out_, br);
  }

  void write_breaks(std::u32string_view breaks) {
    for (char32_t br : breaks) write_line_break(br);
  }

  // Only a single space between words past column 80 is replaced by a line break and indentation.
  // Runs of two or more spaces are written as they are, because a fold there would change them.
  void write_plain(const std::u32string& text, bool split) {
    if (context_.root) open_ended_ = true;
    if (text.empty()) return;
    if (!whitespace_) write(U" ");
    whitespace_ = false;
    indention_ = false;
    // Plain style is never chosen for text with line breaks, so only spaces need care.
    bool spaces = false;
    size_t start = 0;
    for (size_t end = 0; end <= text.size(); ++end) {
      const bool more = end < text.size();
      const char32_t ch = more ? text[end] : 0;
      if (spaces) {
        if (ch != ' ') {
          if (start + 1 == end && column_ > kBestWidth && split) {
            write_indent();
            whitespace_ = false;
            indention_ = false;
          } else {
            write(std::u32string_view(text).substr(start, end - start));
          }
          start = end;
        }
      } else if (!more || ch == ' ') {
        write(std::u32string_view(text).substr(start, end - start));
        start = end;
      }
      if (more) spaces = ch == ' ';
    }
  }

  // A quote inside the text is doubled, so "it's" is written 'it''s'. A single space may fold, but
  // never at the first or last character.
  void write_single_quoted(const std::u32string& text, bool split) {
    write_indicator(U"'", true);
    bool spaces = false, breaks = false;
    size_t start = 0;
    const std::u32string_view t(text);
    for (size_t end = 0; end <= t.size(); ++end) {
      const bool more = end < t.size();
      const char32_t ch = more ? t[end] : 0;
      if (spaces) {
        if (!more || ch != ' ') {
          if (start + 1 == end && column_ > kBestWidth && split && start != 0 && end != t.size())
            write_indent();
          else
            write(t.substr(start, end - start));
          start = end;
        }
      } else if (breaks) {
        if (!more || !is_break(ch)) {
          // A lone break inside flow text reads back as a space, so a run of breaks starting with
          // LF gets one extra break. For example, "a\nb" is written with an empty line between a
          // and b.
          if (t[start] == '\n') write_line_break();
          write_breaks(t.substr(start, end - start));
          write_indent();
          start = end;
        }
      } else if ((!more || ch == ' ' || is_break(ch) || ch == '\'') && start < end) {
        write(t.substr(start, end - start));
        start = end;
      }
      if (more && ch == '\'') {
        write(U"''");
        start = end + 1;
      }
      if (more) {
        spaces = ch == ' ';
        breaks = is_break(ch);
      }
    }
    write_indicator(U"'", false);
  }

  // Escapes quotes, backslashes, NEL, LS, PS, BOM and every character outside the as-is ranges.
  // The as-is ranges stop at U+FFFD, so characters beyond the Basic Multilingual Plane are escaped
  // even when allow_unicode is true.
  void write_double_quoted(const std::u32string& text, bool split) {
    write_indicator(U"\"", true);
    const std::u32string_view t(text);
    size_t start = 0;
    for (size_t end = 0; end <= t.size(); ++end) {
      const bool more = end < t.size();
      const char32_t ch = more ? t[end] : 0;
      const bool as_is = (ch >= 0x20 && ch <= 0x7E) ||
                         (options_.allow_unicode && ((ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD)));
      if (!more || ch == '"' || ch == '\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 || ch == 0xFEFF || !as_is) {
        if (start < end) {
          write(t.substr(start, end - start));
          start = end;
        }
        if (more) {
          write(escape(ch));
          start = end + 1;
        }
      }
      // Folds at a space or right after an escape, once the pending text would pass column 80, but
      // never at the first or last character. The pending text is written with a trailing
      // backslash so that the line break adds nothing when read back.
      if (0 < end && end + 1 < t.size() && (ch == ' ' || start >= end) && column_ + (end - start) > kBestWidth &&
          split) {
        // Right after an escape `start` is past `end`: nothing before the fold.
        write(std::u32string(start < end ? t.substr(start, end - start) : U"") + U"\\");
        if (start < end) start = end;
        write_indent();
        whitespace_ = false;
        indention_ = false;
        // If the continued line starts with a space, it is written as an escaped space, because
        // leading blanks after a fold are dropped when read.
        if (t[start] == ' ') write(U"\\");
      }
    }
    write_indicator(U"\"", false);
  }

  const DumpOptions options_;
  std::string out_;
  size_t column_ = 0;
  bool whitespace_ = true;
  bool indention_ = true;
  bool open_ended_ = false;
  int indent_ = -1;  // none yet
  std::vector<int> indents_;
  // Nonzero only while empty_collection writes its brackets, so choose_style checks the flow-plain
  // rules only there.
  int flow_level_ = 0;
  Context context_;
};

}  // namespace

// Each call uses a fresh Emitter, so no column, indent or flag state carries from one dump to the
// next.
std::string dump(const Value& value, const DumpOptions& options) {
  return Emitter(options).document(value);
}

}  // namespace velmor::yaml
