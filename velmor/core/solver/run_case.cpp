/*
 * Reads a solver's per-product input declarations from its configuration record, checks one typed
 * override against them, and assembles the flat case record a run sends. get_solver_inputs walks
 * record, products, product and inputs, returning either a pointer into the record or a fresh
 * empty mapping; every other function starts from it. merge_case layers defaults, product values
 * and overrides, and can note which keys the caller supplied. build_run_case passes that set to
 * collect_file_inputs, which reads only those files and cuts their values to base names before the
 * YAML dump.
 */
#include "velmor/core/solver/run_case.hpp"

#include <cmath>
#include <filesystem>

#include "velmor/core/solver/enrich.hpp"
#include "velmor/core/solver/record_text.hpp"
#include "velmor/support/crypto.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/pytext.hpp"
#include "velmor/support/text.hpp"
#include "velmor/support/yaml.hpp"

namespace velmor::solver {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTemplate = "template";
constexpr const char* kCaseTemplate = "solver_case_template";

// A new empty mapping on each call, shared with no cache.
RecordPtr empty_inputs() { return std::make_shared<const Value>(Mapping{}); }

// The declaration of `key` among the declared inputs (keys compared in their text form).
const Value* declaration_of(const Value& inputs, const std::string& key) {
  // An exact text key is tried first; only keys YAML typed otherwise are compared by text form, so
  // a key 5 answers to "5".
  if (const Value* decl = inputs.find(key)) return decl;
  for (const auto& [k, decl] : inputs.as_mapping()) {
    if (!k.is_string() && text_form(k) == key) return &decl;
  }
  return nullptr;
}

std::string declared_type(const Value& decl) {
  const Value& type = decl.get("type");
  return type.is_null() ? "str" : text_form(type);
}

std::set<std::string> declared_keys(const Value& inputs) {
  std::set<std::string> keys;
  for (const auto& [k, decl] : inputs.as_mapping()) keys.insert(text_form(k));
  return keys;
}

bool comparable(const Value& v) {
  // NaN is tested before the kind check because it is a number yet orders against nothing.
  if (v.is_float() && std::isnan(v.as_float())) return false;
  return v.is_bool() || v.is_number();
}

// The bound that `value` breaks: "min" when it lies below `min`, "max" when above `max`.
std::optional<std::string> broken_bound(const Value& value, const Value& decl) {
  if (!comparable(value)) return std::nullopt;
  const Value& min = decl.get("min");
  // The result is the phrase for the message: min 50 and value 40 give ">= 50". min is tested
  // first, so a value that breaks both bounds (min above max) reports min.
  if (comparable(min) && compare_keys(value, min) < 0) return ">= " + pytext::str(min);
  const Value& max = decl.get("max");
  if (comparable(max) && compare_keys(value, max) > 0) return "<= " + pytext::str(max);
  return std::nullopt;
}

// Only scalars pass from the product; lists, mappings and null are skipped.
bool case_value_kind(const Value& v) { return v.is_bool() || v.is_number() || v.is_string(); }

// The merge; `supplied` (when given) receives the keys whose value the product or the
// overrides gave.
Value merge_case(const Value& product_props, const std::string& alias, const Value& overrides,
                 const CaseOptions& options, std::set<std::string>* supplied) {
  // With no product name the declarations are empty, so only template keys can enter from the
  // product and the overrides.
  RecordPtr inputs = get_solver_inputs(alias, options.product_name);
  const std::set<std::string> declared = declared_keys(*inputs);
  auto from_caller = [&](const std::string& key) {
    if (supplied) supplied->insert(key);
  };

  Mapping merged;
  for (const auto& [k, decl] : inputs->as_mapping()) {
    const Value& value = decl.get("default");
    // A null default leaves the key out of this first stage. For inputs a (default 1), b (null)
    // and c (default 2), an override b=5 gives the order a, c, b.
    if (!value.is_null()) merged.set(text_form(k), value);
  }
  if (product_props.is_mapping()) {
    for (const auto& [k, value] : product_props.as_mapping()) {
      if (!k.is_string() || !case_value_kind(value)) continue;
      const std::string& key = k.as_string();
      const bool is_template = key == kCaseTemplate;
      if (!is_template && !declared.count(key)) continue;
      // solver_case_template bypasses both filters. design_keys limits only this product stage;
      // overrides of declared keys apply whether or not they are design keys.
      if (!is_template && options.design_keys && !options.design_keys->count(key)) continue;
      merged.set(key, value);
      from_caller(key);
    }
  }
  if (overrides.is_mapping()) {
    for (const auto& [k, value] : overrides.as_mapping()) {
      if (!k.is_string()) continue;
      const std::string& key = k.as_string();
      // Override values are not checked for kind here: unlike in the product stage, a list or a
      // mapping is set as given.
      if (!declared.count(key) && key != kTemplate && key != kCaseTemplate) continue;
      merged.set(key, value);
      from_caller(key);
    }
  }
  if (!options.product_name.empty()) {
    // With product_name sedan and an empty case template, template becomes sedan.
    if (!merged.contains(kTemplate)) {
      const Value* case_template = merged.find(kCaseTemplate);
      merged.set(kTemplate, case_template && case_template->truthy() ? *case_template : Value(options.product_name));
    }
    // Set after template, so the template choice above only sees a case template that came from
    // the product or the overrides.
    if (!merged.contains(kCaseTemplate)) merged.set(kCaseTemplate, options.product_name);
  }
  return merged;
}

}  // namespace

