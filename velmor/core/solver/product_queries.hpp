#pragma once
// Products as the solver contracts know them: which solvers can run a product, which product
// names the contracts scope, and a product's domain and description.
//
//   for (const Value& m : solver::get_solvers_for_product("sedan"))   // SolverMatch rows
//     offer(m.get("alias"), m.get("domain"));
//   std::vector<std::string> names = solver::get_available_product_names();
//   std::optional<std::string> d = solver::get_product_domain("sedan");
//   std::optional<std::string> text = solver::get_product_description("sedan");
//
// A solver runs a product when its scope lists the product's name, or, when its scope lists no
// product or only "*", when its domain (the record's single `domain`) equals the domain that
// the product's twin names (`<products dir>/<name>/<name>.usda`, read with
// product_twin::load_product). `SolverMatch` is {alias, name, domain (the contract's domain for
// this product, else ""), kind, differentiable, sub_components, gpu, description}.
//
// Choices made here:
// - The twin is read only for a name that is one path component (not empty, ".", "..", and
//   without "/" or NUL); for any other name only the scope rule answers.
// - A scope that is not a mapping, and scope products that are not a list, count as empty.
// - A matching thin entry without `name` or `kind` gives null in those fields of its row.
// - A product domain given as a number or a truth value is answered in its text form; one
//   given as a list or a mapping names no domain (the contract reader calls it unroutable).
#include <optional>
#include <string>
#include <vector>

#include "velmor/support/value.hpp"

namespace velmor::solver {

// SolverMatch rows, in registry order; the twin is read on every call.
std::vector<Value> get_solvers_for_product(const std::string& product_name);

// The product names of every solver's scope, "*" left out, each once, sorted by code point.
std::vector<std::string> get_available_product_names();

// The domain that the first solver scoping the product declares for it, or nullopt.
std::optional<std::string> get_product_domain(const std::string& product_name);

// The description of the product from the default solver of the first describing solver's
// domain when it describes the product, else from the describing solver whose alias sorts
// first; nullopt when no solver describes it.
std::optional<std::string> get_product_description(const std::string& product_name);

}  // namespace velmor::solver
