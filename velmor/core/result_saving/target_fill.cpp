/*
 * For each succeeded domain, decides which extracted KPIs may get design-intent targets and sends
 * them in one "design_intent" save per domain. Unless forced, a KPI that already has a range
 * target is kept only when its origin marker names a solver image other than the run's and the
 * refresh policy allows it; under the "ask" policy this means a question on the console. Written
 * counts from "ok" replies are gathered in processing order and printed as one summary line. Each
 * failed save prints its own line, and the loop goes on.
 */
#include "velmor/core/result_saving/target_fill.hpp"

#include <cmath>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "velmor/core/product_twin/targets.hpp"
#include "velmor/core/result_saving/console.hpp"
#include "velmor/core/result_saving/result_fields.hpp"
#include "velmor/core/server_config.hpp"
#include "velmor/platform/mcp_client.hpp"
#include "velmor/platform/schema.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/terminal.hpp"
#include "velmor/support/text.hpp"

namespace velmor::result_saving {
namespace {

using detail::header_line;
using detail::shown;

// For kpi "cd" this looks up target_cd_min, target_cd_nominal and target_cd_max; a key such as
// target_cd_front_min does not match.
bool has_range_target(const Mapping& record, const std::string& kpi) {
  for (const char* bound : {"_min", "_nominal", "_max"})
    if (record.contains("target_" + kpi + bound)) return true;
  return false;
}

// The solver image the run's provenance names; "" when it names none.
std::string run_image(const Value& result) {
  const Value& image = result.get("provenance").get("solver_image");
  return image.truthy() ? pytext::str(image) : "";
}

// Asks whether to refresh the KPI's derived target; no answer (end of input, Ctrl-C, an I/O
// error) declines, and ends the question's line on standard output, where the question stands.
bool refresh_agreed(const std::string& kpi) {
  const std::optional<std::string> answer = terminal::ask_line(
      "  Solver image changed for " + text::terminal_safe(kpi) + " - refresh derived target from this run? [Y/n] ");
  if (!answer) {
    std::cout << '\n' << std::flush;
    return false;
  }
  const std::string word = text::lower(text::strip(text::decode_utf8(*answer)));  // bad bytes decline
  // An empty answer accepts, as the default: " YES " reads as "yes" and accepts, while "n" or any
  // other word declines.
  return word.empty() || word == "y" || word == "yes";
}

// The KPIs a normal fill sends: those without a range target, and derived targets from another
// image that the policy lets refresh. Targets set by hand (no origin marker) are never sent.
Mapping narrowed(const Mapping& kpis, const Mapping& record, const Value& result) {
  // Read on each call, which is once per domain.
  const std::string policy = server_config::server_config()->target_refresh;
  const std::string image = run_image(result);
  Mapping kept;
  for (const auto& [key, value] : kpis) {
    const std::string kpi = pytext::str(key);
    if (has_range_target(record, kpi)) {
      const Value* marker = record.find("velmor_target_src_" + kpi);
      // No marker, or a null one, means the target was set by hand, so the KPI is never sent.
      if (marker == nullptr || marker->is_null()) continue;
      // The target was already derived from this same image.
      if (product_twin::target_src_current(*marker) == image) continue;
      // The question comes only when the image differs. Any policy other than "keep" or "ask"
      // refreshes without asking.
      if (policy == "keep" || (policy == "ask" && !refresh_agreed(kpi))) continue;
    }
    // KPIs with no range target are always kept.
    kept.set(key, value);
  }
  return kept;
}

// The reply's `written` as an integer; 0 when empty.
std::int64_t written_count(const Mapping& reply, const std::string& domain) {
  const Value* found = reply.find("written");
  if (found == nullptr || !found->truthy()) return 0;
  const Value& written = *found;
  // Only true reaches this point (false is not truthy) and counts as 1.
  if (written.is_bool()) return 1;
  if (written.is_int()) return written.as_int();
  // Truncates towards zero, so 3.7 gives 3; the bound keeps the cast within int64.
  if (written.is_float() && std::fabs(written.as_float()) < 9e18)  // NaN fails the test too
    return static_cast<std::int64_t>(written.as_float());
  if (written.is_string())
    if (std::optional<Value> n = pytext::parse_int(written.as_string()); n && !n->is_big_int()) return n->as_int();
  throw ValueError("The design-intent save of " + pytext::quote(domain) + " answered written = " +
                   pytext::repr(written) + ", not a count");
}

std::string summary(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  std::string out;
  for (const auto& [domain, count] : counts) {
    // Domains that wrote 0 are left out: {aero: 3, thermal: 0, dynamics: 1} gives "aero: 3 KPIs,
    // dynamics: 1 KPI".
    if (count == 0) continue;
    out += (out.empty() ? "" : ", ") + shown(domain) + ": " + std::to_string(count) + " KPI" + (count == 1 ? "" : "s");
  }
  return out;
}

}  // namespace

void _populate_design_intent_from_results(const product_model::ProductModel& product,
                                          const Mapping& results_by_domain, bool force) {
  const std::unique_ptr<platform::SolverMCPClient> client = platform::make_mcp_client();
  const Mapping& record = product.vehicle();
  const std::string product_name = detail::product_name(product);
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (const auto& [key, result] : results_by_domain) {
    // Checked here because this function may be called directly, without passing through
    // succeeded_results.
    if (!key.is_string()) throw TypeError("results_by_domain: the domain " + pytext::repr(key) + " is not text");
    const std::string& domain = key.as_string();
    // A missing `converged` counts as converged.
    if (const Value* converged = result.find("converged"); !force && converged && !converged->truthy()) continue;
    Mapping kpis = platform::extract_kpis(result, detail::declared_kpis(detail::domain_schema(domain)));
    // Narrowing may put one question on standard input for each KPI.
    if (!force && !kpis.empty()) kpis = narrowed(kpis, record, result);
    if (kpis.empty()) continue;

    const Value& provenance = result.get("provenance");
    const std::optional<Mapping> reply = client->save_results(platform::TargetSaveRequest{
        .product_name = product_name,
        .domain = domain,
        .kpis = std::move(kpis),
        .solver = detail::solver_name(result, domain),
        .provenance = provenance.truthy() ? provenance : Value(Mapping{}),
        .save_target = "design_intent",
        .only_missing_targets = !force});
    // Unlike the results save, a missing reply is reported on the console, with the cause "unknown
    // error" coming from the empty mapping.
    if (reply && detail::answered_ok(*reply)) {
      counts.emplace_back(domain, written_count(*reply, domain));
    } else {
      const Value cause = detail::failure_cause(reply.value_or(Mapping{}));
      console::print(header_line("⚠ Design intent save failed (" + shown(domain) + "): " + shown(cause)));
    }
  }
  if (const std::string text = summary(counts); !text.empty())
    console::print(header_line("Design intent targets set (" + text + ")."));
}

}  // namespace velmor::result_saving
