/*
 * Compares two releases read by read_release: Differ holds both snapshots by mutable reference and
 * fills one ReleaseDiff in two passes, first the composed attributes, then every layer either
 * release captured. Differing values are moved, not copied, out of the snapshots into DiffEntry
 * objects, so the snapshots are locals of diff_releases and are not used afterwards. Whether two
 * values differ is decided by `same`, and delta_of supplies the numeric difference. The to_value
 * methods then turn the filled ReleaseDiff into a Mapping.
 */
#include "velmor/core/releases/diff.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "velmor/core/product_twin/values.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::releases {
namespace fs = std::filesystem;

namespace {

// The last component of the path as written (empty and "." components skipped), without its
// last extension: "car.usda" gives "car", ".hidden" and "car." stay whole.
std::string product_name(const fs::path& usda_path) {
  std::string name;
  // relative_path drops any root, so "/" yields no component and an empty name; "products/car/"
  // ends in an empty component that is skipped, giving "car".
  for (const fs::path& part : usda_path.relative_path()) {
    if (!part.empty() && part != ".") name = part.string();
  }
  const std::size_t dot = name.rfind('.');
  // dot > 0 keeps ".hidden" whole and dot + 1 < size keeps "car." whole; only the last extension
  // goes, so "car.tar.usda" gives "car.tar".
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) name.resize(dot);
  return name;
}

// Only a float can be NaN; integers and booleans never count here.
bool is_nan(const Value& v) { return v.is_float() && std::isnan(v.as_float()); }

// Declared ahead because same_lists and same_mappings recurse through it for nested values.
bool same(const Value& a, const Value& b);

bool same_lists(const List& a, const List& b) {
  // The four-iterator form returns false when the lengths differ, before comparing past the
  // shorter list.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

bool same_mappings(const Mapping& a, const Mapping& b) {
  // With equal sizes and unique keys, finding every key of `a` in `b` proves that `b` holds no
  // extra key.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (!other || !same(value, *other)) return false;
  }
  return true;
}

