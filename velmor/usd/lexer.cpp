#include "velmor/usd/lexer.hpp"

#include "velmor/usd/identifier.hpp"

namespace velmor::usd {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Lexer::SkipBlanksAndComments() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c == ' ' || c == '\t') {
      ++pos_;
    } else if (c == '#') {
      while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
    } else {
      return;
    }
  }
}

Token Lexer::Next() {
  SkipBlanksAndComments();
  Token t;
  t.line = line_;
  if (pos_ >= s_.size()) {
    t.kind = TokenKind::End;
    return t;
  }
  std::size_t start = pos_;
  char c = s_[pos_];
  if (c == '\n' || c == '\r') {
    pos_ += (c == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ? 2 : 1;
    ++line_;
    t.kind = TokenKind::Newline;
    t.raw = s_.substr(start, pos_ - start);
    return t;
  }
  if (c == '"' || c == '\'') return LexString(std::move(t));
  if (c == '@') return LexAsset(std::move(t));
  if (c == '<') {
    std::size_t end = pos_ + 1;
    while (end < s_.size() && s_[end] != '>' && s_[end] != '<' && s_[end] != '\n' && s_[end] != '\r') ++end;
    if (end < s_.size() && s_[end] == '>') {
      t.kind = TokenKind::PathRef;
      t.text.assign(s_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      t.raw = s_.substr(start, pos_ - start);
      return t;
    }
  }
  if (is_digit(c) || c == '-' || (c == '.' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1]))) {
    Token n = LexNumber(t);
    if (n.kind == TokenKind::Number) return n;
  }
  std::size_t probe = pos_;
  if (IsIdentifierStart(DecodeUtf8(s_, probe))) return LexIdentifier(std::move(t));
  // Anything else is a one-character token (a whole UTF-8 sequence for non-ASCII bytes).
  std::size_t end = pos_;
  DecodeUtf8(s_, end);
  t.kind = TokenKind::Punct;
  t.text.assign(s_.substr(pos_, end - pos_));
  t.raw = s_.substr(pos_, end - pos_);
  pos_ = end;
  return t;
}

Token Lexer::LexIdentifier(Token t) {
  std::size_t start = pos_;
  auto word = [&](std::size_t p) -> std::size_t {
    // The end of an identifier starting at p, or p when none starts there.
    std::size_t q = p;
    if (q >= s_.size() || !IsIdentifierStart(DecodeUtf8(s_, q))) return p;
    while (q < s_.size()) {
      std::size_t r = q;
      if (!IsIdentifierContinue(DecodeUtf8(s_, r))) break;
      q = r;
    }
    return q;
  };
  std::size_t end = word(pos_);
  while (end < s_.size() && s_[end] == ':') {
    std::size_t after = end + 1;
    if (after < s_.size() && s_[after] == ':') ++after;  // C++ style "a::b"
    std::size_t next = word(after);
    if (next == after) break;
    end = next;
  }
  pos_ = end;
  t.kind = TokenKind::Identifier;
  t.text.assign(s_.substr(start, end - start));
  t.raw = s_.substr(start, end - start);
  return t;
}

Token Lexer::LexNumber(Token t) {
  std::size_t p = pos_;
  if (s_[p] == '-') {
    ++p;
    if (s_.substr(p, 3) == "inf") {
      std::size_t after = p + 3;
      std::size_t probe = after;
      if (after >= s_.size() || !IsIdentifierContinue(DecodeUtf8(s_, probe))) {
        t.kind = TokenKind::Number;
        t.text = "-inf";
        t.raw = s_.substr(pos_, after - pos_);
        pos_ = after;
        return t;
      }
    }
  }
  std::size_t digits_start = p;
  while (p < s_.size() && is_digit(s_[p])) ++p;
  bool int_part = p > digits_start;
  if (p < s_.size() && s_[p] == '.') {
    std::size_t frac = p + 1;
    while (frac < s_.size() && is_digit(s_[frac])) ++frac;
    if (int_part || frac > p + 1) p = frac;
  } else if (!int_part) {
    return t;  // a lone '-'
  }
  if (p == digits_start) return t;
  if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
    std::size_t e = p + 1;
    if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
    if (e < s_.size() && is_digit(s_[e])) {
      while (e < s_.size() && is_digit(s_[e])) ++e;
      p = e;
    }
  }
  t.kind = TokenKind::Number;
  t.text.assign(s_.substr(pos_, p - pos_));
  t.raw = s_.substr(pos_, p - pos_);
  pos_ = p;
  return t;
}

