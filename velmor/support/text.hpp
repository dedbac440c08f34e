#pragma once
// Text as the rest of the library handles it: UTF-8 everywhere, never the locale.
//
//   std::string out = text::decode_utf8(child_output);   // bad bytes become U+FFFD
//   if (text::lower(text::strip(out)) == "amd64") ...
//   text::expand_user("~/.velmor")  ->  "/home/u/.velmor"
//   text::join(names, ", ")  ->  "a, b"
//   text::terminal_safe("a\x1b[2Jb")  ->  "a\\x1b[2Jb"  (shown, not obeyed, by a terminal)
//   text::terminal_safe_line("a\nb")  ->  "a\\nb"       (and kept on one line)
//   text::terminal_safe_name("::1\u00a0")  ->  "::1\\xa0"  (and blanks beyond the space)
//
// Choices made here:
// - `decode_utf8` replaces each maximal subpart of an ill-formed sequence with one U+FFFD (the
//   practice the Unicode standard recommends, and the one most decoders follow), so "\xE2\x82"
//   followed by "A" gives one U+FFFD and "A", while "\xC0\xAF" gives two.
// - "White space" is the set a Python-style `strip()` removes: every character of general
//   category Zs or of bidirectional class WS, B or S. That is Unicode's White_Space property
//   plus the four information separators U+001C..U+001F.
// - `lower` and `upper` are Unicode's full case mappings without a locale (so "İ" becomes "i̇" and a
//   final "Σ" becomes "ς"); `ascii_lower` touches A-Z only.
// - The character classes follow Unicode's: a decimal digit is general category Nd, a letter is
//   any category L*, a numeric character is one with a Numeric_Type.
#include <string>
#include <string_view>

namespace velmor::text {

// Well-formed UTF-8 for any bytes: each ill-formed sequence becomes U+FFFD.
std::string decode_utf8(std::string_view bytes);

// Code points of well-formed UTF-8 (pass anything else through decode_utf8 first).
std::u32string to_utf32(std::string_view utf8);
std::string to_utf8(std::u32string_view code_points);
void append_utf8(std::string& out, char32_t c);

bool is_space(char32_t c);
bool is_decimal_digit(char32_t c);
int decimal_digit_value(char32_t c);  // 0..9 for a decimal digit, -1 otherwise
bool is_letter(char32_t c);
bool is_numeric(char32_t c);
inline bool is_letter_or_number(char32_t c) { return is_letter(c) || is_numeric(c); }

// White space removed at both ends (input must be well-formed UTF-8).
std::string strip(std::string_view utf8);
// White space removed at the end only; walks back from the end, so a long text costs no more
// than its trailing white space.
std::string_view rstrip(std::string_view utf8);

// The text as a text-mode read sees it: every CR LF and every lone CR made LF.
std::string universal_newlines(std::string_view text);

std::string ascii_lower(std::string_view s);
std::string lower(std::string_view utf8);
std::string upper(std::string_view utf8);  // full Unicode mapping: "straße" -> "STRASSE"

// Text from outside (a server's answer, another process's path) made safe to print for a
// person: every control character except line feed and tab (C0, DEL and the C1 controls, so
// ESC and carriage return included) is written as the quoted form spells it ("\\r", "\\x1b",
// "\\x85"), so it shows instead of moving the cursor or rewriting the screen. Bytes that are
// not UTF-8 become U+FFFD. Text without such characters comes back unchanged.
std::string terminal_safe(std::string_view text);
// The same for a part of a one-line message: line feed and tab shown too ("\\n", "\\t"), so
// outside text can never add a line of its own.
std::string terminal_safe_line(std::string_view text);
// The same for a name from outside (a host, an option, an allowlist entry), which must read as
// what it is: every character that is not printable but the space is shown as well, in the
// quoted form's spelling ("\\xa0", "\\u200b", "\\u2028"), so a name holding a blank, an
// invisible character or a line separator never looks like one without. Prose keeps those
// characters (terminal_safe_line), as a person's text may hold a no-break space.
std::string terminal_safe_name(std::string_view text);

// Whether a character is printable, as Python's str.isprintable() judges one: false for every
// control, invisible format character (U+200B), blank (the space, U+00A0), line or paragraph
// separator (U+2028), and for surrogates, private-use and unassigned code points.
bool is_printable(char32_t c);

// The quoted form's spelling of a character by its code: "\\x" and two hex digits below U+0100,
// "\\u" and four below U+10000, else "\\U" and eight, lower-case.
void append_escape(std::string& out, char32_t c);

// The first `characters` characters of `bytes` decoded as decode_utf8 does; costs time and
// memory in `characters`, whatever the length of `bytes`.
std::string first_characters(std::string_view bytes, size_t characters);

// "~" and "~/x" become the home directory ($HOME, else the password database's entry);
// "~user/x" the home of `user`. A path that does not start with "~", or names an unknown user,
// comes back unchanged.
std::string expand_user(std::string_view path);

// The parts with `separator` between each two, as Python's str.join: {"a", "b"} and ", " give "a, b".
template <class Parts>
std::string join(const Parts& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += separator;
    out += part;
    first = false;
  }
  return out;
}

}  // namespace velmor::text
