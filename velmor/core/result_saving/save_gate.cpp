/*
 * Runs the save gate. It first keeps the results whose status is "success", then sends one results
 * save per domain through a single MCP client and reports each outcome on the console. Each
 * request is built from the result, its domain schema and the options: the KPIs extracted per the
 * schema, a provenance record (the result's own, or one built from the solver's config and
 * case_text), the schema's extra metadata, and the override values. After the loop, a "prototype"
 * save hands the same succeeded results to the target fill, whatever the replies were.
 */
#include "velmor/core/result_saving/save_gate.hpp"

#include <memory>

#include "velmor/core/provenance.hpp"
#include "velmor/core/result_saving/console.hpp"
#include "velmor/core/result_saving/result_fields.hpp"
#include "velmor/core/result_saving/target_fill.hpp"
#include "velmor/core/solver/enrich.hpp"
#include "velmor/core/solver_certs.hpp"
#include "velmor/platform/mcp_client.hpp"
#include "velmor/platform/schema.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pyjson.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::result_saving {
namespace {

using detail::header_line;
using detail::shown;

// The entries whose result is set and has `status` exactly "success", in their order.
Mapping succeeded_results(const Mapping& results) {
  Mapping out;
  for (const auto& [domain, result] : results) {
    // A falsy result (null, empty) is skipped before its kind is checked.
    if (!result.truthy()) continue;
    if (!result.is_mapping()) throw TypeError("results: the " + pytext::repr(domain) + " result is not a mapping");
    const Value& status = result.get("status");
    // Only the exact text "success" counts; "Success" or "ok" do not.
    if (!status.is_string() || status.as_string() != "success") continue;
    // The key's kind is checked only for succeeded entries.
    if (!domain.is_string()) throw TypeError("results: the domain " + pytext::repr(domain) + " is not text");
    out.set(domain, result);
  }
  return out;
}

std::string banner(const SaveGateOptions& options) {
  // With all gates passed, this banner wins even when force_targets is also set.
  if (options.all_gates_passed) return "All gates passed — saving ...";
  if (options.force_targets) return "--set-targets — saving + updating targets ...";
  return "Saving results ...";
}

// The result's own provenance when set; otherwise a record built for its solver and case.
Value run_provenance(const Value& result, const std::string& solver) {
  // A falsy provenance (null, empty mapping) is replaced by a built record.
  if (const Value& given = result.get("provenance"); given.truthy()) return given;
  static const Value kNoRecord = Mapping{};
  const solver::RecordPtr found = solver::get_solver_config(solver);
  // An unknown solver reads as an empty record, so the image and version both become "".
  const Value& record = found ? *found : kNoRecord;
  const Value& image = record.get("image");
  // The image may be absent or null, but a value of another kind is an error.
  if (!image.is_null() && !image.is_string())
    throw TypeError("The image of solver " + pytext::quote(solver) + " is not text");
  const Value& version = record.get("version");
  return provenance::build_provenance_record(
      image.is_string() ? image.as_string() : "", case_text(result), {},
      {.solver_version = version.truthy() ? pytext::str(version) : "",
       .solver_cert = solver_certs::verify_solver_cert(record)});
}

// The schema's extra metadata keys present in the result, then "override_<name>" -> value for
// each overridden parameter; null when there is none.
Value extra_metadata(const Value& result, const Value& schema, const std::string& domain) {
  Mapping extra;
  // Only keys the schema lists are copied, and only when the result has them.
  if (const Value& keys = schema.get("extra_metadata"); keys.is_list())
    for (const Value& key : keys.as_list())
      if (const Value* value = result.find(key)) extra.set(key, *value);
  const Value& parameters = result.get("parameters");
  // A falsy non-mapping (null, 0, "") counts as no parameters.
  if (parameters.truthy() && !parameters.is_mapping())
    throw TypeError("The parameters of the " + pytext::quote(domain) + " result are not a mapping");
  if (parameters.is_mapping()) {
    for (const auto& [name, parameter] : parameters.as_mapping()) {
      // Only truthy overrides are taken: {"mesh": {"override": true, "value": 2}} adds
      // "override_mesh": 2.
      if (!parameter.get("override").truthy()) continue;
      const Value* value = parameter.find("value");
      if (value == nullptr)
        throw ValueError("The overridden parameter " + pytext::repr(name) + " of the " + pytext::quote(domain) +
                         " result has no value");
      extra.set("override_" + pytext::str(name), *value);
    }
  }
  return extra.empty() ? Value() : Value(std::move(extra));
}

platform::ResultSaveRequest save_request(const std::string& product_name, const std::string& domain,
                                         const Value& result, const Value& schema, Mapping kpis,
                                         const SaveGateOptions& options) {
  // The solver name is computed once and used both for the request and for the config lookup in
  // run_provenance.
  const std::string solver = detail::solver_name(result, domain);
  const Value* converged = result.find("converged");
  const Value& run_id = result.get("run_id");
  // The tag_baseline field is true only for a prototype save with all gates passed. A missing
  // `converged` counts as converged. The gates payload is copied into every domain's request.
  return {.product_name = product_name,
          .domain = domain,
          .kpis = std::move(kpis),
          .solver = solver,
          .provenance = run_provenance(result, solver),
          .assumptions = result.get("assumptions"),
          .extra_meta = extra_metadata(result, schema, domain),
          .save_target = options.save_target,
          .tag_baseline = options.save_target == "prototype" && options.all_gates_passed,
          .converged = converged == nullptr || converged->truthy(),
          .gates = options.gates_payload ? Value(*options.gates_payload) : Value(),
          .run_id = run_id.truthy() ? pytext::str(run_id) : ""};
}

}  // namespace

