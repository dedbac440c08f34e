// Dictionary order: which of two names comes first, for names that share a long prefix (as a
// prim's attributes do) as much as for names that differ at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "velmor/usd/dictionary_order.hpp"

namespace velmor::usd {
namespace {

struct Ordered {
  const char* first;
  const char* second;
};

// Each pair in order: `first` before `second`, never the other way.
constexpr Ordered kOrdered[] = {
    {"abacus", "Albert"},                        // letters without case
    {"_x", "a"},                                 // "_" before the folded letters
    {"v:a", "v_a"},                              // other bytes by value
    {"file2", "file10"},                         // digit runs by value
    {"kpi_9", "kpi_10"},                         // ... after a shared prefix
    {"kpi_19", "kpi_100"},                       // ... a run that starts inside the shared prefix
    {"velmor:current:kpi_119_tol", "velmor:current:kpi_1100"},
    {"velmor:target:kpi_123456789", "velmor:target:kpi_0123456790"},  // a run across words of 8
    {"velmor:product:param_12345678a", "velmor:product:param_12345678Z"},
    {"a1", "a01"},                               // equal values: fewer leading zeros first
    {"a01b", "a001b"},                           // ... the zeros inside the shared prefix
    {"a1b02", "a01b2"},                          // the first difference in zeros decides
    {"Ab", "ab"},                                // equal without case: upper case first
    {"xAb1", "xab1"},
    {"kpi", "kpi_tol"},                          // a prefix first
    {"kpi7", "kpi7a"},
};

TEST(DictionaryOrder, PutsEachPairInOrder) {
  for (const Ordered& o : kOrdered) {
    EXPECT_TRUE(DictionaryLess(o.first, o.second)) << o.first << " before " << o.second;
    EXPECT_FALSE(DictionaryLess(o.second, o.first)) << o.second << " after " << o.first;
  }
}

TEST(DictionaryOrder, PutsNoNameBeforeItself) {
  for (const char* name : {"", "kpi_10", "velmor:target:kpi_0010_tol", "Ab"}) EXPECT_FALSE(DictionaryLess(name, name)) << name;
}

// Sorting many names by their keys puts them where comparing them whole does: names made of the
// pieces on which the rules turn (shared prefixes, digit runs with and without leading zeros,
// case, "_" and ":", bytes below the digits and UTF-8), every pair of the table among them.
TEST(DictionaryOrder, SortingByKeysAgreesWithComparingWhole) {
  const char* const pieces[] = {"velmor:", "kpi_", "Kpi", "a", "B", "_", ":", "-", ".", "\xc3\xa9", "0", "00", "7",
                                "07", "10", "010", "123456789012", "9"};
  std::vector<std::string> made;
  std::mt19937 pick(53);
  for (int n = 0; n < 3000; ++n) {
    std::string name;
    for (int k = static_cast<int>(pick() % 6); k >= 0; --k) name += pieces[pick() % std::size(pieces)];
    made.push_back(name);
  }
  for (const Ordered& o : kOrdered) {
    made.emplace_back(o.first);
    made.emplace_back(o.second);
  }
  for (std::size_t count : {std::size_t{10}, made.size()}) {  // few names are compared whole
    const std::vector<std::string_view> names(made.end() - static_cast<std::ptrdiff_t>(count), made.end());
    std::vector<std::string_view> whole = names;
    std::sort(whole.begin(), whole.end(), DictionaryLessThan());
    std::vector<std::string_view> by_keys;
    for (std::size_t i : DictionaryOrder(names)) by_keys.push_back(names[i]);
    EXPECT_EQ(by_keys, whole) << count;
  }
}

}  // namespace
}  // namespace velmor::usd
