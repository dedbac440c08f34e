#pragma once
// The design-intent target fill with which a prototype save ends.
#include "velmor/core/product_model.hpp"
#include "velmor/support/value.hpp"

namespace velmor::result_saving {

// Gives design-intent targets to the KPIs of `results_by_domain` (domain -> succeeded result):
// one design-intent save per domain that has a KPI left to send, through one client made even
// when nothing is sent. Unless `force`: a result whose `converged` is set and false is skipped,
// and a KPI with a range target is sent only when its origin marker ("velmor_target_src_<kpi>")
// is present (absent: set by hand), its current image differs from the run's, and the
// target-refresh policy (server_config()->target_refresh, read for each domain) is not "keep"
// nor, under "ask", declined at the console. A forced fill sends every extracted KPI with
// only_missing_targets false. Prints "Design intent targets set (aero: 3 KPIs, dynamics: 1
// KPI)." when any save wrote targets (every domain whose count is not 0, in the order
// processed), and one line per save that failed.
void _populate_design_intent_from_results(const product_model::ProductModel& product,
                                          const Mapping& results_by_domain, bool force = false);

}  // namespace velmor::result_saving
