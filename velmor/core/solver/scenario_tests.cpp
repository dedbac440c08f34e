/*
 * Reads the tests a solver's contract record declares, filters them by product, lists them across
 * all solvers and turns one test's parameters into a checked override mapping. get_solver_tests is
 * the common source, and it filters with test_applies_to. tests_catalog builds one sorted row per
 * test, with domains from test_domains. resolve_test_preset looks up one test and refuses it when
 * it is unknown, not declared for the product, has malformed parameters or sets a file input.
 * Otherwise it validates each parameter through validate_solver_override, and the first failure
 * ends the resolution with a refusal naming the test.
 */
#include "velmor/core/solver/scenario_tests.hpp"

#include <algorithm>
#include <set>

#include "velmor/core/solver/enrich.hpp"
#include "velmor/core/solver/record_text.hpp"
#include "velmor/core/solver/run_case.hpp"

namespace velmor::solver {
namespace {

// A fresh empty mapping, so callers can iterate or look up without checking for null.
RecordPtr no_tests() { return std::make_shared<const Value>(Mapping{}); }

// The names of the tests that apply to the product, sorted and joined, or "(none declared)".
std::string available_for(const std::string& alias, const std::string& product_name) {
  // Takes the names from the product-filtered tests, so the message offers only tests usable for
  // that product; the set sorts and drops duplicates, so tests "b" and "a" give "a, b".
  RecordPtr tests = get_solver_tests(alias, product_name);
  std::set<std::string> names;
  for (const auto& [name, test] : tests->as_mapping()) names.insert(text_form(name));
  if (names.empty()) return "(none declared)";
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The distinct domains of the solver's products that the test applies to, in product order;
// else the record's own `domain`.
List test_domains(const Value& record, const Value& test) {
  const Value& named = test.get("products");
  List domains;
  const Value& products = record.get("products");
  if (products.is_mapping()) {
    for (const auto& [name, product] : products.as_mapping()) {
      // A test with a non-empty "products" list skips products it does not name; an absent or
      // empty list keeps every product.
      if (named.truthy() && !list_contains(named, name)) continue;
      const Value& domain = product.get("domain");
      if (domain.truthy() && !list_contains(domains, domain)) domains.push_back(domain);
    }
  }
  // When no product contributes a domain, the record's "domain" (or "") is used, so the list is
  // never empty, which tests_catalog relies on when it takes the front.
  if (domains.empty()) {
    const Value* own = record.find("domain");
    domains.push_back(own ? *own : Value(""));
  }
  return domains;
}

// `value` or, when it is empty, `otherwise`.
Value or_empty(const Value& value, Value otherwise) { return value.truthy() ? value : otherwise; }

}  // namespace

bool test_applies_to(const Value& tcfg, const std::string& product_name) {
  const Value& products = tcfg.get("products");
  // An absent or empty products list, or an empty product name, means the test applies.
  if (!products.truthy() || product_name.empty()) return true;
  return list_contains(products, Value(product_name));
}

RecordPtr get_solver_tests(const std::string& alias, const std::string& product_name) {
  RecordPtr record = get_solver_config(alias);
  if (!record) return no_tests();
  const Value* tests = record->find("tests");
  if (tests == nullptr || !tests->truthy() || !tests->is_mapping()) return no_tests();
  // The aliasing constructor shares ownership of the whole record while pointing at its tests
  // mapping, so the mapping stays alive as long as the returned pointer does.
  if (product_name.empty()) return RecordPtr(record, tests);
  Mapping applying;
  for (const auto& [name, test] : tests->as_mapping()) {
    if (test_applies_to(test, product_name)) applying.set(name, test);
  }
  return std::make_shared<const Value>(std::move(applying));
}

std::vector<Value> tests_catalog() {
  std::vector<Value> rows;
  for (const std::string& alias : all_solver_aliases()) {
    RecordPtr record = get_solver_config(alias);
    // Aliases without a record, or with an empty one, contribute no rows.
    if (!record || !record->truthy()) continue;
    RecordPtr tests = get_solver_tests(alias);
    for (const auto& [name, test] : tests->as_mapping()) {
      List domains = test_domains(*record, test);
      // test_domains always returns at least one element, so front() has an element to read.
      Value first = domains.front();
      const Value* description = test.find("description");
      rows.push_back(Mapping{{"domain", std::move(first)},
                             {"domains", std::move(domains)},
                             {"solver", alias},
                             {"test", name},
                             {"description", description ? *description : Value("")},
                             {"parameters", or_empty(test.get("parameters"), Mapping{})},
                             {"products", or_empty(test.get("products"), List{})}});
    }
  }
  // The key is the alias, then the test name's text form, so names of any Value kind compare as
  // strings; ("aero", "a") sorts before ("aero", "b").
  auto key = [](const Value& row) {
    return std::make_pair(row.get("solver").as_string(), text_form(row.get("test")));
  };
  std::sort(rows.begin(), rows.end(), [&](const Value& a, const Value& b) { return key(a) < key(b); });
  return rows;
}

Answer resolve_test_preset(const std::string& alias, const std::string& test_name, const std::string& product_name) {
  // The lookup runs on all tests rather than the product's, so an unknown name and a name not
  // declared for the product get different messages.
  RecordPtr tests = get_solver_tests(alias);
  const Value* test = tests->find(test_name);
  if (test == nullptr) {
    return Answer::refuse("Unknown test '" + test_name + "' for solver '" + alias +
                          "'. Available: " + available_for(alias, product_name));
  }
  if (!test_applies_to(*test, product_name)) {
    return Answer::refuse("Test '" + test_name + "' is not declared for product '" + product_name + "' by solver '" +
                          alias + "'. Available for this product: " + available_for(alias, product_name));
  }
  const std::string prefix = "Test '" + test_name + "' for solver '" + alias + "'";
  // A test without parameters resolves to an empty preset; a parameters value that is present but
  // not a mapping is refused.
  const Value parameters = or_empty(test->get("parameters"), Mapping{});
  if (!parameters.is_mapping()) return Answer::refuse(prefix + " has malformed parameters");

  const std::set<std::string> file_keys = file_input_keys(alias, product_name);
  Mapping preset;
  for (const auto& [key, value] : parameters.as_mapping()) {
    const std::string name = text_form(key);
    if (file_keys.count(name)) {
      return Answer::refuse(prefix + ": parameter '" + name + "' is a file input, which a scenario test cannot set");
    }
    // Booleans become "true" or "false" so validate_solver_override receives them as text in the
    // same form as typed input; other values use text_form.
    const std::string raw = value.is_bool() ? (value.as_bool() ? "true" : "false") : text_form(value);
    Answer checked = validate_solver_override(alias, name, raw, product_name);
    if (!checked.ok()) return Answer::refuse(prefix + ": " + *checked.message);
    // The preset stores the validated value, converted to the declared input type, not the raw
    // one.
    preset.set(name, std::move(*checked.value));
  }
  return Answer::accept(std::move(preset));
}

}  // namespace velmor::solver
