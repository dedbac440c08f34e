#pragma once
// Scenario tests: named sets of parameter values that a solver's contract declares, offered per
// product and turned into validated overrides.
//
//   RecordPtr tests = solver::get_solver_tests("aero-rans", "sedan");  // name -> ScenarioTest
//   for (const Value& row : solver::tests_catalog()) ...   // every test of every solver
//   Answer preset = solver::resolve_test_preset("aero-rans", "highway", "sedan");
//   if (!preset.ok()) show(*preset.message);
//   else for (const auto& [k, v] : preset.value->as_mapping()) overrides.set(k, v);
//
// A test applies to the products it names, or to every product when it names none (and every
// test applies when no product is named). Each parameter of a resolved test goes through
// validate_solver_override for the product, so a test is refused as a whole for an undeclared
// parameter, a value of the wrong type or a value out of bounds, with the first problem named.
// A test may not set a file-typed input: its values come from the solver's contract, and a path
// chosen by whoever built the image is never read from this machine.
//
// `TestCatalogRow` is {domain, domains, solver, test, description, parameters, products}:
// `domains` the distinct domains of the solver's products the test applies to (in product
// order), else the record's own `domain`; `domain` the first of them. Rows are sorted by
// solver alias, then test name.
#include <string>
#include <vector>

#include "velmor/core/solver/answer.hpp"
#include "velmor/core/solver/registry_files.hpp"
#include "velmor/support/value.hpp"

namespace velmor::solver {

// Whether the ScenarioTest `tcfg` applies to the product.
bool test_applies_to(const Value& tcfg, const std::string& product_name);

// Without a product name: the record's own tests mapping (shared). With one: a new mapping of
// the tests that apply, in contract order. An empty mapping for an alias without tests.
RecordPtr get_solver_tests(const std::string& alias, const std::string& product_name = "");

// One row per test of every registered solver.
std::vector<Value> tests_catalog();

// The test's parameters converted to the product's declared input types (TestPreset, in the
// test's order), or the message that says why the test cannot run for the product.
Answer resolve_test_preset(const std::string& alias, const std::string& test_name,
                           const std::string& product_name = "");

}  // namespace velmor::solver
