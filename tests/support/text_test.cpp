/*
 * Table-driven tests of the text helpers: UTF-8 decoding with replacement, white-space stripping,
 * newline conversion, truncation by characters, escaping for terminals, case mapping, character
 * classes and home-directory expansion. Each row holds an input and the result each function must
 * give. A failing row prints its input. ExpandUserTest sets HOME to a known value and restores the
 * old one after each test.
 */
#include "velmor/support/text.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

using namespace velmor;

namespace {

// These are the three UTF-8 bytes that decoding puts in place of each ill-formed subpart.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A lead byte and the continuation bytes that could still complete it count as one subpart, so E2
// 82 before A gives a single R. A byte that cannot follow at that point is replaced on its own,
// with one R each: after E0 the byte 80 (overlong), after ED the byte A0 (surrogate), after F4 the
// byte 90 (above U+10FFFF), after F0 the byte 80.
TEST(TextTest, DecodingReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xE2\x82\xAC \xC3\xA9", "\xE2\x82\xAC \xC3\xA9"},          // well-formed passes unchanged
      {"a\x80" "b", "a" + R + "b"},                                // lone continuation byte
      {"\xFF\xFE", R + R},                                         // bytes that never occur
      {"\xE2\x82" "A", R + "A"},                                   // truncated 3-byte: one U+FFFD
      {"\xF0\x9F\x98", R},                                         // truncated 4-byte at the end
      {"\xC0\xAF", R + R},                                         // overlong: C0 never leads
      {"\xE0\x80\xAF", R + R + R},                                 // overlong 3-byte
      {"\xED\xA0\x80", R + R + R},                                 // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},                         // beyond U+10FFFF
      {"\xF0\x80\x80", R + R + R},
      {R, R},                                                      // a real U+FFFD stays one
      {"long ascii run \xC3\xA9 and another one\x80 to the end", "long ascii run \xC3\xA9 and another one" + R + " to the end"},
  };
  // PrintToString shows the input bytes escaped, so a failing row of raw bytes can still be read.
  for (const auto& c : cases) EXPECT_EQ(text::decode_utf8(c.in), c.want) << testing::PrintToString(c.in);
}

// strip trims both ends and rstrip only the right end. White space here includes U+3000, U+00A0,
// U+2028, U+0085 and U+001C to U+001F, while U+200B is kept at either end. Text made only of
// spaces becomes empty.
TEST(TextTest, StripRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want, right;  // strip, rstrip
  } cases[] = {
      {" \t\r\n amd64 \v\f", "amd64", " \t\r\n amd64"},
      {"\xE3\x80\x80x y\xC2\xA0", "x y", "\xE3\x80\x80x y"},         // ideographic space, no-break space
      {"\xE2\x80\xA8\x1C" "a\x1F\xC2\x85", "a", "\xE2\x80\xA8\x1C" "a"},  // line separator, U+001C..U+001F, NEL
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},   // a zero-width space is not white space
      {"a\xE2\x80\x8B", "a\xE2\x80\x8B", "a\xE2\x80\x8B"},
      {"   ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::strip(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(text::rstrip(c.in), c.right) << testing::PrintToString(c.in);
  }
}

TEST(TextTest, UniversalNewlines) {
  // Each \r\n, lone \r or lone \n ends one line. After c, the \n, then the \r, then the \r\n give
  // three newlines, and the final \r becomes \n.
  EXPECT_EQ(text::universal_newlines("a\r\nb\rc\n\r\r\nd\r"), "a\nb\nc\n\n\nd\n");
}

// The one-line form differs only in line feed and tab.
TEST(TextTest, FirstCharactersCountsCharactersNotBytes) {
  // The count is in code points after decoding. The emoji's four bytes are one character. Four F0
  // bytes are four U+FFFD, of which two are kept. A count larger than the text returns all of it.
  struct Case {
    std::string bytes;
    size_t characters;
    std::string want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"ab", 5, "ab"},
      {"\u00e9\u20ac\U0001F600x", 3, "\u00e9\u20ac\U0001F600"},
      {"a\xFF\xFF" "b", 3, "a\uFFFD\uFFFD"},  // each ill-formed byte is one U+FFFD, as decode_utf8 reads it
      {std::string(4, '\xF0'), 2, "\uFFFD\uFFFD"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::first_characters(c.bytes, c.characters), c.want) << c.bytes;
}

