/*
 * Small readers shared by the save gate and the target fill. Each turns a product or a result
 * Value into the string or Value those saves send or print, with a default for an absent field.
 */
#include "velmor/core/result_saving/result_fields.hpp"

#include "velmor/core/product_twin/layout.hpp"
#include "velmor/core/result_saving/console.hpp"
#include "velmor/core/solver/kpi_schemas.hpp"
#include "velmor/platform/ui.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"

namespace velmor::result_saving::detail {

std::string product_name(const product_model::ProductModel& product) {
  return product_twin::product_name_from_path(product.usd_path());
}

Value domain_schema(const std::string& domain) {
  std::optional<Value> schema = solver::get_domain_schema(domain);
  // A missing schema becomes an empty mapping, so later `get` calls read null instead of needing a
  // check.
  return schema ? std::move(*schema) : Value(Mapping{});
}

Value declared_kpis(const Value& schema) {
  const Value& kpis = schema.get("kpis");
  return kpis.is_null() ? Value(Mapping{}) : kpis;
}

std::string solver_name(const Value& result, const std::string& domain) {
  const Value& executor = result.get("executor_id");
  // A falsy executor_id (null, "") falls back to `solver`: {"executor_id": "", "solver": "cfd"}
  // gives "cfd".
  const Value& name = executor.truthy() ? executor : result.get("solver");
  if (name.is_null()) return "";
  if (!name.is_string()) throw TypeError("The solver name of the " + pytext::quote(domain) + " result is not text");
  return name.as_string();
}

std::string header_line(std::string_view markup) {
  return "  [" + std::string(platform::STYLE_HEADER) + "]│[/] " + std::string(markup);
}

// The text is first made terminal-safe and then escaped for markup, so a "[" from outside prints
// as itself.
std::string shown(const Value& value) { return console::escape(text::terminal_safe(pytext::str(value))); }

bool answered_ok(const Mapping& reply) {
  const Value* status = reply.find("status");
  // A status of another kind, such as true, does not count as ok.
  return status && status->is_string() && status->as_string() == "ok";
}

Value failure_cause(const Mapping& reply) {
  for (const char* key : {"error", "message"})
    if (const Value* v = reply.find(key); v && v->truthy()) return *v;
  return "unknown error";
}

}  // namespace velmor::result_saving::detail
