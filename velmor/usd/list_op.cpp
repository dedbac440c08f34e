/*
 * Moves each named item, with the unnamed items that follow it, into the order of the reorder
 * statement, placing these runs after the unnamed items that come before the first named one.
 */
#include "velmor/usd/list_op.hpp"

#include <list>
#include <set>

#include "velmor/support/keyed_hash.hpp"

namespace velmor::usd {

void ApplyListOrdering(std::vector<std::string>& items, const std::vector<std::string>& order) {
  if (items.empty() || order.empty()) return;
  std::list<std::string> rest(items.begin(), items.end());
  KeyedMap<std::string, std::list<std::string>::iterator> where;
  for (auto it = rest.begin(); it != rest.end(); ++it) where.emplace(*it, it);
  std::set<std::string> named(order.begin(), order.end());
  std::set<std::string> done;
  std::list<std::string> moved;
  for (const std::string& name : order) {
    if (!done.insert(name).second) continue;
    auto found = where.find(name);
    if (found == where.end()) continue;
    auto first = found->second;
    auto last = std::next(first);
    while (last != rest.end() && !named.count(*last)) ++last;
    // splice keeps the iterators in `where` valid, and `done` stops a run from being taken twice.
    // Example: a,x,b,y with order b,a gives b,y,a,x.
    moved.splice(moved.end(), rest, first, last);
  }
  rest.splice(rest.end(), moved);
  items.assign(rest.begin(), rest.end());
}

}  // namespace velmor::usd
