/*
 * Finds and loads a product twin and implements ProductModel's identity, display and delegation
 * members. load_twin resolves the root file, has the geometry of its directory resolved, and then
 * reads the record. The constructor checks that every record key is text, which lets the other
 * members call as_string on keys unchecked. The name and the identifier come from the root file's
 * path alone. range_competitiveness and diff hand this product's record and path to ev_range and
 * product_twin.
 */
#include <system_error>

#include "velmor/core/ev_range.hpp"
#include "velmor/core/product_model.hpp"
#include "velmor/core/product_twin/diffs.hpp"
#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/product_twin/load.hpp"
#include "velmor/core/solver/domains.hpp"
#include "velmor/platform/api.hpp"
#include "velmor/platform/geometry_cache.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::product_model {

namespace fs = std::filesystem;

namespace {

// The root file a load names: an existing ".usda"/".usdc" path itself, else what the
// platform finds for the text as a product name.
fs::path root_file(const std::string& name_or_path) {
  const fs::path path(name_or_path);
  const fs::path ext = path.extension();
  std::error_code ec;
  // Only an existing file with either extension is taken as a path; a missing ".usda" path falls
  // through to the name lookup. The error_code form of exists turns a filesystem error into "not
  // there" instead of throwing.
  if ((ext == ".usda" || ext == ".usdc") && fs::exists(path, ec)) return fs::canonical(fs::absolute(path));
  return platform::find_product_usd(name_or_path);
}

}  // namespace

LoadedTwin load_twin(const std::string& name_or_path) {
  fs::path root = root_file(name_or_path);
  // Geometry resolution comes before the record is read, and errors from either reach the caller
  // unchanged.
  platform::resolve_product_geometry(root.parent_path());
  ProductSpec vehicle = product_twin::load_product(root);
  return {std::move(root), std::move(vehicle)};
}

ProductModel::ProductModel(fs::path usd_path, ProductSpec vehicle)
    : usd_path_(std::move(usd_path)), vehicle_(std::move(vehicle)) {
  // Checking every key once here is what lets targets, current and benchmarks call as_string on
  // keys without checking.
  for (const auto& [key, value] : vehicle_)
    if (!key.is_string()) throw TypeError("vehicle must be a string-keyed mapping, not one with the key " + pytext::repr(key));
}

std::string ProductModel::name() const { return usd_path_.stem().string(); }

ProductBanner ProductModel::metadata(const std::string& action) const {
  return {.product = name(), .product_id = _product_identifier(), .action = action};
}

std::string ProductModel::_product_identifier() const {
  // Read as a path object of the tools sharing these twins reads it: "./sedan/sedan.usda" lies
  // in "sedan", not in ".".
  const fs::path root = product_twin::clean_path_text(usd_path_);
  std::vector<std::string> names;  // innermost first
  // The walk climbs from the root's directory and stops at a "products" directory or at the top of
  // the path (empty filename).
  for (fs::path dir = root.parent_path(); !dir.filename().empty() && dir.filename() != "products";
       dir = dir.parent_path())
    names.push_back(dir.filename().string());
  // Happens when the root file sits directly in "products" (giving "products") or has no parent
  // directory.
  if (names.empty()) return root.parent_path().filename().string();
  if (names.size() == 1) return names.front();
  // Outermost and innermost names only. "products/sedan/sport/sedan.usda" gives "sedan:sport", and
  // "products/p/x/v/f.usda" gives "p:v", dropping "x".
  return names.back() + ":" + names.front();
}

std::string ProductModel::repr() const {
  const TargetMap t = targets();
  const Value* cd = t.find("cd");
  // Calls targets(), so the registry is queried each time; with no "cd" target the text reads
  // "None".
  return "Velmor(" + name() + ", cd_target=" + (cd ? pytext::float_repr(cd->as_float()) : "None") + ")";
}

std::vector<Value> ProductModel::solvers() { return solver::list_domains(); }

product_twin::AttributeDiff ProductModel::diff(const ProductModel& other) const {
  return product_twin::diff_products(usd_path_, other.usd_path_);
}

ev_range::RangeReport ProductModel::range_competitiveness(double cd) const {
  return ev_range::range_competitiveness(vehicle_, usd_path_, cd);
}

ev_range::RangeReport ProductModel::range_competitiveness(const Value& cd) const {
  // A truth value is accepted and converted through as_float like a number; text, null or
  // containers raise TypeError.
  if (!cd.is_bool() && !cd.is_number()) throw TypeError("cd must be a number, not " + pytext::repr(cd));
  return range_competitiveness(cd.as_float());
}

Value SolverSelection::to_value() const {
  return Mapping{{"status", status}, {"domain", domain}, {"backend", backend}, {"product", product}};
}

Value ProductBanner::to_value() const {
  return Mapping{{"product", product}, {"product_id", product_id}, {"action", action}};
}

}  // namespace velmor::product_model
