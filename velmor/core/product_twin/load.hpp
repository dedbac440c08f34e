#pragma once
// A product twin read into its attribute record, the ProductSpec.
//
//   ProductSpec spec = product_twin::load_product("products/demo/demo.usda");
//   spec.find("range_km");          // velmor:current:range_km, else the target, else the product's
//   spec.find("target_range_km");   // velmor:target:range_km
//   spec.find("target_range_km_min");   // a band from the target and its tolerance
//   spec.find("velmor_target_src_range_km");   // any other namespace: full name, ":" -> "_"
//   spec.get("usd_file"), spec.get("_design_keys")
//
// Every attribute of the composed default prim that has a value (schema attributes with a
// fallback included) gives one or two entries, in this order:
// - a name whose second ":"-segment is neither "current", "target" nor "product": the full
//   name with every ":" replaced by "_", winning over every other entry of that key;
// - "current", "target", "product" names (ranked in that order, the first listed winning within
//   a rank): the last segment; a target also gives "target_" + the last segment;
// - names without ":" fill keys that are still free;
// - "target_<kpi>_min", "_nominal", "_max" from a numeric "target_<kpi>" and a numeric
//   "<kpi>_tol", "<kpi>_tolerance", "target_<kpi>_tol" or "target_<kpi>_tolerance", where free;
// - `usd_file`: the root path as given, cleaned (clean_path_text); `_design_keys`: the
//   design-intent keys (below).
// A stage without a valid default prim gives the empty record. Values travel unconverted
// (values.hpp); only the bands are computed, as 64-bit floats.
//
// Design keys: the short names of `velmor:product:` parameters and of names without ":" that
// layers/design_intent.usda (beside the root; the root file itself when that is missing)
// declares on a line "double|int|float|string|bool <name> =".
//
// Memory: a load holds the twin's layers and the record it builds, each value once in each (a
// target's value twice in the record). It copies no value in between and frees the layers only
// as it returns, so that a host loading again and again on one thread lays each load out where
// the last one lay and glibc keeps that heap for it: the small blocks glibc keeps cached for the
// thread after their free hold the heap's top in place. That holds on the host's first thread
// and on any thread that lives on between its loads. A host that starts a thread for each load
// does not keep it: glibc hands the new thread the arena of the thread that ended last, but a
// thread that ends frees the blocks cached for it, the top they held up is given back, and each
// load faults about half its heap in again (bench/twin_read.cpp measures the three).
//
// Choices made here:
// - ProductSpec is a Mapping: the plain record the registry, the product model and the gates
//   read. `_design_keys` stands for a set: its distinct names as a list, sorted by code point.
// - The design-intent text is read with its line ends made "\n" (CR LF and a lone CR); text
//   that is not UTF-8 is a ValueError naming the file.
#include <filesystem>
#include <set>
#include <string>

#include "velmor/support/value.hpp"
#include "velmor/usd/prim.hpp"

namespace velmor::product_twin {

using ProductSpec = Mapping;

// usd::Error when the root does not read; ValueError when the design-intent text is not UTF-8.
ProductSpec load_product(const std::filesystem::path& usda_path);

// load_product's record of the twin whose stage is open, for a caller that already holds the
// twin's lock.
ProductSpec product_record(const usd::Stage& stage, const std::filesystem::path& usda_path);

// The record of one prim, without `usd_file` and `_design_keys`.
ProductSpec scan_prim_attributes(const usd::Prim& prim);

// The design-intent keys of the twin whose root file this is; empty when neither file can be read.
std::set<std::string> design_intent_keys(const std::filesystem::path& usda_path);

}  // namespace velmor::product_twin
