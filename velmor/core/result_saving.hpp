#pragma once
// The save path: every run result that reaches a product twin passes through the save gate.
//
//   #include "velmor/core/result_saving.hpp"
//   namespace rs = velmor::result_saving;
//   auto product = product_model::ProductModel::load("sedan");
//   bool saved = rs::prompt_save_usd(*product, {.results = results,          // domain -> result
//                                               .all_gates_passed = report.all_passed,
//                                               .gates_payload = report.to_value().as_mapping()});
//   //
//   //   │ All gates passed — saving ...
//   //   │ Results saved (prototype).
//   //   │ Design intent targets set (aero: 3 KPIs, dynamics: 1 KPI).
//
// result_saving/save_gate    prompt_save_usd: one results save per succeeded domain, the case text
// result_saving/target_fill  _populate_design_intent_from_results: derived design-intent targets
// result_saving/console      the styled console every line goes through; its sink for tests
// result_saving/result_fields  what both saves read of a product and a result (internal)
//
// Saves go out through platform::make_mcp_client(), one client per call; the MCP server writes
// them into the twin. The gate and the fill read only the product's root path and record, so
// they never open the twin themselves. A save that fails is reported on the console and the
// other domains go on; errors of the registry, the settings, the client and the console's
// question end the call, the domains sent before staying saved.
//
// Choices made here:
// - A KPI has a range target when the product's record holds "target_<kpi>_min", "_nominal" or
//   "_max" (exact names, as the twin tells hand-set targets apart): a range on cd_front says
//   nothing about cd.
// - A design-intent save that is not answered "ok" counts 0 and is reported on the console,
//   like a failed results save; a results save with no reply at all is a RuntimeError.
// - Texts from outside (domains, KPI names, server messages) are shown as they are: never read
//   as console markup, control characters made visible (text::terminal_safe).
// - The solver name sent is the result's executor_id, else its solver; null counts as "", any
//   kind other than text is a TypeError naming the domain.
// - The fill's summary lists the domains in the order they were processed.
//
// Concurrency: both run on the caller's thread and share nothing but the console, whose lines
// never interleave. The target fill may wait for the person's answer on standard input. No
// logging.
#include "velmor/core/result_saving/console.hpp"
#include "velmor/core/result_saving/save_gate.hpp"
#include "velmor/core/result_saving/target_fill.hpp"
