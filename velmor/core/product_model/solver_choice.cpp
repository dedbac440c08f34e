/*
 * Checks and chooses the solver that runs one domain for this product. set_solver accepts "auto"
 * or an alias whose enriched registry record lists the domain. It then checks the solver's product
 * scope and its per-product domain, and on failure throws a ValueError worded for the person.
 * resolve_dispatch_backend prefers a registry match for this product in that domain, then the
 * domain's default solver. The static helpers read the registry's schemas and solver records
 * afresh on each call.
 */
#include <algorithm>

#include "velmor/core/product_model.hpp"
#include "velmor/core/solver/domains.hpp"
#include "velmor/core/solver/enrich.hpp"
#include "velmor/core/solver/kpi_schemas.hpp"
#include "velmor/core/solver/product_queries.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::product_model {

namespace {

// The second line of the unknown-backend message: why a registered solver is not offered.
std::string registered_hint(const std::string& backend, const std::string& domain) {
  const solver::RecordPtr registry = solver::_all_solvers();
  const Value* entry = registry->find(backend);
  const Value image = entry ? entry->get("image") : Value();
  // No hint when the alias is unknown to the registry or its record names no image.
  if (!image.truthy()) return "";
  const std::string image_text = pytext::str(image);
  // A registered image that is not available locally gets a pull instruction; a local one means
  // the solver simply lacks the domain.
  if (!solver::_image_available_locally(image_text))
    return "  Solver " + pytext::quote(backend) + " is registered (image " + image_text +
           ") but not available locally — run `velmor pull " + backend + "` first.";
  return "  Solver " + pytext::quote(backend) + " is registered but declares no " + pytext::quote(domain) + " domain.";
}

[[noreturn]] void unknown_backend(const std::string& backend, const std::string& domain, std::set<std::string> valid) {
  // The set arrives by value, so adding "auto" leaves the caller's set unchanged; the options are
  // listed in sorted order.
  valid.insert("auto");
  const List options(valid.begin(), valid.end());  // a std::set of UTF-8 text sorts by code point
  std::string message = "Unknown backend " + pytext::quote(backend) + " for domain " + pytext::quote(domain) +
                        ". Options: " + pytext::repr(Value(options));
  // The hint goes on a second line, only when there is one.
  if (const std::string hint = registered_hint(backend, domain); !hint.empty()) message += "\n" + hint;
  throw ValueError(message);
}

// The scope check and the per-product domain check of a solver record.
void check_fits_product(const Value& cfg, const std::string& backend, const std::string& product,
                        const std::string& domain) {
  const Value& name = cfg.get("name");
  // Messages name the solver by its record's name when that is truthy, else by the alias.
  const std::string solver_label = name.truthy() ? pytext::str(name) : backend;
  const Value& scoped = cfg.get("scope").get("products");
  // An absent or empty product list, or exactly ["*"], means no scope limit. Otherwise the product
  // must appear by exact name: scope ["sedan", "coupe"] with "suv" raises "… Compatible products:
  // sedan, coupe".
  if (scoped.is_list() && !scoped.as_list().empty() && !(scoped.as_list().size() == 1 && scoped.as_list()[0] == Value("*"))) {
    const List& products = scoped.as_list();
    if (std::find(products.begin(), products.end(), Value(product)) == products.end()) {
      std::string listed;
      for (const Value& p : products) listed += (listed.empty() ? "" : ", ") + pytext::str(p);
      throw ValueError(solver_label + " is not compatible with " + pytext::quote(product) +
                       ". Compatible products: " + listed);
    }
  }
  const Value& pdom = cfg.get("products").get(product).get("domain");
  // When the record assigns this product a domain, it must equal the requested one; an absent or
  // falsy entry passes.
  if (pdom.truthy() && pdom != Value(domain))
    throw ValueError(solver_label + " serves " + pytext::quote(product) + " under domain " + pytext::repr(pdom) +
                     ", not " + pytext::quote(domain) + ".");
}

}  // namespace

std::vector<std::string> ProductModel::_known_domains() {
  const Value schemas = solver::get_domain_schemas();
  std::vector<std::string> out;
  for (const auto& [domain, schema] : schemas.as_mapping()) out.push_back(domain.as_string());
  // Comparing std::string sorts by bytes, which for UTF-8 text is code-point order.
  std::sort(out.begin(), out.end());
  return out;
}

std::set<std::string> ProductModel::_valid_backends_for_domain(const std::string& domain) {
  std::set<std::string> out;
  for (const auto& [alias, record] : solver::_all_enriched()) {
    const Value& declared = record->get("domains");
    if (declared.is_list() && std::find(declared.as_list().begin(), declared.as_list().end(), Value(domain)) !=
                                  declared.as_list().end())
      out.insert(alias);
  }
  return out;
}

SolverSelection ProductModel::set_solver(const std::string& domain, const std::string& backend) const {
  const std::string d = _normalise_domain(domain);
  // "auto" skips the alias check, but its config lookup and fit checks below run as for any alias.
  if (backend != "auto") {
    std::set<std::string> valid = _valid_backends_for_domain(d);
    if (!valid.contains(backend)) unknown_backend(backend, d, std::move(valid));
  }
  const solver::RecordPtr cfg = solver::get_solver_config(backend);
  // The fit checks run only for a non-empty mapping record; a missing or empty record lets the
  // selection through.
  if (cfg && cfg->is_mapping() && !cfg->as_mapping().empty()) check_fits_product(*cfg, backend, name(), d);
  return {.domain = d, .backend = backend, .product = name()};
}

std::string ProductModel::resolve_dispatch_backend(const std::string& domain) const {
  const std::string d = _normalise_domain(domain);
  // The first registry match for this product in the domain wins.
  for (const Value& match : solver::get_solvers_for_product(name()))
    if (match.get("domain") == Value(d)) return pytext::str(match.get("alias"));
  if (const std::optional<Value> fallback = solver::default_solver_for(d); fallback && fallback->truthy()) {
    const Value& alias = fallback->get("domain_alias");
    // The default record's domain_alias is used when truthy, else its name.
    return pytext::str(alias.truthy() ? alias : fallback->get("name"));
  }
  throw ValueError("No solver found for domain " + pytext::quote(d));
}

}  // namespace velmor::product_model
