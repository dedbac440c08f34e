#pragma once
// List editing (OpenUSD's SdfListOp): either an explicit list, or items deleted, added,
// prepended, appended and a reordering, each applied to what weaker opinions hold. A layer
// keeps list ops as authored and writes them back; it does not apply them.
//
//   usd::ListOp<usd::Path> inherits = usd::ListOp<usd::Path>::Explicit({usd::Path("/Base")});
//   usd::ListOp<usd::Path> edits;  edits.Set(usd::ListOpKind::Prepended, {usd::Path("/A")});
//   ApplyListOrdering(names, {"b", "a"});   // a reorder statement applied to a list of names
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace velmor::usd {

// Moves the items named in `order` into that relative order, as OpenUSD applies a `reorder`
// statement: each named item takes along the unnamed items that follow it; unnamed items
// before the first named one stay in front. Names not in `items` are ignored.
void ApplyListOrdering(std::vector<std::string>& items, const std::vector<std::string>& order);

enum class ListOpKind { Explicit, Deleted, Added, Prepended, Appended, Ordered };

template <class T>
class ListOp {
 public:
  static ListOp Explicit(std::vector<T> items) {
    ListOp op;
    op.Set(ListOpKind::Explicit, std::move(items));
    return op;
  }

  bool IsExplicit() const { return is_explicit_; }
  // The items of one part (empty when the part is not authored).
  const std::vector<T>& Items(ListOpKind kind) const {
    static const std::vector<T> none;
    for (const auto& [k, items] : parts_) {
      if (k == kind) return items;
    }
    return none;
  }

  // Sets one part; setting the explicit list makes the op explicit and clears the others,
  // setting any other part makes it a list edit (an explicit op's items are dropped then).
  void Set(ListOpKind kind, std::vector<T> items) {
    bool make_explicit = kind == ListOpKind::Explicit;
    if (make_explicit || is_explicit_) parts_.clear();
    is_explicit_ = make_explicit;
    std::erase_if(parts_, [kind](const auto& part) { return part.first == kind; });
    if (items.empty() && !make_explicit) return;
    auto at = std::find_if(parts_.begin(), parts_.end(), [kind](const auto& part) { return part.first > kind; });
    parts_.emplace(at, kind, std::move(items));
  }

  friend bool operator==(const ListOp&, const ListOp&) = default;

 private:
  bool is_explicit_ = false;
  std::vector<std::pair<ListOpKind, std::vector<T>>> parts_;  // by kind, none empty but Explicit
};

}  // namespace velmor::usd
