/*
 * Compares either two products' attribute records or a twin's default prim with one child of its
 * Competitors prim, giving name, first value, second value and delta per compared attribute.
 * diff_products reads both records through load_product and compares either the caller's names or
 * the keys that are numeric in both. diff_against_benchmark instead opens the root stage itself
 * under the shared twin lock and reads attribute values straight from the two prims. Both pass
 * each pair to value_delta, which subtracts exactly in 128-bit integers when both values are
 * integers, and in floating point otherwise.
 */
#include "velmor/core/product_twin/diffs.hpp"

#include <algorithm>
#include <set>

#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/product_twin/load.hpp"
#include "velmor/core/product_twin/twin_lock.hpp"
#include "velmor/core/product_twin/values.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/keyed_hash.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/usd/attribute.hpp"
#include "velmor/usd/identifier.hpp"
#include "velmor/usd/stage.hpp"

namespace velmor::product_twin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProvenancePrefix = "velmor:provenance:";

// Differences that fit int64 become plain integers; larger ones, such as the maximum uint64 minus
// -1 = 18446744073709551616, are written out as decimal text for Value::integer.
Value integer_value(__int128 n) {
  if (n >= INT64_MIN && n <= INT64_MAX) return Value(static_cast<long long>(n));
  const bool negative = n < 0;
  // Negating in the unsigned type keeps the magnitude defined even for the most negative 128-bit
  // value.
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m);
  return Value::integer((negative ? "-" : "") + digits);
}

// An attribute missing on the prim yields a null value, which value_delta then answers with a null
// delta.
Value attribute_value(const usd::Prim& prim, const std::string& name) {
  usd::Attribute attr = prim.GetAttribute(name);
  return attr ? record_value(attr.Get()) : Value();
}

// std::set keeps UTF-8 names in byte order, which equals code-point order, so the diff comes out
// sorted.
std::set<std::string> compared_names(const usd::Prim& prim) {
  std::set<std::string> names;
  for (const usd::Attribute& attr : prim.GetAttributes())
    if (!attr.GetName().starts_with(kProvenancePrefix)) names.insert(attr.GetName());
  return names;
}

std::string quoted_list(const std::vector<std::string>& names) {
  List items(names.begin(), names.end());
  return pytext::repr(Value(std::move(items)));
}

}  // namespace

// Non-numbers give a null delta. Two integers, for example 3 and true (exact_integer reads it as
// 1), give the integer 2; 3 and 0.5 give the float 2.5.
Value value_delta(const Value& a, const Value& b) {
  if (!is_number(a) || !is_number(b)) return Value();
  std::optional<__int128> x = exact_integer(a), y = exact_integer(b);
  if (x && y) return integer_value(*x - *y);
  return Value(a.as_float() - b.as_float());
}

AttributeDiff diff_products(const fs::path& path_a, const fs::path& path_b, const std::vector<std::string>& attrs) {
  const ProductSpec spec_a = load_product(path_a);
  const ProductSpec spec_b = load_product(path_b);
  std::vector<std::string> compare;
  // Caller names keep their first-seen order, and a repeat is dropped. Names are listed even when
  // a record lacks them.
  if (!attrs.empty()) {
    KeyedSet<std::string> seen;
    for (const std::string& name : attrs)
      if (seen.insert(name).second) compare.push_back(name);
  } else {
    // Only keys of spec_a are walked, so keys present only in spec_b never appear.
    for (const auto& [key, value] : spec_a) {
      const Value* other = spec_b.find(key);
      if (other && is_number(value) && is_number(*other)) compare.push_back(key.as_string());
    }
    std::sort(compare.begin(), compare.end());
  }
  AttributeDiff diff;
  diff.reserve(compare.size());
  for (const std::string& name : compare) {
    Value va = entry(spec_a, name), vb = entry(spec_b, name);
    Value delta = value_delta(va, vb);
    diff.push_back({name, ValueDelta{std::move(va), std::move(vb), std::move(delta)}});
  }
  return diff;
}

AttributeDiff diff_against_benchmark(const fs::path& usda_path, const std::string& competitor_name) {
  // The stage is declared after the lock, so it is destroyed before the lock is released.
  const TwinLock lock = lock_twin_shared(usda_path);
  usd::StageHandle stage = usd::Stage::OpenDetached(clean_path_text(usda_path));
  const usd::Prim own = stage->GetDefaultPrim();
  const usd::Prim competitors = own ? own.GetChild("Competitors") : usd::Prim();
  // An invalid identifier is never looked up and is answered with the same not-found error as a
  // missing child.
  const usd::Prim comp = competitors && usd::IsValidIdentifier(competitor_name) ? competitors.GetChild(competitor_name)
                                                                                 : usd::Prim();
  if (!comp) {
    std::vector<std::string> available;
    if (competitors)
      for (const usd::Prim& child : competitors.GetChildren()) available.push_back(child.GetName());
    throw ValueError("Competitor '" + competitor_name + "' not found. Available: " + quoted_list(available));
  }

  const std::set<std::string> own_names = compared_names(own), comp_names = compared_names(comp);
  AttributeDiff diff;
  for (const std::string& name : own_names) {
    if (!comp_names.contains(name)) continue;
    Value own_val = attribute_value(own, name), comp_val = attribute_value(comp, name);
    Value delta = value_delta(own_val, comp_val);
    diff.push_back({name, ValueDelta{std::move(own_val), std::move(comp_val), std::move(delta)}});
  }
  return diff;
}

}  // namespace velmor::product_twin
