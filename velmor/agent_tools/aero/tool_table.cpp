/*
 * Builds the agent's three tool entries from the product's solver list. Each entry is read and
 * checked into a SolverEntry, and the entries' aliases and traits fill the run_simulation schema's
 * enum and descriptions. Each tool function is a closure over the shared context, and the two
 * report tools take no parameters. An empty or absent list yields no tools at all, which also
 * keeps run_simulation_schema from reading the first entry of an empty list.
 */
#include "velmor/agent_tools/aero.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::aero {

namespace {

// One solver entry as the descriptions read it.
struct SolverEntry {
  std::string alias;
  std::string name;
  bool gpu = false;
  bool ml = false;         // kind "ml": a surrogate model
  bool surrogate = false;  // kind "ml" or "surrogate": no accuracy mark
};

// Errors name the entry's position, e.g. "aero_solvers[2] has no 'name'". `name` may be any kind
// and is shown through pytext::str, while `alias` must be text.
SolverEntry read_entry(const Value& entry, size_t index) {
  const std::string where = "aero_solvers[" + std::to_string(index) + "]";
  if (!entry.is_mapping()) throw TypeError(where + " must be a mapping, not " + pytext::repr(entry));
  const Value* alias = entry.find("alias");
  const Value* name = entry.find("name");
  if (!alias) throw ValueError(where + " has no 'alias'");
  if (!alias->is_string()) throw TypeError(where + "['alias'] must be text, not " + pytext::repr(*alias));
  if (!name) throw ValueError(where + " has no 'name'");
  const Value& kind = entry.get("kind");
  // A missing or non-text kind sets neither flag. Kind "surrogate" sets only `surrogate`, so it
  // gets no mark in the brief list and no accuracy mark in the backend list.
  const bool ml = kind.is_string() && kind.as_string() == "ml";
  return {.alias = alias->as_string(),
          .name = pytext::str(*name),
          .gpu = entry.get("gpu").truthy(),
          .ml = ml,
          .surrogate = ml || (kind.is_string() && kind.as_string() == "surrogate")};
}

// One item per solver, in list order, joined with "; ".
template <class Item>
std::string listed(const std::vector<SolverEntry>& solvers, Item item) {
  std::string out;
  // Each item starts with a quote and so is never empty, which lets an empty `out` stand for
  // "nothing written yet".
  for (const SolverEntry& s : solvers) out += (out.empty() ? "" : "; ") + item(s);
  return out;
}

// "'a1' for Lattice (fast GPU); 'a2' for Volume; 'a3' for Net (instant surrogate)"
std::string brief_list(const std::vector<SolverEntry>& solvers) {
  return listed(solvers, [](const SolverEntry& s) {
    return "'" + s.alias + "' for " + s.name + (s.gpu ? " (fast GPU)" : "") + (s.ml ? " (instant surrogate)" : "");
  });
}

// "'a1'=Lattice (GPU, fast); 'a2'=Volume (highest accuracy); 'a3'=Net (instant surrogate)"
std::string backend_list(const std::vector<SolverEntry>& solvers) {
  return listed(solvers, [](const SolverEntry& s) {
    return "'" + s.alias + "'=" + s.name + (s.gpu ? " (GPU, fast)" : "") + (s.ml ? " (instant surrogate)" : "") +
           (!s.gpu && !s.surrogate ? " (highest accuracy)" : "");
  });
}

Mapping schema(const std::string& name, const std::string& description, Mapping parameters) {
  return {{"type", "function"},
          {"function", Mapping{{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

// The enum restricts what the schema offers, but run_simulation itself accepts any text as the
// solver. `solver` is listed as required, though the tool falls back to the first alias when it is
// absent.
Mapping run_simulation_schema(const std::vector<SolverEntry>& solvers, const List& aliases) {
  Mapping properties{
      {"solver", Mapping{{"type", "string"},
                         {"enum", aliases},
                         {"description", "Solver backend: " + backend_list(solvers) + ". Default is '" +
                                             solvers.front().alias + "'."}}},
      {"steps", Mapping{{"type", "integer"},
                        {"description",
                         "Total simulation steps/iterations. Lower = faster, less converged. Default (0) uses the "
                         "solver default. Use when the brief asks for fewer steps (e.g. '2000 steps', '100 "
                         "iterations', 'quick run')."}}},
      {"test", Mapping{{"type", "string"},
                       {"description",
                        "Named scenario test declared by the solver (see `velmor tests list`). Omit for solver "
                        "defaults."}}}};
  return schema("run_simulation",
                "Run CFD simulation. Choose solver based on the brief: " + brief_list(solvers) +
                    ". Returns Cd, Cl, CmPitch, convergence, and timing.",
                Mapping{{"type", "object"}, {"properties", std::move(properties)}, {"required", List{"solver"}}});
}

// With no properties declared, check_argument_names in the tool refuses any argument the model
// still sends.
Mapping no_parameters() { return {{"type", "object"}, {"properties", Mapping{}}}; }

}  // namespace

ToolTable register_tools(std::shared_ptr<platform::AgentContext> ctx, const std::optional<List>& aero_solvers) {
  if (!ctx) throw TypeError("ctx must be an agent context, not null");
  std::vector<SolverEntry> solvers;
  if (aero_solvers) {
    // The first bad entry throws, so nothing is built from a partly valid list.
    for (size_t i = 0; i < aero_solvers->size(); ++i) solvers.push_back(read_entry((*aero_solvers)[i], i));
  }
  if (solvers.empty()) return {};

  std::vector<std::string> aliases;
  for (const SolverEntry& s : solvers) aliases.push_back(s.alias);
  ToolTable tools;
  // The closures copy `aliases` and the shared pointer, so the table keeps the context alive and
  // sees later changes to it.
  tools.emplace_back("run_simulation",
                     ToolEntry{[ctx, aliases](const Mapping& args) { return run_simulation(*ctx, aliases, args); },
                               run_simulation_schema(solvers, List(aliases.begin(), aliases.end()))});
  tools.emplace_back("assess_aerodynamic_targets",
                     ToolEntry{[ctx](const Mapping& args) { return assess_aerodynamic_targets(*ctx, args); },
                               schema("assess_aerodynamic_targets",
                                      "Evaluate the last simulation against design_intent targets. No parameters "
                                      "\u2014 reads from platform result store.",
                                      no_parameters())});
  tools.emplace_back("get_range_competitiveness",
                     ToolEntry{[ctx](const Mapping& args) { return get_range_competitiveness(*ctx, args); },
                               schema("get_range_competitiveness",
                                      "Analyse range competitiveness vs benchmarked competitors. No parameters "
                                      "\u2014 reads Cd from most recent simulation.",
                                      no_parameters())});
  return tools;
}

// A linear search that returns the first match; the pointer stays valid only while the table is
// neither changed nor destroyed.
const ToolEntry* find(const ToolTable& tools, std::string_view name) {
  for (const auto& [n, entry] : tools) {
    if (n == name) return &entry;
  }
  return nullptr;
}

}  // namespace velmor::aero
