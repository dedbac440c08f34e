#pragma once
// Solver inputs and the run case: the inputs a solver declares for a product, one typed
// override checked against them, and the flat case record that one run hands to its solver.
//
//   Answer a = solver::validate_solver_override("aero-rans", "speed", "40", "sedan");
//   if (!a.ok()) show(*a.message);          // "Parameter 'speed' must be >= 50 (got 40)"
//
//   RunCase rc = solver::build_run_case(product, "aero-rans", overrides,
//                                       {.product_name = "sedan", .design_keys = design_keys});
//   mcp.simulate(..., rc.yaml, ..., rc.files);   // rc.inputs: the case as a record
//
// The case is built in this order, each stage replacing the value of a key already present
// without moving it: the declared inputs' defaults (those that are not null), then the
// product's values of declared inputs (numbers, truth values and texts; only design keys when
// `design_keys` is given) and its `solver_case_template`, then the overrides of declared
// inputs, `template` and `solver_case_template` (any other override key is dropped), then
// `template` (the case template when set, else the product name) and `solver_case_template`
// (the product name) when still missing and a product name is given. The YAML text keeps
// that key order, in block style.
//
// A file-typed input (type "path") names a file on this machine; its bytes travel with the run
// as Base64 (`FileInputPayload`: key -> {filename, content_b64}, keys ascending) and the case
// keeps the file's base name. Only a file that the person (an override) or the product's twin
// named is read: a path that came from the solver's contract default was chosen by whoever
// built the image, so it stays in the case as it is, unread.
//
// Choices made here:
// - Declared input keys that YAML typed as something other than text are taken in their text
//   form; product and override keys that are not text never reach the case.
// - A bound (`min`, `max`) that is not a number or a truth value is not tested; a NaN value
//   passes both bounds, as a NaN bound does.
// - A declaration without `type`, or with a null one, has the type "str"; a type that is not
//   text is an unknown word (the value passes unconverted).
// - The YAML text is ASCII: a character beyond it is written as an escape inside a
//   double-quoted text ("k\xF6rper.stl"), as the reference dumper writes a run case by default.
#include <optional>
#include <set>
#include <string>

#include "velmor/core/solver/answer.hpp"
#include "velmor/core/solver/registry_files.hpp"
#include "velmor/support/value.hpp"

namespace velmor::solver {

// The inputs the solver declares for the product (key -> InputSpec, contract order): the
// record's own mapping, shared; an empty mapping when the alias is not registered, the product
// name is empty or the solver declares nothing for that product.
RecordPtr get_solver_inputs(const std::string& alias, const std::string& product_name = "");

// `raw` converted to the declared type: "int" (base-10 integer of any size), "float", "bool"
// (true for "true", "1", "yes" in any letter case), anything else unchanged as text.
// ValueError when the text is not a number of the requested kind.
Value _cast_param_value(const std::string& raw, const std::string& ptype);

// One override typed by a person, checked against the declaration of `key`: the converted
// value (a path: the absolute path of the file, links resolved), or the message that says why
// it is refused.
Answer validate_solver_override(const std::string& alias, const std::string& key, const std::string& raw_value,
                                const std::string& product_name = "");

// The declared input keys whose type is "path".
std::set<std::string> file_input_keys(const std::string& alias, const std::string& product_name = "");

// Reads the files that the file-typed inputs of `merged` name, for the keys in `supplied` (the
// keys whose value the person or the twin gave), and rewrites those values to the files' base
// names. FileNotFoundError "Input '<key>' names '<value>', which is not a file" for the first
// such key, in key order, that names no regular file (the keys before it are already
// rewritten). Other read errors pass through.
Value collect_file_inputs(Value& merged, const std::string& alias, const std::string& product_name,
                          const std::set<std::string>& supplied);

struct CaseOptions {
  std::string product_name;
  // The product's design-intent keys: when given, only these reach the case from the product.
  std::optional<std::set<std::string>> design_keys = std::nullopt;
};

// The flat case record (CaseInputs), new. `overrides`: a mapping, or null. Reads no file and
// validates no value (overrides are expected to have passed validate_solver_override).
Value merge_solver_inputs(const Value& product_props, const std::string& alias, const Value& overrides = nullptr,
                          const CaseOptions& options = {});

// One run's case, ready to send.
struct RunCase {
  Value inputs;      // the case record, file inputs cut to their base names
  Value files;       // FileInputPayload (empty when the run names no file)
  std::string yaml;  // the case as YAML text, block style, in the case's key order
};

// Merges the case, reads the files that the product or the overrides named, and writes the
// text. Raises what collect_file_inputs raises.
RunCase build_run_case(const Value& product_props, const std::string& alias, const Value& overrides = nullptr,
                       const CaseOptions& options = {});

}  // namespace velmor::solver
