/*
 * Splits path text into a list of elements and joins such a list back into canonical text. Each
 * query or edit splits the stored text, reads or changes the elements and joins them again.
 * Absolute paths made only of prim names are answered from the text directly. split dereferences
 * the parse result without a check, so it is only given text that a Path already holds.
 */
#include "velmor/usd/path.hpp"

#include <algorithm>
#include <vector>

#include "velmor/usd/error.hpp"
#include "velmor/usd/identifier.hpp"

namespace velmor::usd {
namespace {

// There is one kind per path element, and join picks each separator from the kind that comes
// before it.
enum class Kind { Root, Parent, Self, Prim, Variant, Property, Target, RelationalAttribute };

struct Element {
  Kind kind;
  std::string name;     // prim, property or variant set name; the target path's text
  std::string variant;  // for Variant
};

// Reads the text once, with pos_ as the cursor. Any helper that returns false makes the whole text
// not a path.
class Splitter {
 public:
  explicit Splitter(std::string_view s) : s_(s) {}

  // The elements of the path, or std::nullopt when the text is not a path.
  std::optional<std::vector<Element>> Split() {
    std::vector<Element> out;
    // Empty text is the empty path, not a failure, so Parse("") gives Path().
    if (s_.empty()) return out;
    if (s_[0] == '/') {
      out.push_back({Kind::Root, "", ""});
      pos_ = 1;
      if (pos_ == s_.size()) return out;
      if (!PrimElements(out)) return std::nullopt;
    } else if (s_ == ".") {
      out.push_back({Kind::Self, "", ""});
      return out;
    } else if (s_[0] == '.' && s_.substr(0, 2) != "..") {
      out.push_back({Kind::Self, "", ""});
    } else {
      // Each ".." is a Parent. "../.." loops, "../A" reads prim names and stops, and a bare ".."
      // stops at once.
      while (s_.substr(pos_, 2) == "..") {
        out.push_back({Kind::Parent, "", ""});
        pos_ += 2;
        if (pos_ < s_.size() && s_[pos_] == '/') {
          ++pos_;
          if (s_.substr(pos_, 2) == "..") continue;
          if (!PrimElements(out)) return std::nullopt;
        }
        break;
      }
      if (out.empty() && !PrimElements(out)) return std::nullopt;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      std::string name;
      if (!NamespacedName(name)) return std::nullopt;
      out.push_back({Kind::Property, name, ""});
      if (pos_ < s_.size() && s_[pos_] == '[') {
        std::size_t close = s_.find(']', pos_);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view inner = s_.substr(pos_ + 1, close - pos_ - 1);
        auto target = Splitter(inner).Split();
        // The first ']' closes the target, whose text must be an absolute path. "[]" splits to an
        // empty list, so emptiness is checked separately.
        if (!target || inner.empty() || inner[0] != '/') return std::nullopt;
        out.push_back({Kind::Target, std::string(inner), ""});
        pos_ = close + 1;
        if (pos_ < s_.size() && s_[pos_] == '.') {
          ++pos_;
          if (!NamespacedName(name)) return std::nullopt;
          out.push_back({Kind::RelationalAttribute, name, ""});
        }
      }
    }
    if (pos_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  // Reads one identifier, decoding UTF-8 into a scratch position q so that the first character
  // that cannot continue the identifier is not consumed.
  bool Identifier(std::string& out) {
    std::size_t start = pos_;
    if (pos_ >= s_.size()) return false;
    std::size_t p = pos_;
    if (!IsIdentifierStart(DecodeUtf8(s_, p))) return false;
    while (p < s_.size()) {
      std::size_t q = p;
      if (!IsIdentifierContinue(DecodeUtf8(s_, q))) break;
      p = q;
    }
    pos_ = p;
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Reads colon-joined identifiers ("a:b:c"). "a::b" or a trailing ':' fails, and out gets the
  // whole run, colons included.
  bool NamespacedName(std::string& out) {
    std::size_t start = pos_;
    std::string part;
    if (!Identifier(part)) return false;
    while (pos_ < s_.size() && s_[pos_] == ':') {
      ++pos_;
      if (!Identifier(part)) return false;
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Reads "{set=variant}" up to the first '}'. The variant may be empty ("{set=}"), and pos_ is on
  // the '{' when this is called.
  bool VariantSelection(std::vector<Element>& out) {
    ++pos_;  // '{'
    std::string set;
    if (!Identifier(set) || pos_ >= s_.size() || s_[pos_] != '=') return false;
    ++pos_;
    std::size_t close = s_.find('}', pos_);
    if (close == std::string_view::npos) return false;
    std::string_view variant = s_.substr(pos_, close - pos_);
    if (!variant.empty() && !IsValidVariantName(variant)) return false;
    out.push_back({Kind::Variant, set, std::string(variant)});
    pos_ = close + 1;
    return true;
  }

  // name ({set=v})* (('/' | after a selection) name ...)*
  bool PrimElements(std::vector<Element>& out) {
    while (true) {
      std::string name;
      if (!Identifier(name)) return false;
      out.push_back({Kind::Prim, name, ""});
      bool selection = false;
      while (pos_ < s_.size() && s_[pos_] == '{') {
        if (!VariantSelection(out)) return false;
        selection = true;
      }
      // "/A{s=v}/B" is accepted too, and join writes it without that '/'.
      if (pos_ < s_.size() && s_[pos_] == '/') {
        ++pos_;
        continue;
      }
      // After a selection, a prim name may follow without a '/' ("/A{s=v}B"), while a '.' is left
      // for Split.
      if (selection && pos_ < s_.size() && s_[pos_] != '.') continue;
      return true;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::vector<Element> split(const std::string& text) { return *Splitter(text).Split(); }

// Picks each separator from the element before it: '/' before a prim unless it is first or follows
// the root or a selection, and '.' before a property unless it follows Self.
std::string join(const std::vector<Element>& elements) {
  std::string out;
  Kind previous = Kind::Root;
  bool first = true;
  for (const Element& e : elements) {
    switch (e.kind) {
      case Kind::Root: out += '/'; break;
      case Kind::Parent:
        if (!first) out += '/';
        out += "..";
        break;
      case Kind::Self: out += '.'; break;
      case Kind::Prim:
        if (!first && previous != Kind::Root && previous != Kind::Variant) out += '/';
        out += e.name;
        break;
      case Kind::Variant: out += '{' + e.name + '=' + e.variant + '}'; break;
      case Kind::Property:
        if (previous != Kind::Self) out += '.';
        out += e.name;
        break;
      case Kind::Target: out += '[' + e.name + ']'; break;
      case Kind::RelationalAttribute: out += '.' + e.name; break;
    }
    previous = e.kind;
    first = false;
  }
  if (elements.size() == 1 && elements[0].kind == Kind::Self) out.assign(1, '.');
  return out;
}

// An absolute path of prim names only ("/A/B"): no property, target or variant selection,
// since no identifier holds '.', '[' or '{' (UTF-8 bytes of other characters are all above
// ASCII). The common case, answered from the text without splitting it.
bool is_plain_prim_path(const std::string& text) {
  return text.size() > 1 && text[0] == '/' && text.find_first_of(".[{") == std::string::npos;
}

bool has_kind(const std::vector<Element>& elements, Kind kind) {
  for (const Element& e : elements) {
    if (e.kind == kind) return true;
  }
  return false;
}

}  // namespace

Path::Path(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) throw Error("'" + std::string(text) + "' is not a valid path");
  *this = std::move(*parsed);
}

// Canonicalises the text by splitting and joining it, so "/A{s=v}/B" is held as "/A{s=v}B".
std::optional<Path> Path::Parse(std::string_view text) {
  auto elements = Splitter(text).Split();
  if (!elements) return std::nullopt;
  return Path(join(*elements), Unchecked{});
}

Path Path::AbsoluteRoot() { return Path("/", Unchecked{}); }

// The fast path answers "/A/B". Otherwise the last element decides, so "A", ".." and "." are prim
// paths, while "/" and "/A{s=v}" are not.
bool Path::IsPrimPath() const {
  if (text_.empty()) return false;
  if (is_plain_prim_path(text_)) return true;
  auto e = split(text_);
  Kind last = e.back().kind;
  return last == Kind::Prim || last == Kind::Parent || (last == Kind::Self && e.size() == 1);
}

bool Path::IsPrimOrPrimVariantSelectionPath() const {
  if (text_.empty()) return false;
  if (is_plain_prim_path(text_)) return true;
  Kind last = split(text_).back().kind;
  return IsPrimPath() || last == Kind::Variant;
}

// Any Property element counts, so target and relational attribute paths ("/A.r[/B].x") are
// property paths too.
bool Path::IsPropertyPath() const {
  return !text_.empty() && !is_plain_prim_path(text_) && has_kind(split(text_), Kind::Property);
}

// Only paths that end in the property itself count: "/A.r" does, "/A.r[/B]" does not.
bool Path::IsPrimPropertyPath() const {
  if (text_.empty() || is_plain_prim_path(text_)) return false;
  auto e = split(text_);
  return e.back().kind == Kind::Property;
}

bool Path::ContainsPrimVariantSelection() const {
  return !text_.empty() && !is_plain_prim_path(text_) && has_kind(split(text_), Kind::Variant);
}

// A path ending in a target or a variant selection, the root, or "." has no name and gives "".
std::string Path::GetName() const {
  if (text_.empty()) return "";
  if (is_plain_prim_path(text_)) return text_.substr(text_.rfind('/') + 1);
  auto e = split(text_);
  const Element& last = e.back();
  if (last.kind == Kind::Prim || last.kind == Kind::Property ||
      last.kind == Kind::RelationalAttribute) {
    return last.name;
  }
  if (last.kind == Kind::Parent) return "..";
  return "";
}

// The root and the empty path have no parent. For "/A" the fast path gives "/", and for "/A/B" it
// gives "/A".
Path Path::GetParentPath() const {
  if (text_.empty() || text_ == "/") return Path();
  if (is_plain_prim_path(text_)) {
    std::size_t slash = text_.rfind('/');
    return Path(slash == 0 ? std::string("/") : text_.substr(0, slash), Unchecked{});
  }
  auto e = split(text_);
  // A path ending in ".." climbs one more, so ".." gives "../..".
  if (e.back().kind == Kind::Parent) {
    e.push_back({Kind::Parent, "", ""});
    return Path(join(e), Unchecked{});
  }
  e.pop_back();
  // "/A.r[/B].x" loses its target too, giving "/A.r". A relative "A" leaves nothing, which becomes
  // ".".
  if (!e.empty() && e.back().kind == Kind::Target) e.pop_back();
  if (e.empty()) return Path(".", Unchecked{});
  return Path(join(e), Unchecked{});
}

// Strips trailing property, target and relational attribute elements but keeps variant selections:
// "/A{s=v}.x" gives "/A{s=v}", and ".x" gives ".".
Path Path::GetPrimPath() const {
  if (text_.empty()) return Path();
  if (is_plain_prim_path(text_)) return *this;
  auto e = split(text_);
  while (!e.empty() && (e.back().kind == Kind::Property || e.back().kind == Kind::Target ||
                        e.back().kind == Kind::RelationalAttribute)) {
    e.pop_back();
  }
  if (e.empty()) return Path(".", Unchecked{});
  return Path(join(e), Unchecked{});
}

std::vector<std::string> Path::GetPrimNames() const {
  std::vector<std::string> names;
  if (text_.empty()) return names;
  if (is_plain_prim_path(text_)) {
    for (std::size_t start = 1, slash; start < text_.size(); start = slash + 1) {
      slash = std::min(text_.find('/', start), text_.size());
      names.push_back(text_.substr(start, slash - start));
    }
    return names;
  }
  for (Element& e : split(text_)) {
    if (e.kind == Kind::Prim) names.push_back(std::move(e.name));
  }
  return names;
}

Path Path::AppendChild(std::string_view name) const {
  if (!IsValidIdentifier(name)) throw Error("'" + std::string(name) + "' is not a valid prim name");
  // The root is not a prim path, so it is checked separately.
  if (!IsAbsoluteRootPath() && !IsPrimOrPrimVariantSelectionPath()) {
    throw Error("Cannot append child '" + std::string(name) + "' to path '" + text_ + "'");
  }
  if (IsAbsoluteRootPath()) return Path(std::string("/").append(name), Unchecked{});
  if (is_plain_prim_path(text_)) return Path(text_ + '/' + std::string(name), Unchecked{});
  // A child after a variant selection is joined with no '/': "/A{s=v}" and "B" give "/A{s=v}B",
  // while after ".." the result is "../B".
  auto e = split(text_);
  e.push_back({Kind::Prim, std::string(name), ""});
  return Path(join(e), Unchecked{});
}

Path Path::AppendProperty(std::string_view name) const {
  if (!IsValidNamespacedIdentifier(name)) {
    throw Error("'" + std::string(name) + "' is not a valid property name");
  }
  if (!IsPrimOrPrimVariantSelectionPath()) {
    throw Error("Can only append a property '" + std::string(name) + "' to a prim path (" +
                text_ + ")");
  }
  if (is_plain_prim_path(text_)) return Path(text_ + '.' + std::string(name), Unchecked{});
  auto e = split(text_);
  e.push_back({Kind::Property, std::string(name), ""});
  return Path(join(e), Unchecked{});
}

Path Path::AppendVariantSelection(std::string_view set, std::string_view variant) const {
  if (!IsValidIdentifier(set) || (!variant.empty() && !IsValidVariantName(variant))) {
    throw Error("'" + std::string(set) + "=" + std::string(variant) +
                "' is not a valid variant selection");
  }
  if (!IsPrimOrPrimVariantSelectionPath()) {
    throw Error("Cannot append a variant selection to path '" + text_ + "'");
  }
  auto e = split(text_);
  e.push_back({Kind::Variant, std::string(set), std::string(variant)});
  return Path(join(e), Unchecked{});
}

// Replays the relative elements onto the anchor's: Self is skipped, and Parent drops the last
// element and then any variant selections left above it. "../x" from "/A{s=v}B" gives "/A/x".
Path Path::MakeAbsolutePath(const Path& anchor) const {
  if (text_.empty() || IsAbsolutePath()) return *this;
  auto result = split(anchor.text_);
  for (const Element& e : split(text_)) {
    if (e.kind == Kind::Self) continue;
    if (e.kind == Kind::Parent) {
      // When only the root is left, ".." would climb above it, so the result is the empty path.
      if (result.size() <= 1) return Path();
      result.pop_back();
      while (result.size() > 1 && result.back().kind == Kind::Variant) result.pop_back();
      continue;
    }
    result.push_back(e);
  }
  return Path(join(result), Unchecked{});
}

// Counts the elements shared with the anchor from the start, writes ".." for each further anchor
// element except variant selections, then appends the rest of this path.
Path Path::MakeRelativePath(const Path& anchor) const {
  if (!IsAbsolutePath()) return *this;
  auto mine = split(text_);
  auto base = split(anchor.text_);
  auto same = [](const Element& a, const Element& b) {
    return a.kind == b.kind && a.name == b.name && a.variant == b.variant;
  };
  std::size_t common = 0;
  while (common < mine.size() && common < base.size() && same(mine[common], base[common])) ++common;
  std::vector<Element> out;
  for (std::size_t i = common; i < base.size(); ++i) {
    if (base[i].kind != Kind::Variant) out.push_back({Kind::Parent, "", ""});
  }
  // When there is nothing to climb, "/A" from "/A" is "." and "/A.x" is ".x", but "/A/x" stays
  // "x".
  if (out.empty() && (common == mine.size() || mine[common].kind == Kind::Property)) {
    out.push_back({Kind::Self, "", ""});
  }
  out.insert(out.end(), mine.begin() + static_cast<std::ptrdiff_t>(common), mine.end());
  return Path(join(out), Unchecked{});
}

}  // namespace velmor::usd
