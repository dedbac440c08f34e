#pragma once
// Two read-only comparisons: two products by their attribute records, or one product with one
// of its competitors, attribute by attribute.
//
//   AttributeDiff d = product_twin::diff_products("products/a/a.usda", "products/b/b.usda");
//   for (const auto& [name, e] : d) show(name, e.first, e.second, e.delta);
//   product_twin::diff_against_benchmark("products/car/car.usda", "Rival_A");
//   // ValueError "Competitor 'Rival_C' not found. Available: ['Rival_A']"
//
// Values are passed on as read (record values, values.hpp). The delta is the first minus the
// second when both are numbers (booleans as 1 and 0): an integer when both are integers or
// booleans, else a float; null otherwise.
//
// diff_products compares the names given, in their order (a repeated name once), or, when none
// are given, every key whose value is a number in both records, sorted by code point.
// diff_against_benchmark compares the attributes that both the default prim and its child
// Competitors/<name> have, sorted by code point, leaving out "velmor:provenance:" ones.
//
// Choices made here:
// - A twin without a default prim, and a competitor name that is no valid prim name, answer
//   the not-found ValueError (naming the competitors the twin does hold).
// - Integer deltas are exact over the whole range of the integer attribute types (int64 and
//   uint64 included).
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "velmor/support/value.hpp"

namespace velmor::product_twin {

struct ValueDelta {
  Value first;
  Value second;
  Value delta;
};

// Name -> (first, second, delta), in the order compared.
using AttributeDiff = std::vector<std::pair<std::string, ValueDelta>>;

// usd::Error (and what load_product raises) passes through.
AttributeDiff diff_products(const std::filesystem::path& path_a, const std::filesystem::path& path_b,
                            const std::vector<std::string>& attrs = {});

// ValueError when the twin holds no such competitor.
AttributeDiff diff_against_benchmark(const std::filesystem::path& usda_path, const std::string& competitor_name);

// The delta of two record values.
Value value_delta(const Value& a, const Value& b);

}  // namespace velmor::product_twin
