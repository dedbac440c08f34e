#pragma once
// The one line of KPI results a release carries: per physics domain, how the latest recorded
// run stands against the product's hand-set range targets.
//
//   releases::build_validation_summary(*stage)   // "aero 1/2 pass (cd FAIL) · dynamics 1/1 pass"
//
// Read on the product's composed stage, from its default prim: the results history (the
// composed array: the strongest layer's lines), and velmor:target:<kpi>_min / _max. A line
// names its domain with a field "domain=<name>" at its start or after a "|" (<name>: one or
// more of a-z 0-9 _ + -; "domain=Aero" names none, and the search goes on along the line);
// the last such line of a domain, in array order, counts. Its fields key=value are read with
// keys trimmed and lower-cased and values trimmed; a key seen again keeps its first place and
// takes the later value. Every field but domain, timestamp, override_*, solver* and status*
// whose value reads as a number and whose KPI has at least one bound is a gate: it passes
// when it lies within the bounds that exist (inclusive; NaN fails). Domains in code-point
// order, joined by " · "; "(no gate results recorded)" when nothing is judged.
//
// Choices made here: a history that is not an array of texts has no lines; the domain field
// is found by a plain scan (no regular expression: lines come from outside and may be long).
// Errors: a bound whose value does not convert to a number (product_twin::to_float) raises
// that conversion's error.
#include <string>

#include "velmor/usd/stage.hpp"

namespace velmor::releases {

std::string build_validation_summary(const usd::Stage& stage);

}  // namespace velmor::releases
