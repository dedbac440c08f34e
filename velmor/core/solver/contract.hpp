#pragma once
// Solver contracts and the canonical solver record.
//
//   std::optional<Value> rec = solver::extract_solver_manifest("ghcr.io/acme/cfd:2");
//   if (!rec)                                   ...no usable contract (logged)
//   else if (rec->get("status") == "error")     ...refused: it declares no KPIs (message inside)
//   else                                        use(rec->get("kpi_spec"), rec->get("products"));
//
//   ContractDocument c = solver::parse_contract(body);         // yaml::ParseError
//   Value rec = solver::_normalize_manifest(c.document, std::nullopt, c.version_text);
//
// A contract is the YAML document "/solver/solver.yaml" in a solver image, or "/solver.yaml"
// below a solver endpoint. The record built from it (`SolverRecord`) has a fixed key order:
// name, version, domain, kind, differentiable, origin, entrypoint, gpu, shm_size, run_as_root,
// container_type, [image], contract_version, description, scope, overrides, tier, kpi_spec,
// compute, products, domains, [display_metadata], tests, [service]. A contract without a
// non-empty `kpis` mapping is refused with a `SolverErrorRecord` {status, class, message}.
//
// Choices made here:
// - `version` keeps the text the contract wrote for it (`version: 1.10` is "1.10"): it is an
//   identifier that travels into provenance, not a number. A version given as a list or a
//   mapping takes its literal text form.
// - Other texts made from values (descriptions, test and parameter names, test products) use
//   the plain text forms of pytext::str (None, True, 2, 0.5).
// - A `compute` that is not a mapping (null included) counts as absent; a product's `inputs`
//   that is not a mapping counts as no inputs; an input `type` that is not text is an unknown
//   type (skipped with the debug message); a product `domain` that is a list or a mapping is
//   kept in the product as written, but is not one of the record's `domains` and the product
//   is logged as unroutable.
#include <optional>
#include <string>
#include <string_view>

#include "velmor/support/value.hpp"

namespace velmor::solver {

// Where the solver-contract documentation is published (named in refusals).
inline constexpr std::string_view kContractDocsUrl = "https://docs.velmor.dev/solvers/contract";

// The path of the contract inside a solver image.
inline constexpr std::string_view kContractPath = "/solver/solver.yaml";

// A contract read from its text: the document and the text its `version` was written as.
struct ContractDocument {
  Value document;
  std::optional<std::string> version_text;  // set when the document is a mapping with `version`
};

// Parses contract text with the safe YAML loader; yaml::ParseError when it does not parse.
ContractDocument parse_contract(std::string_view text);

// Reads the image's contract through docker_cat and normalises it: the record (with `image`),
// the SolverErrorRecord of a contract without KPIs, or nullopt when there is no usable
// contract (missing, empty, not YAML, not a mapping, no `name`; each logged).
std::optional<Value> extract_solver_manifest(const std::string& image);

// The canonical record of `manifest` (a mapping that holds `name`), or a SolverErrorRecord.
// `image`: set into the record when it is a non-empty text. `version_text`: the contract's own
// text for `version`, which wins over the text form of the parsed value.
Value _normalize_manifest(const Value& manifest, const std::optional<std::string>& image = std::nullopt,
                          const std::optional<std::string>& version_text = std::nullopt);

// The contract's `tests` as test name (text) -> {description, parameters, products}; tests of
// the wrong shape are left out.
Value _parse_tests_section(const Value& raw);

}  // namespace velmor::solver
