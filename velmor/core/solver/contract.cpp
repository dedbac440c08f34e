/*
 * Turns the solver.yaml inside a solver image into a normalised solver record.
 * extract_solver_manifest reads the file out of the image, and parse_contract loads the YAML,
 * keeping the version's source text beside the parsed document. _normalize_manifest then fills the
 * defaults, normalises the products and their inputs, collects the routable domains and parses the
 * tests section. A missing, empty or unparsable file, or a document without a name, gives none
 * with a logged message. A document without KPIs gives a configuration error record in place of a
 * solver record.
 */
#include "velmor/core/solver/contract.hpp"

#include <array>

#include "velmor/core/image_tools.hpp"
#include "velmor/core/solver/record_text.hpp"
#include "velmor/support/log.hpp"
#include "velmor/support/yaml.hpp"

namespace velmor::solver {
namespace {

// These are the only input types normalize_inputs keeps; an input with any other type, or with a
// type that is not text, is skipped with a debug log.
constexpr std::array<std::string_view, 6> kInputTypes = {"int", "float", "bool", "str", "list", "path"};

// The value under `key`, or `fallback` when the key is absent (a present null stays null).
Value value_or(const Value& mapping, std::string_view key, Value fallback) {
  const Value* v = mapping.find(Value(key));
  return v ? *v : std::move(fallback);
}

// Empty values (null, false, 0, "", [], {}) count as absent.
Value set_or(const Value& mapping, std::string_view key, Value fallback) {
  const Value& v = mapping.get(Value(key));
  return v.truthy() ? v : std::move(fallback);
}

std::string text_or_empty(const Value& mapping, std::string_view key) {
  const Value* v = mapping.find(Value(key));
  return v ? text_form(*v) : std::string();
}

bool is_input_type(const Value& type) {
  if (!type.is_string()) return false;
  for (std::string_view t : kInputTypes) {
    if (type.as_string() == t) return true;
  }
  return false;
}

Value error_record(std::string message) {
  return Mapping{{"status", "error"}, {"class", "configuration"}, {"message", std::move(message)}};
}

Value normalize_inputs(const Value& inputs) {
  Mapping out;
  if (!inputs.is_mapping()) return out;
  for (const auto& [key, definition] : inputs.as_mapping()) {
    if (!definition.is_mapping()) continue;
    // An input with no type key defaults to float, but one whose type is given as null is skipped,
    // because value_or keeps the null and null is not a string.
    Value type = value_or(definition, "type", "float");
    if (!is_input_type(type)) {
      log::solver.debug(fmt("Skipping input '%s' with unknown type '%s'", text_form(key), text_form(type)));
      continue;
    }
    out.set(key, Mapping{{"type", std::move(type)},
                         {"default", definition.get("default")},
                         {"min", definition.get("min")},
                         {"max", definition.get("max")},
                         {"description", text_or_empty(definition, "description")}});
  }
  return out;
}

// A domain routes only when it is a true-valued scalar; null, empty text, false, zero, a list or a
// mapping does not.
bool routable(const Value& domain) { return domain.truthy() && !domain.is_list() && !domain.is_mapping(); }

// Fills the record's `products` and returns its `domains`.
Value normalize_products(const Value& products, const Value& solver_name, Mapping& record_products) {
  List domains;
  if (!products.is_mapping()) return domains;
  // Every product whose definition is a mapping goes into the record, routable or not. Only
  // routable domains are collected, each once, in the order first met. For example, products with
  // domains aero, thermal and aero give domains [aero, thermal].
  for (const auto& [name, definition] : products.as_mapping()) {
    if (!definition.is_mapping()) continue;
    Value domain = definition.get("domain");
    record_products.set(name, Mapping{{"inputs", normalize_inputs(definition.get("inputs"))},
                                      {"description", text_or_empty(definition, "description")},
                                      {"domain", domain}});
    if (!routable(domain)) {
      log::solver.warning(fmt("solver %s: product %r has no 'domain' declared — unroutable",
                              text_form(solver_name), pytext::repr(name)));
    } else if (!list_contains(domains, domain)) {
      domains.push_back(domain);
    }
  }
  return domains;
}

bool is_test_parameter(const Value& v) { return v.is_int() || v.is_float() || v.is_bool() || v.is_string(); }

}  // namespace

ContractDocument parse_contract(std::string_view text) {
  yaml::Loaded loaded = yaml::load_with_source(text);
  ContractDocument contract{std::move(loaded.value), std::nullopt};
  // The version's source text is kept only when the loader gives it as a string, so
  // _normalize_manifest can prefer it over the text form of the parsed value.
  if (const Value& written = loaded.source.get("version"); written.is_string()) {
    contract.version_text = written.as_string();
  }
  return contract;
}

std::optional<Value> extract_solver_manifest(const std::string& image) {
  std::optional<std::string> text = image_tools::docker_cat(image, std::string(kContractPath));
  if (!text || text->empty()) {
    log::solver.debug(fmt("No /solver/solver.yaml in %s", image));
    return std::nullopt;
  }
  ContractDocument contract;
  try {
    contract = parse_contract(*text);
  } catch (const yaml::ParseError& e) {
    log::solver.warning(fmt("Invalid solver.yaml in %s: %s", image, e.what()));
    return std::nullopt;
  }
  // _normalize_manifest requires the name key to be present, since it dereferences find("name")
  // directly, so this check must stay ahead of that call.
  if (!contract.document.is_mapping() || !contract.document.find("name")) {
    log::solver.warning(fmt("solver.yaml in %s missing required 'name' field", image));
    return std::nullopt;
  }
  return _normalize_manifest(contract.document, image, contract.version_text);
}

Value _normalize_manifest(const Value& manifest, const std::optional<std::string>& image,
                          const std::optional<std::string>& version_text) {
  // An empty image text counts as no image: the error message then says "solver", and the record
  // gets no image field.
  const bool has_image = image && !image->empty();
  const Value& kpis = manifest.get("kpis");
  // The KPIs must be a non-empty mapping; otherwise the whole result is the error record, not a
  // solver record.
  if (!kpis.is_mapping() || kpis.as_mapping().empty()) {
    return error_record("No 'kpis' section in solver.yaml for " + (has_image ? *image : std::string("solver")) +
                        ". Every solver must declare its KPIs inline in solver.yaml. See " +
                        std::string(kContractDocsUrl) + " for the spec.");
  }

  Mapping record;
  const Value& name = *manifest.find("name");
  record.set("name", name);
  if (const Value* version = manifest.find("version")) {
    // When a version key exists, its source text wins over the parsed value's text form; without
    // the key the version is "unknown".
    record.set("version", version_text ? *version_text : text_form(*version));
  } else {
    record.set("version", "unknown");
  }
  record.set("domain", "unknown");  // decided once the products are known
  record.set("kind", value_or(manifest, "kind", "physics"));
  record.set("differentiable", value_or(manifest, "differentiable", false));
  record.set("origin", "external");
  record.set("entrypoint", value_or(manifest, "entrypoint", List{"python", "/solver/run.py", "/case"}));
  record.set("gpu", value_or(manifest, "gpu", false));
  record.set("shm_size", value_or(manifest, "shm_size", nullptr));
  record.set("run_as_root", value_or(manifest, "run_as_root", false));
  record.set("container_type", value_or(manifest, "container_type", "per-call"));
  if (has_image) record.set("image", *image);
  record.set("contract_version", value_or(manifest, "contract_version", ""));
  record.set("description", value_or(manifest, "description", ""));
  record.set("scope", value_or(manifest, "scope", Mapping{{"products", List{}}, {"sub_components", List{}}}));
  record.set("overrides", value_or(manifest, "overrides", Mapping{}));
  record.set("tier", "community");
  record.set("kpi_spec", Mapping{{"kpis", kpis}});

  const Value& given_compute = manifest.get("compute");
  // A compute section that is not a mapping is treated as empty, so each of the four compute
  // fields takes its default.
  const Value compute = given_compute.is_mapping() ? given_compute : Value(Mapping{});
  record.set("compute", Mapping{{"parallelism", value_or(compute, "parallelism", "none")},
                                {"default_cores", value_or(compute, "default_cores", nullptr)},
                                {"requirements", value_or(compute, "requirements", Mapping{})},
                                {"arch", value_or(compute, "arch", nullptr)}});

  Mapping products;
  Value domains = normalize_products(manifest.get("products"), name, products);
  record.set("products", std::move(products));
  // The record's domain becomes the first routable domain; with none, it stays "unknown".
  if (!domains.as_list().empty()) record.set("domain", domains.as_list().front());
  record.set("domains", std::move(domains));

  const Value& display = manifest.get("display_metadata");
  // display_metadata is copied only when it is a non-empty mapping, and service only when it is a
  // mapping with a true-valued name; otherwise the key is left out.
  if (display.is_mapping() && display.truthy()) record.set("display_metadata", display);
  record.set("tests", _parse_tests_section(manifest.get("tests")));
  const Value& service = manifest.get("service");
  if (service.is_mapping() && service.get("name").truthy()) record.set("service", service);
  return record;
}

Value _parse_tests_section(const Value& raw) {
  Mapping tests;
  if (!raw.is_mapping()) return tests;
  for (const auto& [name, definition] : raw.as_mapping()) {
    if (!definition.is_mapping()) continue;
    // set_or turns absent, null or empty parameters into the empty mapping, so such a test is kept
    // with no parameters. A true value that is not a mapping drops the test.
    const Value parameters = set_or(definition, "parameters", Mapping{});
    if (!parameters.is_mapping()) continue;
    Mapping params;
    bool usable = true;
    for (const auto& [key, value] : parameters.as_mapping()) {
      // A single parameter that is not an int, float, bool or string, such as a list, drops the
      // whole test.
      if (!is_test_parameter(value)) {
        usable = false;
        break;
      }
      params.set(text_form(key), value);
    }
    if (!usable) continue;
    List products;
    if (const Value& listed = definition.get("products"); listed.is_list()) {
      // Each listed product is stored in text form; a products value that is not a list gives the
      // empty list.
      for (const Value& product : listed.as_list()) products.push_back(text_form(product));
    }
    tests.set(text_form(name), Mapping{{"description", text_or_empty(definition, "description")},
                                       {"parameters", std::move(params)},
                                       {"products", std::move(products)}});
  }
  return tests;
}

}  // namespace velmor::solver