bool same(const Value& a, const Value& b) {
  // The number test comes before the kind test, or 3 and 3.0, or true and 1, would differ by kind;
  // compare_keys orders them by value, and the NaN checks keep a NaN unequal even to itself.
  if (product_twin::is_number(a) && product_twin::is_number(b)) return !is_nan(a) && !is_nan(b) && compare_keys(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  if (a.is_list()) return same_lists(a.as_list(), b.as_list());
  if (a.is_mapping()) return same_mappings(a.as_mapping(), b.as_mapping());
  // Kinds already match here, so texts and other scalar kinds use plain equality.
  return a == b;
}

std::optional<double> delta_of(const Value& a, const Value& b) {
  if (!product_twin::is_number(a) || !product_twin::is_number(b)) return std::nullopt;
  // Two exact integers are subtracted in 128 bits and rounded once: 2^53+1 to 2^53+3 gives 2,
  // where subtracting the doubles would give 4.
  const std::optional<__int128> x = product_twin::exact_integer(a), y = product_twin::exact_integer(b);
  if (x && y) return static_cast<double>(*y - *x);
  return b.as_float() - a.as_float();
}

// The text keys of a mapping, ascending.
std::vector<std::string> sorted_keys(const Mapping& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [key, value] : m) keys.push_back(key.as_string());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A missing layer and a layer whose value is not a mapping both give null, so both are diffed as
// an empty layer.
Mapping* mapping_in(Mapping& m, const std::string& key) {
  Value* v = m.find(Value(key));
  return v && v->is_mapping() ? &v->as_mapping() : nullptr;
}

// The two snapshots of one diff. Values move out into the entries: each value of a snapshot
// goes into at most one entry, and a moved-from value keeps its key.
class Differ {
 public:
  Differ(ReleaseSnapshot& a, ReleaseSnapshot& b) : a_(a), b_(b) {}

  void composed(ReleaseDiff& out) {
    // Keys are collected up front; the moves below empty values but leave every key, so the later
    // contains test on A still works.
    const std::vector<std::string> keys_a = sorted_keys(a_.attributes), keys_b = sorted_keys(b_.attributes);
    for (const std::string& key : keys_a) {
      // The key came from A's own keys, so the lookup cannot fail.
      Value& va = *a_.attributes.find(Value(key));
      Value* vb = b_.attributes.find(Value(key));
      if (!vb) {
        out.only_in_a.push_back(key);
      } else if (!same(va, *vb)) {
        out.composed.push_back(entry(key, std::move(va), std::move(*vb), layers_for(key)));
      }
    }
    // A key only in B is listed, never made an entry, so `b` of a composed entry is never null.
    for (const std::string& key : keys_b)
      if (!a_.attributes.contains(Value(key))) out.only_in_b.push_back(key);
  }

  void per_layer(ReleaseDiff& out) {
    // The union of both sides' layer names, sorted and deduplicated, so a layer captured by only
    // one release is still visited.
    std::vector<std::string> names = sorted_keys(a_.layer_attributes);
    const std::vector<std::string> names_b = sorted_keys(b_.layer_attributes);
    names.insert(names.end(), names_b.begin(), names_b.end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
      // A layer absent from one side is diffed against an empty mapping, making each of its keys
      // appeared or vanished.
      Mapping none_a, none_b;
      Mapping* side_a = mapping_in(a_.layer_attributes, name);
      Mapping* side_b = mapping_in(b_.layer_attributes, name);
      std::vector<DiffEntry> entries = layer_entries(name, side_a ? *side_a : none_a, side_b ? *side_b : none_b);
      // Layers with no entry stay out of the map.
      if (!entries.empty()) out.layers.emplace(name, std::move(entries));
    }
  }

 private:
  static DiffEntry entry(const std::string& key, Value a, Value b, std::vector<std::string> layers) {
    // The delta is taken before the values are moved into the entry.
    std::optional<double> delta = delta_of(a, b);
    return DiffEntry{key, std::move(a), std::move(b), delta, std::move(layers)};
  }

  // Changed keys, then appeared, then vanished, each ascending.
  static std::vector<DiffEntry> layer_entries(const std::string& name, Mapping& side_a, Mapping& side_b) {
    std::vector<DiffEntry> changed, appeared, vanished;
    for (const std::string& key : sorted_keys(side_a)) {
      Value& va = *side_a.find(Value(key));
      Value* vb = side_b.find(Value(key));
      if (!vb) {
        // A vanished key has a null `b` and an appeared one a null `a`; since a release holds no
        // null, the text view reads null as absent.
        vanished.push_back(DiffEntry{key, std::move(va), Value(), std::nullopt, {name}});
      } else if (!same(va, *vb)) {
        changed.push_back(entry(key, std::move(va), std::move(*vb), {name}));
      }
    }
    for (const std::string& key : sorted_keys(side_b)) {
      if (!side_a.contains(Value(key))) appeared.push_back(DiffEntry{key, Value(), std::move(*side_b.find(Value(key))), std::nullopt, {name}});
    }
    // Appended behind the changed entries to give the order changed, appeared, vanished.
    std::move(appeared.begin(), appeared.end(), std::back_inserter(changed));
    std::move(vanished.begin(), vanished.end(), std::back_inserter(changed));
    return changed;
  }

  // The captured layers that authored `key` on either side: A's in A's order, then those only
  // B captured, in B's order, each once.
  std::vector<std::string> layers_for(const std::string& key) const {
    std::vector<std::string> seen;
    const Value k(key);
    // A layer counts when either release authored the key in it, even if only the other release's
    // list names it; `seen` keeps each name once.
    for (const ReleaseSnapshot* side : {&a_, &b_}) {
      for (const auto& [name, attributes] : side->layer_attributes) {
        const std::string& n = name.as_string();
        if (std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
        if (authored(a_, n, k) || authored(b_, n, k)) seen.push_back(n);
      }
    }
    return seen;
  }

  static bool authored(const ReleaseSnapshot& s, const std::string& layer, const Value& key) {
    const Value* attributes = s.layer_attributes.find(Value(layer));
    // A layer entry that is not a mapping authors nothing.
    return attributes && attributes->is_mapping() && attributes->as_mapping().contains(key);
  }

  ReleaseSnapshot& a_;
  ReleaseSnapshot& b_;
};

}  // namespace

Value DiffEntry::to_value() const {
  return Value(Mapping{{"key", key},
                       {"a", a},
                       {"b", b},
                       {"delta", delta ? Value(*delta) : Value()},
                       {"layers", Value(List(layers.begin(), layers.end()))}});
}

Value ReleaseDiff::to_value() const {
  // A failure carries only status and error; its product and releases are empty.
  if (!ok()) return Value(Mapping{{"status", status}, {"error", error}});
  auto entries = [](const std::vector<DiffEntry>& list) {
    List out;
    out.reserve(list.size());
    for (const DiffEntry& e : list) out.push_back(e.to_value());
    return Value(std::move(out));
  };
  Mapping per_layer;
  // The map iterates by ascending layer name, so per_layer keeps that order.
  for (const auto& [name, list] : layers) per_layer.set(Value(name), entries(list));
  return Value(Mapping{{"product", product},
                       {"a", a.to_value()},
                       {"b", b.to_value()},
                       {"composed", entries(composed)},
                       {"layers", Value(std::move(per_layer))},
                       {"only_in_a", Value(List(only_in_a.begin(), only_in_a.end()))},
                       {"only_in_b", Value(List(only_in_b.begin(), only_in_b.end()))}});
}

ReleaseDiff diff_releases(const fs::path& usda_path, const std::string& version_a, const std::string& version_b) {
  const std::string product = product_name(usda_path);
  // Both are read before the test so that the message can name the missing one: `version_a` when
  // it is missing, including when both are, else `version_b`.
  std::optional<ReleaseSnapshot> a = read_release(usda_path, version_a);
  std::optional<ReleaseSnapshot> b = read_release(usda_path, version_b);
  if (!a || !b) {
    return ReleaseDiff{.status = "error", .error = "no release " + pytext::quote(a ? version_b : version_a) + " for " + product};
  }
  // The metadata is copied into the result before any value is moved out of the snapshots.
  ReleaseDiff out{.product = product, .a = a->metadata, .b = b->metadata};
  Differ differ(*a, *b);
  differ.composed(out);
  differ.per_layer(out);
  return out;
}

}  // namespace velmor::releases
