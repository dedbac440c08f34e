#include "velmor/usd/path_expression.hpp"

#include <algorithm>

namespace velmor::usd {
namespace {

constexpr int kMaxDepth = 256;  // parentheses and complements, so that no input exhausts the stack

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ends_term(char c) { return is_space(c) || c == '+' || c == '&' || c == '-' || c == '(' || c == ')' || c == '~'; }
bool is_wildcard(char c) { return c == '*' || c == '?' || c == '[' || c == '{'; }

bool is_pattern_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '/' || c == '.' || c == '*' || c == '?' || static_cast<unsigned char>(c) >= 0x80;
}

class ExpressionReader {
 public:
  ExpressionReader(std::string_view text, const Path& anchor) : s_(text), anchor_(anchor) {}

  std::optional<std::string> Read() {
    SkipSpaces();
    std::string out;
    if (pos_ == s_.size()) return out;
    if (!Expression(out, 0) || pos_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  bool SkipSpaces() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
    return pos_ > start;
  }

  // Terms joined by binary operators or by blanks (a union); stops before ")" or the end.
  bool Expression(std::string& out, int depth) {
    if (!Term(out, depth)) return false;
    while (true) {
      bool blank = SkipSpaces();
      if (pos_ == s_.size() || s_[pos_] == ')') return true;
      char c = s_[pos_];
      if (c == '+' || c == '&' || c == '-') {
        ++pos_;
        SkipSpaces();
        out += ' ';
        out += c;
        out += ' ';
      } else if (blank) {
        out += ' ';
      } else {
        return false;
      }
      if (!Term(out, depth)) return false;
    }
  }

  bool Term(std::string& out, int depth) {
    if (pos_ >= s_.size() || depth > kMaxDepth) return false;
    char c = s_[pos_];
    if (c == '~') {
      ++pos_;
      SkipSpaces();
      out += '~';
      return Term(out, depth + 1);
    }
    if (c == '(') {
      ++pos_;
      SkipSpaces();
      out += '(';
      if (!Expression(out, depth + 1) || pos_ >= s_.size()) return false;
      ++pos_;  // ')'
      out += ')';
      return true;
    }
    std::size_t start = pos_;
    while (pos_ < s_.size() && !ends_term(s_[pos_])) {
      if (s_[pos_] == '[' || s_[pos_] == '{') {
        if (!SkipGroup()) return false;
      } else {
        ++pos_;
      }
    }
    std::string_view word = s_.substr(start, pos_ - start);
    if (word.empty()) return false;
    if (word[0] == '%') {
      // A reference to another expression: "%_" or "%/path:name", kept as written.
      if (word.size() < 2) return false;
      out += word;
      return true;
    }
    return Pattern(word, out);
  }

  // Past a "[...]" character class or a "{...}" predicate (braces nest).
  bool SkipGroup() {
    char open = s_[pos_];
    char close = open == '[' ? ']' : '}';
    int depth = 0;
    for (; pos_ < s_.size(); ++pos_) {
      if (s_[pos_] == open) ++depth;
      if (s_[pos_] == close && --depth == 0) {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  // Past one element at `i` ("*_geom", "a[bc]{isa:Mesh}"): pattern characters and groups up
  // to the next "/" or "."; false when it is empty or holds anything else.
  static bool Element(std::string_view p, std::size_t& i) {
    const std::size_t start = i;
    while (i < p.size() && p[i] != '/' && p[i] != '.') {
      if (p[i] == '[' || p[i] == '{') {
        i = p.find(p[i] == '[' ? ']' : '}', i);
        if (i == std::string_view::npos) return false;
      } else if (!is_pattern_char(p[i])) {
        return false;
      }
      ++i;
    }
    return i > start;
  }

  // What may follow a prim in a pattern: nothing; "/" or "//" and an element, again and again;
  // then "//" may end it, and "." and an element (the property part) may end it.
  static bool FollowsPrim(std::string_view p) {
    std::size_t i = 0;
    while (i < p.size() && p[i] == '/') {
      const std::size_t slashes = std::min(p.find_first_not_of('/', i), p.size()) - i;
      i += slashes;
      if (slashes > 2) return false;
      if (i == p.size() || p[i] == '.') {
        if (slashes != 2) return false;
        break;
      }
      if (!Element(p, i)) return false;
    }
    if (i == p.size()) return true;
    if (p[i++] != '.') return false;
    return Element(p, i) && i == p.size();
  }

  // Where the literal path at the front of a pattern ends: before its first "//" or before
  // the element that holds its first wildcard.
  static std::size_t LiteralEnd(std::string_view p) {
    std::size_t descendants = p.find("//");
    std::size_t wildcard = 0;
    while (wildcard < p.size() && !is_wildcard(p[wildcard])) ++wildcard;
    if (descendants < wildcard) return descendants;
    if (wildcard == p.size()) return p.size();
    std::size_t cut = p.find_last_of("/.", wildcard);
    return cut == std::string_view::npos ? 0 : cut;
  }

  // A relative pattern written after the prim it names: "." is the anchor itself, leading
  // climbs ("..", "../..") go up from it and may be followed by a property part, and anything
  // else starts with an element below the anchor. The "." right after a climb starts the
  // property part, so no climb follows it ("...." is a climb and a property named ".", as
  // a path reads it, hence no pattern).
  std::optional<std::string> Anchored(std::string_view p) const {
    Path base = anchor_;
    std::string_view rest = p == "." ? std::string_view() : p;
    while (rest.starts_with("..") && (rest.size() == 2 || rest[2] == '/' || rest[2] == '.')) {
      if (base.IsAbsoluteRootPath()) return std::nullopt;
      base = base.GetParentPath();
      const bool property_next = rest.size() > 2 && rest[2] == '.';
      rest.remove_prefix(rest.starts_with("../..") ? 3 : 2);
      if (property_next) break;
    }
    const bool below = rest.size() == p.size();  // no climb: it starts with an element
    if (below && rest[0] == '.') return std::nullopt;  // "./x" or a property part with no prim before it
    std::string text(below ? "/" : "");
    text += rest;
    if (!FollowsPrim(text)) return std::nullopt;
    if (!base.IsAbsoluteRootPath()) return base.GetString() + text;
    if (text.starts_with('.')) return std::nullopt;  // the root has no properties
    return text.empty() ? "/" : text;
  }

  // An absolute pattern is kept as written, a relative one anchored; either way its literal
  // path (see LiteralEnd) must be a path.
  bool Pattern(std::string_view p, std::string& out) const {
    std::optional<std::string> text;
    if (p[0] != '/') {
      text = Anchored(p);
    } else if (p == "/" || FollowsPrim(p)) {
      text = std::string(p);
    }
    if (!text) return false;
    const std::string_view prefix = std::string_view(*text).substr(0, LiteralEnd(*text));
    if (prefix.size() > 1 && !Path::Parse(prefix)) return false;
    out += *text;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  const Path& anchor_;
};

}  // namespace

std::optional<std::string> AnchorPathExpression(std::string_view text, const Path& anchor) {
  return ExpressionReader(text, anchor).Read();
}

}  // namespace velmor::usd