TEST(TextTest, TerminalSafeShowsControlCharactersAndKeepsTheRest) {
  struct Case {
    std::string in, want, line, name;
  } cases[] = {
      {"/opt/velmor/bin/server", "/opt/velmor/bin/server", "/opt/velmor/bin/server", "/opt/velmor/bin/server"},
      {"two\nlines\tand a tab, caf\xC3\xA9 \\ \xE2\x80\x94", "two\nlines\tand a tab, caf\xC3\xA9 \\ \xE2\x80\x94",
       "two\\nlines\\tand a tab, caf\xC3\xA9 \\ \xE2\x80\x94", "two\\nlines\\tand a tab, caf\xC3\xA9 \\ \xE2\x80\x94"},
      {"a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb"},                              // ESC
      {"over\rwrite", "over\\rwrite", "over\\rwrite", "over\\rwrite"},                       // carriage return
      {std::string("\0\x07\x7f", 3), "\\x00\\x07\\x7f", "\\x00\\x07\\x7f", "\\x00\\x07\\x7f"},  // NUL, BEL, DEL
      {"\xC2\x9B" "31m\xC2\x85", "\\x9b31m\\x85", "\\x9b31m\\x85", "\\x9b31m\\x85"},         // C1: CSI, NEL
      // Not controls: kept in prose, shown in a name (no-break space, zero-width space, line
      // separator, ideographic space, a private-use and a tag character); the space is kept.
      {"a\xC2\xA0" "b c", "a\xC2\xA0" "b c", "a\xC2\xA0" "b c", "a\\xa0b c"},
      {"\xE2\x80\x8B\xE2\x80\xA8\xE3\x80\x80", "\xE2\x80\x8B\xE2\x80\xA8\xE3\x80\x80", "\xE2\x80\x8B\xE2\x80\xA8\xE3\x80\x80",
       "\\u200b\\u2028\\u3000"},
      {"\xEE\x80\x80\xF3\xA0\x80\x81", "\xEE\x80\x80\xF3\xA0\x80\x81", "\xEE\x80\x80\xF3\xA0\x80\x81", "\\ue000\\U000e0001"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},  // é, 😀
      {"bad\xFF", "bad" + R, "bad" + R, "bad" + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::terminal_safe(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(text::terminal_safe_line(c.in), c.line) << testing::PrintToString(c.in);
    EXPECT_EQ(text::terminal_safe_name(c.in), c.name) << testing::PrintToString(c.in);
  }
}

// lower uses the full Unicode mapping, which can change length and depends on context. ascii_lower
// changes only A to Z and leaves every other byte as it is, so À and the Greek capitals pass
// through unchanged.
TEST(TextTest, LowerCasing) {
  struct Case {
    std::string in, unicode, ascii;
  } cases[] = {
      {"AMD64", "amd64", "amd64"},
      {"\xC3\x80" "B", "\xC3\xA0" "b", "\xC3\x80" "b"},                  // ÀB
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},                            // İ: full mapping, two code points
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", "\xCE\xA3\xCE\x91\xCE\xA3"},  // ΣΑΣ: final sigma
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lower(c.in), c.unicode) << c.in;
    EXPECT_EQ(text::ascii_lower(c.in), c.ascii) << c.in;
  }
}

TEST(TextTest, UpperCasing) {
  EXPECT_EQ(text::upper("range_km"), "RANGE_KM");
  EXPECT_EQ(text::upper("stra\xC3\x9F" "e"), "STRASSE");  // ß: full mapping, two letters
  EXPECT_EQ(text::upper("\xCF\x83\xCF\x82"), "\xCE\xA3\xCE\xA3");  // σς
}

// digit is a decimal digit of any script, with its value, and the value is -1 otherwise. numeric
// also covers superscripts and Roman numerals, which have no digit value. is_letter_or_number must
// equal letter or numeric in every row.
TEST(TextTest, CharacterClasses) {
  struct Case {
    char32_t c;
    bool digit;
    int value;
    bool letter, numeric;
  } cases[] = {
      {U'7', true, 7, false, true},     {U'\u0663', true, 3, false, true},  // Arabic-Indic three
      {U'\uFF15', true, 5, false, true},                                      // fullwidth five
      {U'\u00B2', false, -1, false, true},                                    // superscript two
      {U'\u216B', false, -1, false, true},                                    // Roman numeral twelve
      {U'\u00E9', false, -1, true, false}, {U'\u4E2D', false, -1, true, false},
      {U'_', false, -1, false, false},  {U' ', false, -1, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_decimal_digit(c.c), c.digit) << int(c.c);
    EXPECT_EQ(text::decimal_digit_value(c.c), c.value) << int(c.c);
    EXPECT_EQ(text::is_letter(c.c), c.letter) << int(c.c);
    EXPECT_EQ(text::is_numeric(c.c), c.numeric) << int(c.c);
    EXPECT_EQ(text::is_letter_or_number(c.c), c.letter || c.numeric) << int(c.c);
  }
  // A round trip through UTF-32 of one-, two- and four-byte characters must give back the same
  // bytes.
  EXPECT_EQ(text::to_utf8(text::to_utf32("a\xC3\xA9\xF0\x9F\x98\x80")), "a\xC3\xA9\xF0\x9F\x98\x80");
}

class ExpandUserTest : public testing::Test {
 protected:
  // HOME ends in a slash. The expected results show that slash dropped: "~" gives /home/tester and
  // "~/.velmor" has a single slash.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    ::setenv("HOME", "/home/tester/", 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("HOME", saved_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  std::optional<std::string> saved_;
};

// ~name uses that user's home directory, and an unknown user leaves the text as it is. A tilde
// anywhere but at the start is never expanded, and empty input stays empty.
TEST_F(ExpandUserTest, TildeForms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~", "/home/tester"},
      {"~/.velmor", "/home/tester/.velmor"},
      {"~root/x", "/root/x"},
      {"~velmor-no-such-user/x", "~velmor-no-such-user/x"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel", "rel"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::expand_user(c.in), c.want) << c.in;
  ::setenv("HOME", "/", 1);
  EXPECT_EQ(text::expand_user("~"), "/");
}

}  // namespace