std::string case_text(const Value& result) {
  return pyjson::dumps(result,
                       {.sort_keys = true, .item_separator = ", ", .key_separator = ": ", .other_as_text = true});
}

bool prompt_save_usd(const product_model::ProductModel& product, const SaveGateOptions& options) {
  const Mapping succeeded = succeeded_results(options.results);
  // Returns before printing anything or making a client.
  if (succeeded.empty()) return false;
  console::print(std::string("\n").append(header_line(banner(options))));

  // One client serves every domain of this call.
  const std::unique_ptr<platform::SolverMCPClient> client = platform::make_mcp_client();
  const std::string product_name = detail::product_name(product);
  bool saved_any = false;
  for (const auto& [key, result] : succeeded) {
    // as_string cannot fail here, because succeeded_results rejected any succeeded key that is not
    // text.
    const std::string& domain = key.as_string();
    const Value schema = detail::domain_schema(domain);
    Mapping kpis = platform::extract_kpis(result, detail::declared_kpis(schema));
    // A domain without KPIs is skipped and does not count towards the return value.
    if (kpis.empty()) {
      console::print(header_line("⚠ No KPIs in " + shown(domain) + " result — skipping save"));
      continue;
    }
    const std::optional<Mapping> reply =
        client->save_results(save_request(product_name, domain, result, schema, std::move(kpis), options));
    // No reply ends the whole call, while a reply that is not "ok" only prints a line and moves
    // on.
    if (!reply) throw RuntimeError("The MCP server gave no reply to the results save of " + pytext::quote(domain));
    if (detail::answered_ok(*reply)) {
      saved_any = true;
    } else {
      console::print(header_line("⚠ Save failed (" + shown(domain) + "): " + shown(detail::failure_cause(*reply))));
    }
  }
  if (saved_any) console::print(header_line("Results saved (" + shown(options.save_target) + ")."));
  // The fill runs even when no save answered "ok". It gets every succeeded result, including those
  // skipped for having no KPIs, and it makes its own client.
  if (options.save_target == "prototype") _populate_design_intent_from_results(product, succeeded, options.force_targets);
  return saved_any;
}

}  // namespace velmor::result_saving
