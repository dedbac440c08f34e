// The aero tool table: its schemas as the model reads them, and the solver descriptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_tools/aero_fake_product.hpp"
#include "velmor/support/pyjson.hpp"

namespace velmor::aero {
namespace {

using testing::FakeAgent;
using ::testing::HasSubstr;

// The table as JSON: each tool name with its schema, in table order.
std::string table_json(const ToolTable& tools) {
  Mapping out;
  // Keeps the table's own order, so the JSON lists tools as register_tools ordered them.
  for (const auto& [name, entry] : tools) out.set(name, entry.schema);
  return pyjson::dumps(out, {.indent = 2});
}

TEST(AeroToolTable, WorkedExample) {
  const List solvers{Mapping{{"alias", "a1"}, {"name", "Lattice"}, {"gpu", true}},
                     Mapping{{"alias", "a2"}, {"name", "Volume"}, {"kind", "physics"}},
                     Mapping{{"alias", "a3"}, {"name", "Net"}, {"gpu", false}, {"kind", "ml"}}};
  // gpu true adds "(fast GPU)" to the brief and "(GPU, fast)" to the backend list. Kind "ml" adds
  // "(instant surrogate)" to both. a2, with neither mark, gets "(highest accuracy)" only in the
  // backend list. The default is the first alias.
  EXPECT_EQ(table_json(register_tools(FakeAgent().ctx, solvers)), R"({
  "run_simulation": {
    "type": "function",
    "function": {
      "name": "run_simulation",
      "description": "Run CFD simulation. Choose solver based on the brief: 'a1' for Lattice (fast GPU); 'a2' for Volume; 'a3' for Net (instant surrogate). Returns Cd, Cl, CmPitch, convergence, and timing.",
      "parameters": {
        "type": "object",
        "properties": {
          "solver": {
            "type": "string",
            "enum": [
              "a1",
              "a2",
              "a3"
            ],
            "description": "Solver backend: 'a1'=Lattice (GPU, fast); 'a2'=Volume (highest accuracy); 'a3'=Net (instant surrogate). Default is 'a1'."
          },
          "steps": {
            "type": "integer",
            "description": "Total simulation steps/iterations. Lower = faster, less converged. Default (0) uses the solver default. Use when the brief asks for fewer steps (e.g. '2000 steps', '100 iterations', 'quick run')."
          },
          "test": {
            "type": "string",
            "description": "Named scenario test declared by the solver (see `velmor tests list`). Omit for solver defaults."
          }
        },
        "required": [
          "solver"
        ]
      }
    }
  },
  "assess_aerodynamic_targets": {
    "type": "function",
    "function": {
      "name": "assess_aerodynamic_targets",
      "description": "Evaluate the last simulation against design_intent targets. No parameters \u2014 reads from platform result store.",
      "parameters": {
        "type": "object",
        "properties": {}
      }
    }
  },
  "get_range_competitiveness": {
    "type": "function",
    "function": {
      "name": "get_range_competitiveness",
      "description": "Analyse range competitiveness vs benchmarked competitors. No parameters \u2014 reads Cd from most recent simulation.",
      "parameters": {
        "type": "object",
        "properties": {}
      }
    }
  }
})");
}

// The run tool's two descriptions for one solver list.
std::pair<std::string, std::string> descriptions(const List& solvers) {
  const ToolTable tools = register_tools(FakeAgent().ctx, solvers);
  // The first table entry is run_simulation, whose schema holds both descriptions.
  const Value schema(tools.front().second.schema);
  return {schema.get("function").get("description").as_string(),
          schema.get("function").get("parameters").get("properties").get("solver").get("description").as_string()};
}

TEST(AeroToolTable, OnePlainEntry) {
  const ToolTable tools = register_tools(FakeAgent().ctx, List{Mapping{{"alias", "x"}, {"name", "N"}}});
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(pyjson::dumps(tools[0].second.schema, {.item_separator = ", ", .key_separator = ": "}),
            R"({"type": "function", "function": {"name": "run_simulation", "description": "Run CFD simulation. )"
            R"(Choose solver based on the brief: 'x' for N. Returns Cd, Cl, CmPitch, convergence, and timing.", )"
            R"("parameters": {"type": "object", "properties": {"solver": {"type": "string", "enum": ["x"], )"
            R"("description": "Solver backend: 'x'=N (highest accuracy). Default is 'x'."}, "steps": {"type": )"
            R"("integer", "description": "Total simulation steps/iterations. Lower = faster, less converged. )"
            R"(Default (0) uses the solver default. Use when the brief asks for fewer steps (e.g. '2000 steps', )"
            R"('100 iterations', 'quick run')."}, "test": {"type": "string", "description": "Named scenario test )"
            R"(declared by the solver (see `velmor tests list`). Omit for solver defaults."}}, "required": )"
            R"(["solver"]}}})");
  EXPECT_EQ(tools[1].first, "assess_aerodynamic_targets");
  EXPECT_EQ(tools[2].first, "get_range_competitiveness");
  // find returns a pointer into the table itself, or nullptr for an unknown name.
  EXPECT_EQ(find(tools, "get_range_competitiveness"), &tools[2].second);
  EXPECT_EQ(find(tools, "nope"), nullptr);
}

