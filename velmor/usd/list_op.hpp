#pragma once
// List editing (OpenUSD's SdfListOp): either an explicit list, or items deleted, added,
// prepended, appended and a reordering, each applied to what weaker opinions hold. A layer
// keeps list ops as authored and writes them back; it does not apply them.
//
//   usd::ListOp<usd::Path> inherits = usd::ListOp<usd::Path>::Explicit({usd::Path("/Base")});
//   ops.prepended.push_back(...);
//   ApplyListOrdering(names, {"b", "a"});   // a reorder statement applied to a list of names
#include <string>
#include <vector>

namespace velmor::usd {

// Moves the items named in `order` into that relative order, as OpenUSD applies a `reorder`
// statement: each named item takes along the unnamed items that follow it; unnamed items
// before the first named one stay in front. Names not in `items` are ignored.
void ApplyListOrdering(std::vector<std::string>& items, const std::vector<std::string>& order);

enum class ListOpKind { Explicit, Deleted, Added, Prepended, Appended, Ordered };

template <class T>
struct ListOp {
  bool is_explicit = false;
  std::vector<T> explicit_items, deleted, added, prepended, appended, ordered;

  static ListOp Explicit(std::vector<T> items) {
    ListOp op;
    op.is_explicit = true;
    op.explicit_items = std::move(items);
    return op;
  }

  std::vector<T>& Items(ListOpKind kind) {
    switch (kind) {
      case ListOpKind::Explicit: return explicit_items;
      case ListOpKind::Deleted: return deleted;
      case ListOpKind::Added: return added;
      case ListOpKind::Prepended: return prepended;
      case ListOpKind::Appended: return appended;
      case ListOpKind::Ordered: return ordered;
    }
    return explicit_items;
  }
  const std::vector<T>& Items(ListOpKind kind) const { return const_cast<ListOp*>(this)->Items(kind); }

  // Sets one part; setting the explicit list makes the op explicit and clears the others,
  // setting any other part makes it a list edit.
  void Set(ListOpKind kind, std::vector<T> items) {
    if (kind == ListOpKind::Explicit) {
      *this = Explicit(std::move(items));
      return;
    }
    if (is_explicit) {
      is_explicit = false;
      explicit_items.clear();
    }
    Items(kind) = std::move(items);
  }

  friend bool operator==(const ListOp&, const ListOp&) = default;
};

}  // namespace velmor::usd