RecordPtr get_solver_inputs(const std::string& alias, const std::string& product_name) {
  RecordPtr record = get_solver_config(alias);
  // A null or falsy record (unregistered alias) and an empty product name both give the empty
  // mapping.
  if (!record || !record->truthy() || product_name.empty()) return empty_inputs();
  const Value* products = record->find("products");
  if (products == nullptr || !products->is_mapping()) return empty_inputs();
  const Value* product = products->find(product_name);
  if (product == nullptr || !product->is_mapping()) return empty_inputs();
  const Value* inputs = product->find("inputs");
  if (inputs == nullptr || !inputs->is_mapping()) return empty_inputs();
  // Aliasing constructor: the pointer shows the inputs mapping but shares ownership of the whole
  // record, which stays alive while the pointer is held.
  return RecordPtr(record, inputs);
}

Value _cast_param_value(const std::string& raw, const std::string& ptype) {
  if (ptype == "int") {
    std::optional<Value> v = pytext::parse_int(raw);
    if (!v) throw ValueError("invalid literal for int() with base 10: " + pytext::quote(raw));
    return *v;
  }
  if (ptype == "float") {
    std::optional<double> v = pytext::parse_float(raw);
    if (!v) throw ValueError("could not convert string to float: " + pytext::quote(raw));
    return *v;
  }
  if (ptype == "bool") {
    // Any other word, including "no" or a typo, becomes false, so a bool override is never refused
    // for its type.
    const std::string word = text::lower(text::decode_utf8(raw));
    return word == "true" || word == "1" || word == "yes";
  }
  return raw;
}

Answer validate_solver_override(const std::string& alias, const std::string& key, const std::string& raw_value,
                                const std::string& product_name) {
  RecordPtr inputs = get_solver_inputs(alias, product_name);
  if (inputs->as_mapping().empty()) {
    return Answer::refuse("Solver '" + alias + "' declares no inputs — cannot use --override");
  }
  const Value* decl = declaration_of(*inputs, key);
  // A falsy declaration (null or empty) counts as unknown, though its key still appears in the
  // Available list.
  if (decl == nullptr || !decl->truthy()) {
    return Answer::refuse("Unknown parameter '" + key + "' for solver '" + alias +
                          "'. Available: " + text::join(declared_keys(*inputs), ", "));
  }
  const std::string type = declared_type(*decl);
  // Paths skip conversion and bounds: after ~ expansion the path must name a regular file, and the
  // accepted value is its canonical absolute path.
  if (type == "path") {
    const fs::path path = text::expand_user(raw_value);
    std::error_code ec;
    fs::path resolved;
    // canonical is tried only on a regular file, so a directory or a missing path leaves resolved
    // empty; ec covers a failure of either call.
    if (fs::is_regular_file(path, ec)) resolved = fs::canonical(path, ec);
    if (resolved.empty() || ec) {
      return Answer::refuse("Parameter '" + key + "' expects a file path, got '" + raw_value + "' (no such file)");
    }
    return Answer::accept(resolved.string());
  }
  Value value;
  try {
    value = _cast_param_value(raw_value, type);
  } catch (const ValueError&) {
    return Answer::refuse("Parameter '" + key + "' expects type '" + type + "', got '" + raw_value + "'");
  }
  // Tested on the converted value: "40" typed int against min 50 is refused, while a str value is
  // never comparable and skips the bounds.
  if (std::optional<std::string> bound = broken_bound(value, *decl)) {
    return Answer::refuse("Parameter '" + key + "' must be " + *bound + " (got " + pytext::str(value) + ")");
  }
  return Answer::accept(std::move(value));
}

std::set<std::string> file_input_keys(const std::string& alias, const std::string& product_name) {
  RecordPtr inputs = get_solver_inputs(alias, product_name);
  std::set<std::string> keys;
  for (const auto& [k, decl] : inputs->as_mapping()) {
    // Exact match with the text "path"; a type that is not text never matches.
    if (decl.get("type") == Value("path")) keys.insert(text_form(k));
  }
  return keys;
}

Value collect_file_inputs(Value& merged, const std::string& alias, const std::string& product_name,
                          const std::set<std::string>& supplied) {
  Mapping payload;
  for (const std::string& key : file_input_keys(alias, product_name)) {
    if (!supplied.count(key)) continue;  // the contract's own path: not ours to read
    Value* value = merged.as_mapping().find(key);
    // Empty or non-text values are left in the case unread.
    if (value == nullptr || !value->is_string() || value->as_string().empty()) continue;
    const fs::path path = text::expand_user(value->as_string());
    std::error_code ec;
    // With an error code, is_regular_file does not throw, so a missing file and an unreadable
    // status both land here.
    if (!fs::is_regular_file(path, ec)) {
      throw FileNotFoundError("Input '" + key + "' names '" + value->as_string() + "', which is not a file");
    }
    const std::string content = files::read(path);
    const std::string filename = path.filename().string();
    payload.set(key, Mapping{{"filename", filename}, {"content_b64", crypto::base64_encode(content)}});
    *value = filename;
  }
  return payload;
}

Value merge_solver_inputs(const Value& product_props, const std::string& alias, const Value& overrides,
                          const CaseOptions& options) {
  // Passes no supplied set, so no file is read and file inputs remain local paths.
  return merge_case(product_props, alias, overrides, options, nullptr);
}

RunCase build_run_case(const Value& product_props, const std::string& alias, const Value& overrides,
                       const CaseOptions& options) {
  std::set<std::string> supplied;
  RunCase run;
  run.inputs = merge_case(product_props, alias, overrides, options, &supplied);
  // Must follow merge_case, which fills supplied, and precede the dump, so the YAML carries base
  // names rather than local paths.
  run.files = collect_file_inputs(run.inputs, alias, options.product_name, supplied);
  run.yaml = yaml::dump(run.inputs, {.allow_unicode = false});
  return run;
}

}  // namespace velmor::solver
