#pragma once
// The tokens of the .usda text format, read one at a time on demand.
//
//   Lexer lex(text, 1);              // `text` starts after the "#usda 1.0" cookie line
//   Token t;
//   lex.Next(t);                     // t.kind, t.text (decoded for strings, assets, paths), t.line
//
// Next() refills the token in place, so a parser that keeps one token reuses its buffer.
//
//   Lexer lex(file_stream, 2);       // reads as it goes, 64 kB at a time
//
// Reading a stream, the lexer holds a window of the input read in 64 kB chunks: a token that
// runs past the window's end appends the next chunk (the window grows to hold a token of any
// length), and the part already read is dropped between tokens once it is half the window or
// more, so the bytes moved down never outnumber those read: the cost per byte is the same
// whatever the length of its line. A token's `raw` view lasts until the next call of Next();
// a copy of a token owns its text.
//
// A layer file is read so too, though its size is known: one block of the whole file would be
// fresh memory that every process reading the file faults in, a page per 4 KiB, and holds
// until the parse ends (a 17 MB results history: some 4,300 faults more per read), where the
// window is a few chunks that the heap reuses.
//
// Newlines are tokens (the grammar gives them meaning); blanks and comments are skipped: "#"
// and "//" to the line end, "/* ... */" across lines (standing for a blank, not a newline). A
// block comment never closed comes back as the token "/*" at the line where it opens.
// Strings: "..." and '...' on one line, """...""" and '''...''' across lines, with the escapes
// \\ \" \' \a \b \f \n \r \t \v, \xHH and octal \ooo; any other escaped character stands for
// itself, an escaped line break inside a triple-quoted string too (LF, CR LF or a lone CR,
// one line each, as unescaped). Assets: @...@ (no "@" and no newline inside) and @@@...@@@
// (where \@@@ stands for @@@). A character that starts no token is returned as a Punct token
// of its own, which the parser then refuses; nothing here fails or reads past the end of the
// text.
#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

namespace velmor::usd {

enum class TokenKind { End, Newline, Identifier, Number, String, Asset, PathRef, Punct };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;     // identifier/number text, decoded string/asset, path text, punct char
  std::string_view raw; // the token as it stands in the source
  int line = 0;         // where the token starts

  Token() = default;
  Token(const Token& other) { *this = other; }
  Token& operator=(const Token& other) {
    if (this != &other) {
      kind = other.kind;
      text = other.text;
      owned_raw_.assign(other.raw);
      raw = owned_raw_;
      line = other.line;
    }
    return *this;
  }
  bool Is(char c) const { return kind == TokenKind::Punct && text.size() == 1 && text[0] == c; }
  bool IsWord(std::string_view word) const { return kind == TokenKind::Identifier && text == word; }

 private:
  std::string owned_raw_;  // a copy's raw text, which must outlive the lexer's window
};

class Lexer {
 public:
  Lexer(std::string_view text, int first_line) : s_(text), line_(first_line) {}
  Lexer(std::istream& in, int first_line) : line_(first_line), in_(&in) {}
  void Next(Token& t);

 private:
  // Appends the next chunk of the stream to the window; false at the end of the input.
  bool ReadChunk();
  // Whether s_[p] is there, reading on as far as needed. Positions stay valid: only DropRead
  // moves the window, and only between tokens.
  bool Has(std::size_t p) { return p < s_.size() || ReadUpTo(p); }
  bool ReadUpTo(std::size_t p);
  // Whether `word` stands at p.
  bool HasAt(std::size_t p, std::string_view word);
  // Whether anything is left at pos_ outside a token, dropping what was read before it.
  bool HasToSkip() { return pos_ < s_.size() || ReadOnBetweenTokens(); }
  bool ReadOnBetweenTokens();
  // Drops what was read before pos_ once it is half the window or more: no more bytes move
  // than go. Only between tokens.
  void DropRead() {
    if (in_ && pos_ >= kChunk && 2 * pos_ >= window_.size()) DropBeforePos();
  }
  void DropBeforePos();
  // The code point of the UTF-8 sequence at p, moving p past it.
  int DecodeAt(std::size_t& p);
  void SkipBlanksAndComments();
  void SkipBlockComment();
  void LexString(Token& t);
  void LexAsset(Token& t);
  bool LexNumber(Token& t);
  void LexIdentifier(Token& t);
  std::size_t IdentifierEnd(std::size_t p);
  void Escape(std::size_t& pos, std::string& out);
  void Punct(Token& t, std::size_t length);

  static constexpr std::size_t kChunk = 64 * 1024;  // read from a stream at a time

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_;
  std::istream* in_ = nullptr;  // null when the whole text is at hand
  std::string window_;
  int unclosed_comment_line_ = 0;  // set when the input ends inside "/* ..."
};

}  // namespace velmor::usd