TEST(AeroToolTable, Marks) {
  struct Case {
    Mapping entry;
    const char* brief;
    const char* backends;
  };
  // Kind "surrogate" adds no mark anywhere, not even "highest accuracy". "ML" does not match "ml".
  // Truthy gpu values such as 1 and "yes" count, while 0, null and a numeric kind add only
  // "(highest accuracy)".
  const Case cases[] = {
      {{{"kind", "ml"}}, "'x' for N (instant surrogate)", "'x'=N (instant surrogate)"},
      {{{"kind", "surrogate"}}, "'x' for N", "'x'=N"},
      {{{"kind", "ML"}}, "'x' for N", "'x'=N (highest accuracy)"},
      {{{"gpu", true}, {"kind", "ml"}}, "'x' for N (fast GPU) (instant surrogate)", "'x'=N (GPU, fast) (instant surrogate)"},
      {{{"gpu", 1}}, "'x' for N (fast GPU)", "'x'=N (GPU, fast)"},
      {{{"gpu", "yes"}}, "'x' for N (fast GPU)", "'x'=N (GPU, fast)"},
      {{{"gpu", 0}}, "'x' for N", "'x'=N (highest accuracy)"},
      {{{"gpu", nullptr}, {"kind", 3}}, "'x' for N", "'x'=N (highest accuracy)"},
  };
  for (const Case& c : cases) {
    Mapping entry{{"alias", "x"}, {"name", "N"}};
    for (const auto& [k, v] : c.entry) entry.set(k, v);
    const auto [brief, backends] = descriptions(List{entry});
    EXPECT_THAT(brief, HasSubstr("the brief: " + std::string(c.brief) + ". Returns")) << pyjson::dumps(entry);
    EXPECT_EQ(backends, "Solver backend: " + std::string(c.backends) + ". Default is 'x'.") << pyjson::dumps(entry);
  }
}

TEST(AeroToolTable, AliasesAsGivenRepeatsKeptNamesInTheirTextForm) {
  // Duplicate aliases are both kept in the enum, the name 7 prints as "7", and the quote in the
  // alias is not escaped.
  const List solvers{Mapping{{"alias", "it's"}, {"name", 7}}, Mapping{{"alias", "it's"}, {"name", "B"}}};
  const ToolTable tools = register_tools(FakeAgent().ctx, solvers);
  const Value solver = Value(tools[0].second.schema).get("function").get("parameters").get("properties").get("solver");
  EXPECT_EQ(solver.get("enum"), Value(List{"it's", "it's"}));
  EXPECT_EQ(solver.get("description").as_string(),
            "Solver backend: 'it's'=7 (highest accuracy); 'it's'=B (highest accuracy). Default is 'it's'.");
}

TEST(AeroToolTable, NoSolversNoTools) {
  // With no solvers, whether omitted or an empty list, no tools are registered at all.
  EXPECT_TRUE(register_tools(FakeAgent().ctx).empty());
  EXPECT_TRUE(register_tools(FakeAgent().ctx, List{}).empty());
}

TEST(AeroToolTable, RefusedEntries) {
  struct Case {
    Value entry;
    const char* message;
  };
  const Case cases[] = {
      {"x", "aero_solvers[1] must be a mapping, not 'x'"},
      {Mapping{{"name", "N"}}, "aero_solvers[1] has no 'alias'"},
      {Mapping{{"alias", "x"}}, "aero_solvers[1] has no 'name'"},
      {Mapping{{"alias", nullptr}, {"name", "N"}}, "aero_solvers[1]['alias'] must be text, not None"},
  };
  for (const Case& c : cases) {
    const List solvers{Mapping{{"alias", "a"}, {"name", "A"}}, c.entry};
    try {
      register_tools(FakeAgent().ctx, solvers);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A null context is refused at registration.
  EXPECT_THROW(register_tools(nullptr, List{Mapping{{"alias", "a"}, {"name", "A"}}}), TypeError);
}

// The tools hold the context itself: what the agent changes later is seen at the next call.
TEST(AeroToolTable, ToolsReadTheContextAtEachCall) {
  FakeAgent agent;
  const ToolTable tools = register_tools(agent.ctx, List{Mapping{{"alias", "a"}, {"name", "A"}}});
  const ToolEntry& assess = *find(tools, "assess_aerodynamic_targets");
  // Each call reads the shared context anew, so a result set after registration is visible to the
  // next call.
  EXPECT_EQ(assess.fn({}), "No simulation has been run yet. Call run_simulation first.");
  agent.ctx->last_aero_result = Mapping{{"status", "success"}};
  EXPECT_EQ(assess.fn({}), "No gates to report.");
  // Clearing the platform after registration makes the same tool raise on its next call.
  agent.ctx->platform = nullptr;
  EXPECT_THAT([&] { assess.fn({}); }, ::testing::ThrowsMessage<RuntimeError>(HasSubstr("No product is loaded")));
}

}  // namespace
}  // namespace velmor::aero
