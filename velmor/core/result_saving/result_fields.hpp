#pragma once
// What both saves of the save path read of a product and of a run's result, and the form of
// their console lines. Internal to result_saving.
#include <string>
#include <string_view>

#include "velmor/core/product_model.hpp"
#include "velmor/support/value.hpp"

namespace velmor::result_saving::detail {

// The name of the directory that holds the product's root file (not the product's name).
std::string product_name(const product_model::ProductModel& product);

// The domain's DomainSchema, or an empty mapping when the registry has none.
Value domain_schema(const std::string& domain);

// The schema's `kpis`, as extract_kpis takes them: an empty mapping when it has none.
Value declared_kpis(const Value& schema);

// The result's `executor_id`, else its `solver`; "" when that is absent or null. TypeError
// naming the domain for a name of another kind.
std::string solver_name(const Value& result, const std::string& domain);

// "  │ " + markup, the bar in the header style.
std::string header_line(std::string_view markup);

// A value from outside as a console line shows it: its text form, control characters made
// visible, markup characters escaped.
std::string shown(const Value& value);

// Whether the reply's `status` is "ok".
bool answered_ok(const Mapping& reply);

// Why a save failed: the reply's `error`, else its `message`, else "unknown error".
Value failure_cause(const Mapping& reply);

}  // namespace velmor::result_saving::detail
