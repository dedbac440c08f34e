#include "velmor/usd/path_expression.hpp"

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

  // The characters outside groups are pattern characters; no "///"; after the property
  // part's "." no prim part follows.
  static bool WellFormed(std::string_view p) {
    bool property = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      char c = p[i];
      if (c == '[' || c == '{') {
        char close = c == '[' ? ']' : '}';
        i = p.find(close, i);
        if (i == std::string_view::npos) return false;
        continue;
      }
      if (!is_pattern_char(c)) return false;
      if (c == '/' && (property || p.substr(i, 3) == "///")) return false;
      if (c == '.' && i > 0 && p[i - 1] != '.' && p[i - 1] != '/' && !(i + 1 < p.size() && p[i + 1] == '.')) {
        property = true;
      }
    }
    return true;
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

  bool Pattern(std::string_view p, std::string& out) const {
    if (!WellFormed(p)) return false;
    std::size_t cut = LiteralEnd(p);
    std::string_view prefix = p.substr(0, cut);
    std::string_view rest = p.substr(cut);
    if (p[0] == '/') {
      if (prefix.size() > 1 && !Path::Parse(prefix)) return false;
      out += p;
      return true;
    }
    Path base = anchor_;
    if (!prefix.empty()) {
      auto relative = Path::Parse(prefix);
      if (!relative || relative->IsAbsolutePath()) return false;
      base = relative->MakeAbsolutePath(anchor_);
      if (base.IsEmpty()) return false;
    }
    std::string text = base.IsAbsoluteRootPath() ? std::string() : base.GetString();
    if (rest.empty()) {
      out += base.GetString();
    } else if (rest[0] == '/') {
      out += text;
      out += rest;
    } else if (rest[0] == '.') {
      if (text.empty()) return false;  // the root has no properties
      out += text;
      out += rest;
    } else {
      out += text + '/';
      out += rest;
    }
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
