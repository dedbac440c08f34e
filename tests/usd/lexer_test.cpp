// The lexer reading a stream gives the same tokens as reading the whole text at hand, wherever
// its reads end: inside a token of every kind, in a line of any length.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "velmor/usd/lexer.hpp"

namespace velmor::usd {
namespace {

struct Seen {
  TokenKind kind;
  std::string text, raw;
  int line;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << static_cast<int>(s.kind) << " line " << s.line << " raw [" << s.raw << "]";
}

template <class Source>
std::vector<Seen> tokens(Source&& source) {
  Lexer lex(source, 1);
  std::vector<Seen> out;
  Token t;
  do {
    lex.Next(t);
    out.push_back({t.kind, t.text, std::string(t.raw), t.line});
  } while (t.kind != TokenKind::End);
  return out;
}

void expect_stream_reads_as_text(const std::string& text) {
  std::istringstream in(text);
  const std::vector<Seen> streamed = tokens(in);
  const std::vector<Seen> whole = tokens(std::string_view(text));
  ASSERT_EQ(streamed.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(streamed[i], whole[i]) << "token " << i;
}

// One of each kind of token, and of each thing skipped between tokens.
const std::vector<std::string> kPieces = {
    R"("a\"b\\c\x41\101\q")", "'single'", "\"\"\"tri\nple \"\" quoted\"\"\"", "'''x\\\ny'''",
    "@layers/prototype.usda@", R"(@@@a@b\@@@c@@@@)", "</car/wheel.mass>", "-1.5e-3", "42", "-inf", ".5",
    "velmor:current:kpi_12", "a::b", "\xC3\xA9t\xC3\xA9_x", "\xE2\x82\xAC", "\r\n", "\r", "\n",
    "# comment\n", "// comment\r\n", "/* block\n comment */", "[", "=", "\"unterminated\n"};

constexpr std::size_t kChunk = 64 * 1024;  // what the lexer reads at a time

TEST(LexerTest, StreamReadEndingInsideAnyTokenGivesTheSameTokens) {
  for (const std::string& piece : kPieces) {
    for (std::size_t cut = 1; cut <= piece.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "piece [" << piece << "] cut after " << cut);
      // Blanks up to the first read's end less `cut`, then the piece and a second token.
      expect_stream_reads_as_text(std::string(kChunk - cut, ' ') + piece + " tail\n");
    }
  }
}

TEST(LexerTest, OneLongLineOfEveryTokenReadsAsTheWholeText) {
  // Over 4 MB on one line (all but the pieces that end a line), each piece at a shifting
  // distance from the last so that reads end at every place inside the pieces.
  std::string line;
  for (int i = 0; line.size() < 4 * 1024 * 1024; ++i) {
    line += kPieces[static_cast<std::size_t>(i) % kPieces.size()];
    line.append(static_cast<std::size_t>(i % 7), ' ');
    line += ' ';
  }
  expect_stream_reads_as_text(line);
}

TEST(LexerTest, TokenLongerThanManyReadsIsWhole) {
  const std::string body(5 * kChunk + 17, 'x');
  std::istringstream in("\"" + body + "\" \"\"\"" + body + "\n" + body + "\"\"\" end");
  Lexer lex(in, 1);
  Token t;
  lex.Next(t);
  EXPECT_EQ(t.kind, TokenKind::String);
  EXPECT_EQ(t.text, body);
  lex.Next(t);
  EXPECT_EQ(t.text, body + "\n" + body);
  EXPECT_EQ(t.raw.size(), 2 * body.size() + 7);
  lex.Next(t);
  EXPECT_TRUE(t.IsWord("end"));
  EXPECT_EQ(t.line, 2);
}

}  // namespace
}  // namespace velmor::usd
