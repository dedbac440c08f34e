#pragma once
// OpenUSD's "dictionary order" of names (TfDictionaryLessThan), in which a layer's properties,
// variant sets and variants are written and a prim's attributes are listed.
//
//   DictionaryLess("abacus", "Albert") && DictionaryLess("file2", "file10")
//
// Letters compare without case (ASCII letters folded to lower case, so "_" sorts before
// them), runs of digits compare by their numeric value, and other bytes (UTF-8 included)
// compare by value. Of two names equal under these rules, the one whose first difference in
// leading zeros has fewer zeros comes first, then the one whose first case difference is an
// upper-case letter.
#include <string_view>

namespace velmor::usd {

bool DictionaryLess(std::string_view a, std::string_view b);

struct DictionaryLessThan {
  bool operator()(std::string_view a, std::string_view b) const { return DictionaryLess(a, b); }
};

}  // namespace velmor::usd
