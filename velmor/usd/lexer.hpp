#pragma once
// The tokens of the .usda text format, read one at a time on demand.
//
//   Lexer lex(text);                 // `text` starts after the "#usda 1.0" cookie line
//   Token t = lex.Next();            // t.kind, t.text (decoded for strings, assets, paths), t.line
//
// Newlines are tokens (the grammar gives them meaning); blanks and "#" comments are skipped.
// Strings: "..." and '...' on one line, """...""" and '''...''' across lines, with the escapes
// \\ \" \' \a \b \f \n \r \t \v, \xHH and octal \ooo; any other escaped character stands for
// itself. Assets: @...@ (no "@" and no newline inside) and @@@...@@@ (where \@@@ stands for
// @@@). A character that starts no token is returned as a Punct token of its own, which the
// parser then refuses; nothing here fails or reads past the end of the text.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::usd {

enum class TokenKind { End, Newline, Identifier, Number, String, Asset, PathRef, Punct };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;     // identifier/number text, decoded string/asset, path text, punct char
  std::string_view raw; // the token as it stands in the source
  int line = 0;         // where the token starts
  bool Is(char c) const { return kind == TokenKind::Punct && text.size() == 1 && text[0] == c; }
  bool IsWord(std::string_view word) const { return kind == TokenKind::Identifier && text == word; }
};

class Lexer {
 public:
  Lexer(std::string_view text, int first_line) : s_(text), line_(first_line) {}
  Token Next();

 private:
  void SkipBlanksAndComments();
  Token LexString(Token t);
  Token LexAsset(Token t);
  Token LexNumber(Token t);
  Token LexIdentifier(Token t);
  bool Escape(std::size_t& pos, std::string& out);

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_;
};

}  // namespace velmor::usd
