/*
 * Answers product questions from the enriched solver records. Each public function walks
 * _all_enriched() in registry order and reads each record's scope products and its entry under
 * `products`. Only get_solvers_for_product also reads the product's twin, to match solvers that
 * are scoped to no product by domain. get_product_description first gathers every describing
 * solver. It then prefers the default solver of the first candidate's domain, else the candidate
 * whose alias sorts first.
 */
#include "velmor/core/solver/product_queries.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "velmor/core/product_twin/load.hpp"
#include "velmor/core/solver/domains.hpp"
#include "velmor/core/solver/enrich.hpp"
#include "velmor/core/solver/record_text.hpp"
#include "velmor/platform/names.hpp"
#include "velmor/platform/workspace.hpp"

namespace velmor::solver {
namespace {

namespace fs = std::filesystem;

// One shared empty list, so scope_products can return a reference in every case without binding to
// a temporary.
const Value& empty_list() {
  static const Value empty = List{};
  return empty;
}

// The domain the product's twin names, or "" (no twin, no domain, or a name that is no single
// path component and so cannot name a twin).
Value twin_domain(const std::string& product_name) {
  // Checked before the path is built, so a name such as "a/b" or ".." is never joined into the
  // products directory path.
  if (!platform::is_single_component(product_name)) return "";
  const fs::path root = platform::products_dir() / product_name / (product_name + ".usda");
  std::error_code ec;
  // The error_code overload makes a failed stat count as "no twin" instead of throwing.
  if (!fs::is_regular_file(root, ec)) return "";
  const product_twin::ProductSpec spec = product_twin::load_product(root);
  const Value* domain = spec.find("domain");
  // A falsy domain, such as empty text, is returned as "", which the caller's truthy() check
  // treats as no domain.
  return domain && domain->truthy() ? *domain : Value("");
}

// The product names a record's scope lists (an empty list unless that is a list).
const Value& scope_products(const Value& record) {
  const Value& products = record.get("scope").get("products");
  return products.is_list() ? products : empty_list();
}

bool names_no_product(const Value& products) {
  const List& list = products.as_list();
  // Only "*" on its own counts as naming no product: ["*"] gives true, while ["*", "sedan"] gives
  // false.
  return list.empty() || (list.size() == 1 && list.front() == Value("*"));
}

// The record's value under `key`, or `fallback` when the record has no such key.
Value field_or(const Value& record, const char* key, Value fallback) {
  const Value* v = record.find(key);
  return v ? *v : std::move(fallback);
}

// The record's definition of the product (null when it declares none).
const Value& product_entry(const Value& record, const std::string& product_name) {
  return record.get("products").get(product_name);
}

// The row's domain is the one the record declares for this product under `products`, not the
// record's own `domain`; a falsy one becomes "".
Value match_row(const std::string& alias, const Value& record, const std::string& product_name) {
  const Value& declared = product_entry(record, product_name).get("domain");
  return Mapping{{"alias", alias},
                 {"name", record.get("name")},
                 {"domain", declared.truthy() ? declared : Value("")},
                 {"kind", record.get("kind")},
                 {"differentiable", field_or(record, "differentiable", false)},
                 {"sub_components", field_or(record.get("scope"), "sub_components", List{})},
                 {"gpu", field_or(record, "gpu", false)},
                 {"description", field_or(record, "description", "")}};
}

struct Candidate {
  std::string alias;
  std::string domain;
  std::string description;
};

}  // namespace

// A scope that lists the name always matches. Take scope ["*"], record domain "aero" and twin
// domain "aero": that matches. With no twin, domain is "", which is falsy, so only listing can
// match.
std::vector<Value> get_solvers_for_product(const std::string& product_name) {
  const Value domain = twin_domain(product_name);
  const Value name(product_name);
  std::vector<Value> rows;
  for (const auto& [alias, record] : _all_enriched()) {
    const Value& products = scope_products(*record);
    const bool matches = list_contains(products, name) ||
                         (names_no_product(products) && domain.truthy() && domain == field_or(*record, "domain", ""));
    if (matches) rows.push_back(match_row(alias, *record, product_name));
  }
  return rows;
}

// The std::set both removes duplicates and sorts. Names that are not text are skipped, as is "*".
std::vector<std::string> get_available_product_names() {
  std::set<std::string> names;
  for (const auto& [alias, record] : _all_enriched()) {
    for (const Value& name : scope_products(*record).as_list()) {
      if (name.is_string() && name.as_string() != "*") names.insert(name.as_string());
    }
  }
  return {names.begin(), names.end()};
}

// Records whose product domain is falsy, a list or a mapping are skipped and the search goes on. A
// number such as 3 is answered as "3".
std::optional<std::string> get_product_domain(const std::string& product_name) {
  const Value name(product_name);
  for (const auto& [alias, record] : _all_enriched()) {
    if (!list_contains(scope_products(*record), name)) continue;
    const Value& domain = product_entry(*record, product_name).get("domain");
    if (!domain.truthy() || domain.is_list() || domain.is_mapping()) continue;
    return text_form(domain);
  }
  return std::nullopt;
}

std::optional<std::string> get_product_description(const std::string& product_name) {
  std::vector<Candidate> candidates;
  for (const auto& [alias, record] : _all_enriched()) {
    const Value& description = product_entry(*record, product_name).get("description");
    if (!description.truthy()) continue;
    const Value& domain = record->get("domain");
    // A record with a null `domain` gives ""; any other value is kept in its text form for the
    // default-solver lookup.
    candidates.push_back({alias, domain.is_null() ? "" : text_form(domain), text_form(description)});
  }
  if (candidates.empty()) return std::nullopt;

  // Only the first candidate's domain is consulted. The default's `domain_alias` wins over its
  // `alias`, and the description is used only if that solver itself describes the product.
  if (std::optional<Value> fallback = default_solver_for(candidates.front().domain)) {
    Value alias = fallback->get("domain_alias");
    if (!alias.truthy()) alias = fallback->get("alias");
    if (alias.truthy()) {
      for (const Candidate& c : candidates) {
        if (c.alias == text_form(alias)) return c.description;
      }
    }
  }
  // The guard above ensures the candidates are non-empty, so min_element never returns end().
  return std::min_element(candidates.begin(), candidates.end(),
                          [](const Candidate& a, const Candidate& b) { return a.alias < b.alias; })
      ->description;
}

}  // namespace velmor::solver