bool Lexer::Escape(std::size_t& p, std::string& out) {
  // s_[p] is the character after the backslash.
  char c = s_[p];
  switch (c) {
    case 'a': out += '\a'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'v': out += '\v'; break;
    case 'x': {
      int value = 0, count = 0;
      while (count < 2 && p + 1 < s_.size() && hex_value(s_[p + 1]) >= 0) {
        value = value * 16 + hex_value(s_[++p]);
        ++count;
      }
      if (count == 0) {
        out += 'x';
      } else {
        out += static_cast<char>(value);
      }
      break;
    }
    default:
      if (is_octal(c)) {
        int value = c - '0', count = 1;
        while (count < 3 && p + 1 < s_.size() && is_octal(s_[p + 1])) {
          value = value * 8 + (s_[++p] - '0');
          ++count;
        }
        out += static_cast<char>(value & 0xFF);
      } else {
        out += c;
      }
  }
  ++p;
  return true;
}

Token Lexer::LexString(Token t) {
  std::size_t start = pos_;
  char q = s_[pos_];
  bool triple = s_.substr(pos_, 3) == std::string(3, q);
  std::size_t p = pos_ + (triple ? 3 : 1);
  int lines = 0;
  std::string out;
  while (p < s_.size()) {
    char c = s_[p];
    if (c == '\\') {
      if (p + 1 >= s_.size()) break;
      char next = s_[p + 1];
      if (next == '\n' || next == '\r') {
        if (!triple) break;
        ++lines;
        out += next;
        p += 2;
        continue;
      }
      ++p;
      Escape(p, out);
      continue;
    }
    if (triple) {
      if (c == q && s_.substr(p, 3) == std::string(3, q)) {
        pos_ = p + 3;
        line_ += lines;
        t.kind = TokenKind::String;
        t.text = std::move(out);
        t.raw = s_.substr(start, pos_ - start);
        return t;
      }
      if (c == '\n' || (c == '\r' && !(p + 1 < s_.size() && s_[p + 1] == '\n'))) ++lines;
      out += c;
      ++p;
      continue;
    }
    if (c == q) {
      pos_ = p + 1;
      t.kind = TokenKind::String;
      t.text = std::move(out);
      t.raw = s_.substr(start, pos_ - start);
      return t;
    }
    if (c == '\n' || c == '\r') break;
    out += c;
    ++p;
  }
  // Unterminated: the quote alone, which no rule accepts.
  t.kind = TokenKind::Punct;
  t.text.assign(1, q);
  t.raw = s_.substr(start, 1);
  pos_ = start + 1;
  return t;
}

Token Lexer::LexAsset(Token t) {
  std::size_t start = pos_;
  if (s_.substr(pos_, 3) == "@@@") {
    std::size_t p = pos_ + 3;
    std::string out;
    while (p < s_.size() && s_[p] != '\n' && s_[p] != '\r') {
      if (s_.substr(p, 4) == "\\@@@") {
        out += "@@@";
        p += 4;
        continue;
      }
      if (s_.substr(p, 3) == "@@@") {
        // Up to two "@" may end the path right before the closing delimiter.
        std::size_t close = p;
        while (s_.substr(close + 1, 3) == "@@@" && close + 1 - p <= 2) ++close;
        out.append(close - p, '@');
        pos_ = close + 3;
        t.kind = TokenKind::Asset;
        t.text = std::move(out);
        t.raw = s_.substr(start, pos_ - start);
        return t;
      }
      out += s_[p++];
    }
  } else {
    std::size_t end = pos_ + 1;
    while (end < s_.size() && s_[end] != '@' && s_[end] != '\n' && s_[end] != '\r') ++end;
    if (end < s_.size() && s_[end] == '@') {
      t.kind = TokenKind::Asset;
      t.text.assign(s_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      t.raw = s_.substr(start, pos_ - start);
      return t;
    }
  }
  t.kind = TokenKind::Punct;
  t.text = "@";
  t.raw = s_.substr(start, 1);
  pos_ = start + 1;
  return t;
}

}  // namespace velmor::usd
