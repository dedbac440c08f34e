#pragma once
// Scene description paths (OpenUSD's SdfPath): "/Car", "/Car/Competitors/Rival_A",
// "/Car.velmor:current:cd", relative forms such as "../rel", and variant selections
// "/Prim{set=variant}Child".
//
//   auto p = usd::Path::Parse("/Car");          // std::nullopt when not a path
//   p->AppendChild("Competitors").GetString() == "/Car/Competitors"
//   usd::Path("/Car").AppendProperty("velmor:current:cd")
//   usd::Path("../x").MakeAbsolutePath(usd::Path("/A/B")) == usd::Path("/A/x")
//   usd::Path("/A/x").MakeRelativePath(usd::Path("/A/B")) == usd::Path("../x")
//
// A Path holds its text in the canonical form; constructing one from text that is not a path
// raises usd::Error, Parse answers std::nullopt instead. Appending a name that OpenUSD would
// refuse (AppendChild("bad name")) raises usd::Error.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::usd {

class Path {
 public:
  Path() = default;  // the empty path
  explicit Path(std::string_view text);
  static std::optional<Path> Parse(std::string_view text);
  static Path AbsoluteRoot();

  const std::string& GetString() const { return text_; }
  bool IsEmpty() const { return text_.empty(); }
  bool IsAbsolutePath() const { return !text_.empty() && text_[0] == '/'; }
  bool IsAbsoluteRootPath() const { return text_ == "/"; }
  // A prim path: no property part and no variant selection at its end ("/A", "A/B", "..").
  bool IsPrimPath() const;
  // A path to a prim or one of its variants ("/A{set=v}").
  bool IsPrimOrPrimVariantSelectionPath() const;
  bool IsPropertyPath() const;
  bool IsPrimPropertyPath() const;  // a property of a prim, no target part
  bool ContainsPrimVariantSelection() const;

  // The last element: a prim's or property's name ("" for the root and the empty path).
  std::string GetName() const;
  Path GetParentPath() const;
  Path GetPrimPath() const;  // the path without its property part
  // The prim names along a prim path, root first ("/A/B" gives A, B; variant selections
  // are left out).
  std::vector<std::string> GetPrimNames() const;
  Path AppendChild(std::string_view name) const;
  Path AppendProperty(std::string_view name) const;
  Path AppendVariantSelection(std::string_view set, std::string_view variant) const;
  // Relative paths resolved against an absolute prim path; an absolute path is returned as it
  // is. The empty path when ".." climbs above the root.
  Path MakeAbsolutePath(const Path& anchor) const;
  // An absolute path written relative to an absolute prim path ("/A/x" from "/A" is "x",
  // "/B" from "/A" is "../B", "/A" itself is "."); a relative path is returned as it is.
  Path MakeRelativePath(const Path& anchor) const;

  friend bool operator==(const Path& a, const Path& b) { return a.text_ == b.text_; }
  friend bool operator<(const Path& a, const Path& b) { return a.text_ < b.text_; }

 private:
  struct Unchecked {};
  Path(std::string text, Unchecked) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace velmor::usd
