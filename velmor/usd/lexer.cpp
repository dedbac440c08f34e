/*
 * Splits USD text from a stream into tokens through a sliding window: window_ holds the bytes read
 * so far, s_ views it, and pos_ indexes it. Bytes are pulled in chunks on demand, so a token can
 * span chunk borders. Next skips blanks and comments, then picks by the first byte among newline,
 * string, asset, path reference, number, identifier and one-character punctuation. Unterminated
 * strings, assets and comments come back as a punctuation token that no grammar rule accepts,
 * instead of an exception.
 */
#include "velmor/usd/lexer.hpp"

#include <utility>

#include "velmor/usd/identifier.hpp"

namespace velmor::usd {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
// ASCII only, with '_' counted as a letter.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Returns -1 for any non-hex byte, which is how callers stop.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Grows the window by kChunk, reads, then shrinks it to what gcount reports. s_ is re-pointed
// because resize may reallocate. Returns true only when bytes were added, and false at end of
// input or on a stream already failed.
bool Lexer::ReadChunk() {
  if (!in_ || !*in_) return false;
  const std::size_t before = window_.size();
  window_.resize(before + kChunk);  // the capacity doubles when it grows, so appends cost linear time
  in_->read(window_.data() + before, static_cast<std::streamsize>(kChunk));
  window_.resize(before + static_cast<std::size_t>(in_->gcount()));
  s_ = window_;
  return window_.size() > before;
}

bool Lexer::ReadUpTo(std::size_t p) {
  // Loops because one chunk may not reach p. Returns false when input ends first.
  while (p >= s_.size()) {
    if (!ReadChunk()) return false;
  }
  return true;
}

bool Lexer::HasAt(std::size_t p, std::string_view word) {
  // Checking the word's last byte loads every chunk needed before the comparison.
  return Has(p + word.size() - 1) && s_.substr(p, word.size()) == word;
}

int Lexer::DecodeAt(std::size_t& p) {
  // The result is ignored: near end of input fewer bytes exist, and DecodeUtf8 works on what is
  // there.
  Has(p + 3);  // the longest UTF-8 sequence, where the input has it
  return DecodeUtf8(s_, p);
}

void Lexer::DropBeforePos() {
  // Erasing moves every byte, so any string_view into the old bytes, such as a token's raw, is
  // invalidated.
  window_.erase(0, pos_);
  pos_ = 0;
  s_ = window_;
}

bool Lexer::ReadOnBetweenTokens() {
  DropRead();
  // True when a byte is left at pos_ after dropping what was read.
  return Has(pos_);
}

void Lexer::SkipBlanksAndComments() {
  // Line breaks are not skipped, since they come back as Newline tokens. A line comment stops
  // before its break for the same reason, and a '/' not followed by '/' or '*' ends the skipping.
  while (HasToSkip()) {
    char c = s_[pos_];
    char next = Has(pos_ + 1) ? s_[pos_ + 1] : '\0';
    if (c == ' ' || c == '\t') {
      ++pos_;
    } else if (c == '#' || (c == '/' && next == '/')) {
      while (HasToSkip() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
    } else if (c == '/' && next == '*') {
      SkipBlockComment();
    } else {
      return;
    }
  }
}

void Lexer::SkipBlockComment() {
  int opened_at = line_;
  pos_ += 2;
  while (true) {
    // Input ends inside the comment: its opening line is recorded for Next to report, with no
    // throw here.
    if (!HasToSkip()) {
      unclosed_comment_line_ = opened_at;
      return;
    }
    char c = s_[pos_];
    if (c == '*' && Has(pos_ + 1) && s_[pos_ + 1] == '/') {
      pos_ += 2;
      return;
    }
    // A CR LF pair counts one line: CR counts only when no LF follows, and LF always counts.
    if (c == '\n' || (c == '\r' && !(Has(pos_ + 1) && s_[pos_ + 1] == '\n'))) ++line_;
    ++pos_;
  }
}

void Lexer::Punct(Token& t, std::size_t length) {
  t.kind = TokenKind::Punct;
  t.raw = s_.substr(pos_, length);
  t.text.assign(t.raw);
  pos_ += length;
}

void Lexer::Next(Token& t) {
  DropRead();  // the last token's raw view ends here
  SkipBlanksAndComments();
  t.line = line_;
  t.text.clear();
  if (unclosed_comment_line_) {
    // Refused where the comment opens: no rule accepts this token.
    t.kind = TokenKind::Punct;
    t.raw = "/*";
    t.text.assign(t.raw);
    t.line = std::exchange(unclosed_comment_line_, 0);
    return;
  }
  if (!Has(pos_)) {
    t.kind = TokenKind::End;
    t.raw = {};
    return;
  }
  std::size_t start = pos_;
  char c = s_[pos_];
  if (c == '\n' || c == '\r') {
    // CR LF is one token and one line.
    pos_ += (c == '\r' && Has(pos_ + 1) && s_[pos_ + 1] == '\n') ? 2 : 1;
    ++line_;
    t.kind = TokenKind::Newline;
    t.raw = s_.substr(start, pos_ - start);
    return;
  }
  if (c == '"' || c == '\'') return LexString(t);
  if (c == '@') return LexAsset(t);
  if (c == '<') {
    std::size_t end = pos_ + 1;
    while (Has(end) && s_[end] != '>' && s_[end] != '<' && s_[end] != '\n' && s_[end] != '\r') ++end;
    // Only a '<...>' on one line with no inner '<' is a path reference, so "</a/b>" gives text
    // "/a/b". Anything else falls through, and '<' ends up as punctuation.
    if (Has(end) && s_[end] == '>') {
      t.kind = TokenKind::PathRef;
      t.text.assign(s_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      t.raw = s_.substr(start, pos_ - start);
      return;
    }
  }
  // LexNumber declines a '-' with no digits after it, which then goes to the identifier or
  // punctuation cases. ".5" starts a number.
  if ((is_digit(c) || c == '-' || (c == '.' && Has(pos_ + 1) && is_digit(s_[pos_ + 1]))) && LexNumber(t)) {
    return;
  }
  // Any byte that starts no other token becomes punctuation.
  if (IdentifierEnd(pos_) != pos_) return LexIdentifier(t);
  // Anything else is a one-character token (a whole UTF-8 sequence for non-ASCII bytes).
  std::size_t end = pos_;
  // DecodeAt moves end past one UTF-8 sequence, which is one byte for ASCII.
  DecodeAt(end);
  Punct(t, end - pos_);
}

// The end of an identifier starting at p, or p when none starts there.
std::size_t Lexer::IdentifierEnd(std::size_t p) {
  if (!Has(p)) return p;
  std::size_t q = p;
  // An ASCII start must be a letter or '_'. A non-ASCII start must decode to an identifier-start
  // code point, and DecodeAt moves q past it.
  if (is_ascii_letter(s_[q])) {
    ++q;
  } else if (static_cast<unsigned char>(s_[q]) < 0x80 || !IsIdentifierStart(DecodeAt(q))) {
    return p;
  }
  while (Has(q)) {
    char c = s_[q];
    if (is_ascii_letter(c) || is_digit(c)) {
      ++q;
      continue;
    }
    // An ASCII byte that is not a letter or digit ends the name. A non-ASCII one continues it only
    // if it decodes to an identifier-continue code point.
    if (static_cast<unsigned char>(c) < 0x80) break;
    std::size_t r = q;
    if (!IsIdentifierContinue(DecodeAt(r))) break;
    q = r;
  }
  return q;
}

void Lexer::LexIdentifier(Token& t) {
  std::size_t start = pos_;
  std::size_t end = IdentifierEnd(pos_);
  // Namespaced names form one token, as in "a:b:c" or "a::b". A ':' not followed by an identifier
  // stays out, so "a:" gives "a".
  while (Has(end) && s_[end] == ':') {
    std::size_t after = end + 1;
    if (Has(after) && s_[after] == ':') ++after;  // C++ style "a::b"
    std::size_t next = IdentifierEnd(after);
    if (next == after) break;
    end = next;
  }
  pos_ = end;
  t.kind = TokenKind::Identifier;
  t.raw = s_.substr(start, end - start);
  t.text.assign(t.raw);
}

bool Lexer::LexNumber(Token& t) {
  std::size_t p = pos_;
  if (s_[p] == '-') {
    ++p;
    // "-inf" is a number only when no identifier byte follows. "-info" fails here, finds no digits
    // and is declined.
    if (HasAt(p, "inf") && IdentifierEnd(p) == p + 3) {
      t.kind = TokenKind::Number;
      t.raw = s_.substr(pos_, p + 3 - pos_);
      t.text.assign(t.raw);
      pos_ = p + 3;
      return true;
    }
  }
  std::size_t digits_start = p;
  while (Has(p) && is_digit(s_[p])) ++p;
  bool int_part = p > digits_start;
  if (Has(p) && s_[p] == '.') {
    std::size_t frac = p + 1;
    while (Has(frac) && is_digit(s_[frac])) ++frac;
    // The dot is taken only with digits on one side: "1." and ".5" qualify, and "-." does not.
    if (int_part || frac > p + 1) p = frac;
  }
  if (p == digits_start) return false;  // a lone '-'
  if (Has(p) && (s_[p] == 'e' || s_[p] == 'E')) {
    std::size_t e = p + 1;
    if (Has(e) && (s_[e] == '+' || s_[e] == '-')) ++e;
    // The exponent is taken only with digits, so "1e" gives number "1" and leaves 'e' for the next
    // token.
    if (Has(e) && is_digit(s_[e])) {
      while (Has(e) && is_digit(s_[e])) ++e;
      p = e;
    }
  }
  t.kind = TokenKind::Number;
  t.raw = s_.substr(pos_, p - pos_);
  t.text.assign(t.raw);
  pos_ = p;
  return true;
}

// Leaves p just past the last byte consumed.
void Lexer::Escape(std::size_t& p, std::string& out) {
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
      while (count < 2 && Has(p + 1) && hex_value(s_[p + 1]) >= 0) {
        value = value * 16 + hex_value(s_[++p]);
        ++count;
      }
      // \x takes up to two hex digits, and "\x" with none gives a plain 'x'.
      out += count == 0 ? 'x' : static_cast<char>(value);
      break;
    }
    default:
      if (is_octal(c)) {
        int value = c - '0', count = 1;
        while (count < 3 && Has(p + 1) && is_octal(s_[p + 1])) {
          value = value * 8 + (s_[++p] - '0');
          ++count;
        }
        // Up to three octal digits, masked to one byte: "\777" is 511 and becomes 255.
        out += static_cast<char>(value & 0xFF);
      } else {
        // Any other escaped byte stands for itself, so \" gives ".
        out += c;
      }
  }
  ++p;
}

void Lexer::LexString(Token& t) {
  std::size_t start = pos_;
  char q = s_[pos_];
  // t.text collects the decoded content and t.raw spans the quotes. Lines inside a triple-quoted
  // string are added to line_ only once it closes.
  bool triple = Has(pos_ + 2) && s_[pos_ + 1] == q && s_[pos_ + 2] == q;
  std::size_t p = pos_ + (triple ? 3 : 1);
  int lines = 0;
  std::string& out = t.text;
  while (true) {
    if (!Has(p)) break;
    char c = s_[p];
    if (c == '\\') {
      // A backslash at end of input leaves the string unterminated.
      if (!Has(p + 1)) break;
      char next = s_[p + 1];
      if (next == '\n' || next == '\r') {
        if (!triple) break;
        // The escaped line break is kept, CR LF whole: one line however it ends.
        ++lines;
        out += next;
        p += 2;
        if (next == '\r' && Has(p) && s_[p] == '\n') out += s_[p++];
        continue;
      }
      ++p;
      Escape(p, out);
      continue;
    }
    if (c == q) {
      if (!triple) {
        pos_ = p + 1;
        t.kind = TokenKind::String;
        t.raw = s_.substr(start, pos_ - start);
        return;
      }
      if (Has(p + 2) && s_[p + 1] == q && s_[p + 2] == q) {
        pos_ = p + 3;
        line_ += lines;
        t.kind = TokenKind::String;
        t.raw = s_.substr(start, pos_ - start);
        return;
      }
    }
    if (c == '\n' || c == '\r') {
      if (!triple) break;
      // For CR LF the line is counted at the LF, so the pair counts once.
      if (c == '\n' || !(Has(p + 1) && s_[p + 1] == '\n')) ++lines;
    }
    out += c;
    ++p;
  }
  // Unterminated: the quote alone, which no rule accepts.
  Punct(t, 1);
}

void Lexer::LexAsset(Token& t) {
  std::size_t start = pos_;
  // In "@@@" form, "\@@@" escapes the delimiter.
  if (HasAt(pos_, "@@@")) {
    std::size_t p = pos_ + 3;
    std::string& out = t.text;
    while (Has(p) && s_[p] != '\n' && s_[p] != '\r') {
      if (HasAt(p, "\\@@@")) {
        out += "@@@";
        p += 4;
        continue;
      }
      if (HasAt(p, "@@@")) {
        // Up to two "@" may end the path right before the closing delimiter.
        std::size_t close = p;
        while (HasAt(close + 1, "@@@") && close + 1 - p <= 2) ++close;
        out.append(close - p, '@');
        pos_ = close + 3;
        t.kind = TokenKind::Asset;
        t.raw = s_.substr(start, pos_ - start);
        return;
      }
      out += s_[p++];
    }
    // Partial text is dropped before falling back to a lone '@' punctuation token.
    t.text.clear();
  } else {
    // The single-'@' form runs to the next '@' on the same line, with no escapes.
    std::size_t end = pos_ + 1;
    while (Has(end) && s_[end] != '@' && s_[end] != '\n' && s_[end] != '\r') ++end;
    if (Has(end) && s_[end] == '@') {
      t.kind = TokenKind::Asset;
      t.text.assign(s_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      t.raw = s_.substr(start, pos_ - start);
      return;
    }
  }
  Punct(t, 1);
}

}  // namespace velmor::usd
