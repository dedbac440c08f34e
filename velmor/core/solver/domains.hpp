#pragma once
// Domains and their solvers: the domain list of the shipped defaults file, the solvers placed in
// each domain by their records' `domains`, and each domain's default solver.
//
//   for (const Value& d : solver::list_domains())          // shipped file's order
//     show(d.get("domain"), d.get("status"), d.get("default_solver"), d.get("solvers"));
//   std::optional<Value> s = solver::default_solver_for("aero");
//   std::string alias = s->get("domain_alias").as_string();  // the alias to dispatch to
//   std::optional<Value> f = solver::find_solver("aero", " aero-rans ");  // name or alias
//
// A placed solver record is a copy of the solver's record (enriched, or the thin entry when its
// contract has not been read) with `domain_alias` and `_key` set to its alias. A
// `DomainRecord` is {domain, kpis, status, solvers, default_solver}: `status` "planned" when
// the file gives none; `default_solver` the default record's `domain_alias`, or null.
//
// Choices made here:
// - Everything returned is a new value owned by the caller; changing it changes no cache.
// - Each call walks the enriched records once, however many domains it lists.
// - A built-in is placed by its `domains` only, as every record is: a thin entry that names
//   its home domain only under `domain` is placed in no domain until its contract is read.
// - A domain's metadata in the shipped file must be a mapping: a null entry makes
//   list_domains and default_solver_for raise TypeError (get_domain answers nullopt for it),
//   a non-empty entry of another kind makes all three raise.
#include <optional>
#include <string>
#include <vector>

#include "velmor/support/value.hpp"

namespace velmor::solver {

std::vector<Value> list_domains();
std::optional<Value> get_domain(const std::string& domain);
std::optional<Value> find_solver(const std::string& domain, const std::string& name_or_alias);
std::optional<Value> default_solver_for(const std::string& domain);
std::vector<Value> _solvers_for_domain(const std::string& domain);
// The KPI keys that the solvers serving the domain declare, each once, in registry order.
List _domain_kpis(const std::string& domain);

}  // namespace velmor::solver
