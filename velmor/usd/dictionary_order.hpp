#pragma once
// OpenUSD's "dictionary order" of names (TfDictionaryLessThan), in which a layer's properties,
// variant sets and variants are written and a prim's attributes are listed.
//
//   DictionaryLess("abacus", "Albert") && DictionaryLess("file2", "file10")
//   std::vector<std::size_t> order = DictionaryOrder(names);   // names[order[0]] first
//
// Letters compare without case (ASCII letters folded to lower case, so "_" sorts before
// them), runs of digits compare by their numeric value, and other bytes (UTF-8 included)
// compare by value. Of two names equal under these rules, the one whose first difference in
// leading zeros has fewer zeros comes first, then the one whose first case difference is an
// upper-case letter.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace velmor::usd {

bool DictionaryLess(std::string_view a, std::string_view b);

struct DictionaryLessThan {
  bool operator()(std::string_view a, std::string_view b) const { return DictionaryLess(a, b); }
};

// The positions of `names` in their dictionary order (equal names in any order). For a sort of
// many names: each is turned once into a key whose bytes, compared as bytes, order the names
// as the rules above do but for their two last tie-breaks (letters folded, each run of digits
// as a mark, its count of significant digits and those digits), and only names of equal keys
// are compared by DictionaryLess (as are all of a few names, for which keys would cost more than
// they save). Time linear in the names' bytes plus n log n key comparisons.
std::vector<std::size_t> DictionaryOrder(std::span<const std::string_view> names);

}  // namespace velmor::usd
