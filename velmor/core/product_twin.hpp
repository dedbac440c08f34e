#pragma once
// The product twin: the library's one interface to a product's USD files.
//
//   #include "velmor/core/product_twin.hpp"
//   namespace pt = velmor::product_twin;
//   pt::ProductSpec spec = pt::load_product("products/car/car.usda");   // the attribute record
//   pt::ensure_canonical_layer_order("products/car/car.usda");          // twin ... design_intent
//   auto history = pt::load_product_history("products/car/car.usda");   // sorted HistoryRecords
//   pt::tag_baseline("products/car/car.usda", "aero", Mapping{{"cd", 0.28}});
//   pt::diff_against_benchmark("products/car/car.usda", "Rival_A");
//   pt::write_domain_results("products/car/car.usda", "aero", Mapping{{"cd", 0.29}}, {.solver = "cfd"});
//   pt::clean_history("products/car/car.usda", 30);
//   pt::import_layer_weaker("products/car/car.usda", "acme", peer_usda_text);
//
// layout    the twin on disk: layer names, canonical sublayer order, layer lookup, product name
// load      the attribute record (ProductSpec) and the design-intent keys
// history   the results-history line: build, read back sorted
// history_record  one line's record, kept compactly; its sort key
// targets   hand-set and derived targets, origin markers, baseline lines
// diffs     product against product, product against competitor
// values    how USD values enter the records; number conversions
// results_write  one domain's results (or derived design-intent targets) into one layer;
//           the provenance attributes
// history_clean  trimming and wiping the results history
// peer_import    a peer's layer as the weakest sublayer; a peer's history lines
// prim_edits     the writers' rule for an attribute, checked whole before any edit is made
// twin_lock      one reader/writer lock per twin, across threads and (for writers) processes
// temporaries    what killed writes left in the twin's folders, cleared at its next write
//
// Every operation opens the files it needs within the call (through velmor/usd) and saves what
// it edited before it returns; nothing of USD is kept between calls. Nothing is read while the
// library loads. Hosts may call from many threads and processes at once: every write holds its
// twin's lock exclusively from its first open to its last save, every read holds it shared
// (twin_lock.hpp); modules that read or write twins do so through this rule. The one logger is "velmor.core.product_twin" (log::product_twin).
#include "velmor/core/product_twin/diffs.hpp"
#include "velmor/core/product_twin/history.hpp"
#include "velmor/core/product_twin/history_clean.hpp"
#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/product_twin/load.hpp"
#include "velmor/core/product_twin/peer_import.hpp"
#include "velmor/core/product_twin/results_write.hpp"
#include "velmor/core/product_twin/targets.hpp"
#include "velmor/core/product_twin/temporaries.hpp"
#include "velmor/core/product_twin/twin_lock.hpp"
#include "velmor/core/product_twin/values.hpp"
