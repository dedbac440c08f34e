#pragma once
// What changed between two releases of one product: in the composed values and, apart, in each
// input layer the releases captured.
//
//   releases::ReleaseDiff d = releases::diff_releases("products/car/car.usda", "1.0", "1.1");
//   if (!d.ok()) show(d.error);                 // "no release '1.2' for car"
//   for (const releases::DiffEntry& e : d.composed) show(e.key, e.a, e.b, e.delta, e.layers);
//   d.layers.at("prototype");                   // changed, then appeared, then vanished entries
//   d.to_value();   // {product, a, b, composed, layers, only_in_a, only_in_b} or {status, error}
//
// A key whose value moved is a `composed` entry; a key in only one composed snapshot is listed
// in `only_in_a` or `only_in_b`, never as an entry. The release metadata is not compared.
//
// Two values differ unless they are equal by this rule: numbers by value across booleans,
// integers and floats (3 equals 3.0, true equals 1), a NaN equal to nothing, itself included;
// texts by their characters; lists element by element and mappings entry by entry by the same
// rule. (Value::operator== counts two NaNs as equal, as mapping keys need, so it is not used.)
// `delta` is b minus a as a double when both are numbers; for two integers (booleans as 1 and
// 0) the exact difference rounded once, so integers beyond 2^53 give the true difference.
//
// Both releases are read with read_release and nothing else; its usd::Error passes out. Reads
// only; nothing is kept between calls.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmor/core/releases/reading.hpp"
#include "velmor/support/value.hpp"

namespace velmor::releases {

struct DiffEntry {
  std::string key;
  Value a;  // null: the key is absent from release A (a release never holds a null value)
  Value b;  // null: absent from release B
  std::optional<double> delta;
  // The input layers that authored the key: for a composed entry A's layers in A's order, then
  // those only B captured; for a layer's entry that layer alone.
  std::vector<std::string> layers;
  // {key, a, b, delta, layers}
  Value to_value() const;
};

struct ReleaseDiff {
  std::string status{};  // "" for a diff; "error" for a failure, with `error`
  std::string error{};
  std::string product{};
  ReleaseRecord a{};
  ReleaseRecord b{};
  std::vector<DiffEntry> composed{};  // ascending key order (UTF-8 byte order is code point order)
  // Layer name -> its changed, appeared and vanished entries, each part ascending; only layers
  // with a change, in ascending name order.
  std::map<std::string, std::vector<DiffEntry>> layers{};
  std::vector<std::string> only_in_a{};
  std::vector<std::string> only_in_b{};

  bool ok() const { return status.empty(); }
  // {product, a, b, composed, layers, only_in_a, only_in_b}, or {status, error} for a failure.
  Value to_value() const;
};

// Release `version_a` (the baseline) against `version_b` of the product whose root file is
// `usda_path`. The product is the path's file name without its last extension (car.usda gives
// car); the path is neither resolved nor tested here. A missing release is the failure
// "no release <quoted version> for <product>", naming `version_a` when both are missing.
ReleaseDiff diff_releases(const std::filesystem::path& usda_path, const std::string& version_a, const std::string& version_b);

}  // namespace velmor::releases
