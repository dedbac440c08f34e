// run_simulation over a recording product object, with the solver registry run for real: the
// solvers' contracts come from the fake docker, under a private home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent_tools/aero_fake_product.hpp"
#include "core/solver_served_fixture.hpp"
#include "velmor/support/pyjson.hpp"

namespace velmor::aero {
namespace {

using ::testing::HasSubstr;

// The run report a user reads for the fake product's default answer.
constexpr const char* kReport =
    "SIMULATION COMPLETE (solver: a1):\n"
    "  Cd = 0.312346\n"
    "  Cl = -0.050000\n"
    "  Converged = True\n"
    "  Timesteps run = 2000\n"
    "  Wall time = 83.2s\n";

class AeroRunTest : public solver::testing::ServedSolversTest {
 protected:
  void SetUp() override {
    // a1 declares timesteps with a default and bounds 1..5000 and two tests. a2 has only
    // iterations, a3 has both (iterations float-typed), a4 has neither, and a5 caps both at 10.
    serve("a1",
          "name: Lattice\nkpis: {cd: {}}\nproducts:\n  sedan:\n    domain: aero\n    inputs:\n"
          "      timesteps: {type: int, default: 1000, min: 1, max: 5000}\n"
          "tests:\n  quick: {parameters: {timesteps: 500}}\n  empty: {parameters: {}}\n");
    serve("a2", "name: Volume\nkpis: {cd: {}}\nproducts:\n  sedan:\n    domain: aero\n    inputs:\n"
                "      iterations: {type: int}\n");
    serve("a3", "name: Both\nkpis: {cd: {}}\nproducts:\n  sedan:\n    domain: aero\n    inputs:\n"
                "      timesteps: {type: int}\n      iterations: {type: float}\n");
    serve("a4", "name: Neither\nkpis: {cd: {}}\nproducts:\n  sedan:\n    domain: aero\n    inputs:\n"
                "      speed: {type: float}\ntests:\n  quick: {parameters: {speed: 30.0}}\n");
    serve("a5", "name: Bounded\nkpis: {cd: {}}\nproducts:\n  sedan:\n    domain: aero\n    inputs:\n"
                "      iterations: {type: int, max: 10}\n      timesteps: {type: int, max: 10}\n");
  }

  // The run tool of a table over a1 .. a4, a1 first.
  std::string run(const Mapping& arguments) {
    // a1 comes first in this list, which makes it the solver used when no "solver" argument is
    // given.
    return run_simulation(*agent_.ctx, {"a1", "a2", "a3", "a4"}, arguments);
  }

  testing::FakeAgent agent_;
  // Declared after agent_ so that it is initialised from an already-built agent. Swapping the
  // order would dereference a null pointer.
  testing::FakeProduct& product_ = *agent_.product;
};

TEST_F(AeroRunTest, StepsAndTests) {
  struct Case {
    Mapping arguments;
    std::string answer;                // the tool's text
    std::optional<Mapping> overrides;  // sent with the run; none: nothing ran
  };
  const std::string no_step_input =
      "Simulation error: solver 'a4' declares no timesteps/iterations input \u2014 cannot honour steps=2000.";
  // Zero, negative and fractional-negative steps send no override, and 2000.9 truncates to 2000.
  // a3 receives both input names, while a4 fails before running, even with a test. A test's
  // parameters replace steps, so 6000 passes under "quick" and becomes timesteps 500, yet fails
  // alone against the max of 5000. An unknown test lists the available ones.
  const Case cases[] = {
      {{}, kReport, Mapping{}},
      {{{"steps", 0}}, kReport, Mapping{}},
      {{{"steps", -5}}, kReport, Mapping{}},
      {{{"steps", -0.5}}, kReport, Mapping{}},
      {{{"solver", "a1"}, {"steps", 2000}}, kReport, Mapping{{"timesteps", 2000}}},
      {{{"solver", "a1"}, {"steps", 2000.9}}, kReport, Mapping{{"timesteps", 2000}}},
      {{{"solver", "a2"}, {"steps", 2000}}, kReport, Mapping{{"iterations", 2000}}},
      {{{"solver", "a3"}, {"steps", 2000}}, kReport, Mapping{{"timesteps", 2000}, {"iterations", 2000}}},
      {{{"solver", "a4"}, {"steps", 2000}}, no_step_input, std::nullopt},
      {{{"solver", "a4"}, {"steps", 2000}, {"test", "quick"}}, no_step_input, std::nullopt},
      {{{"solver", "a1"}, {"steps", 2000}, {"test", "quick"}}, kReport, Mapping{{"timesteps", 500}}},
      {{{"test", "empty"}}, kReport, Mapping{}},
      {{{"steps", 6000}}, "Simulation error: Parameter 'timesteps' must be <= 5000 (got 6000)", std::nullopt},
      {{{"steps", 6000}, {"test", "quick"}}, kReport, Mapping{{"timesteps", 500}}},
      {{{"solver", "a5"}, {"steps", 20}}, "Simulation error: Parameter 'timesteps' must be <= 10 (got 20)",
       std::nullopt},
      {{{"test", "nope"}}, "Simulation error: Unknown test 'nope' for solver 'a1'. Available: empty, quick",
       std::nullopt},
  };
  const Mapping earlier{{"status", "success"}, {"cd", 0.4}};
  for (const Case& c : cases) {
    const std::string label = pyjson::dumps(c.arguments);
    // Resetting to a known earlier result lets refused cases prove that they leave it untouched.
    agent_.ctx->last_aero_result = earlier;
    // The product persists across cases, so its recorded runs are cleared each time.
    product_.runs.clear();
    EXPECT_EQ(run(c.arguments), c.answer) << label;
    if (!c.overrides) {
      EXPECT_TRUE(product_.runs.empty()) << label;
      EXPECT_EQ(agent_.ctx->last_aero_result, earlier) << label;
      continue;
    }
    ASSERT_EQ(product_.runs.size(), 1u) << label;
    EXPECT_EQ(product_.runs[0].overrides, *c.overrides) << label;
    // With no solver argument, the run goes to a1.
    EXPECT_EQ(product_.runs[0].solver, c.arguments.find("solver") ? c.arguments.find("solver")->as_string() : "a1");
    EXPECT_EQ(agent_.ctx->last_aero_result, product_.answer) << label;
  }
  // set_solver is called with domain "aero" and the chosen alias.
  EXPECT_EQ(product_.selections.front(), "aero a1");

  // A float-typed step input still receives the integer the model asked for.
  run(Mapping{{"solver", "a3"}, {"steps", 2000}});
  // Even for a3's float-typed iterations, the override is an integer.
  EXPECT_TRUE(product_.runs.back().overrides.find("iterations")->is_int());
}

TEST_F(AeroRunTest, ArgumentsFromTheModel) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* argument;
    Value value;
  };
  // Each value is refused with a TypeError naming its argument. These include null, booleans, text
  // and lists for steps, NaN and infinities, 2^63, -2^64 and integers outside int64, and the
  // unknown "model".
  const Case refused[] = {
      {"solver", nullptr}, {"solver", true},   {"solver", 3},       {"solver", List{"a1"}}, {"test", 1.5},
      {"test", Mapping{}}, {"steps", nullptr}, {"steps", true},     {"steps", "2000"},      {"steps", List{}},
      {"steps", nan},      {"steps", inf},     {"steps", -inf},     {"steps", 0x1p63},      {"steps", -0x1p64},
      {"steps", Value::integer("9223372036854775808")},             {"steps", Value::integer("-9223372036854775809")},
      {"model", "x"},
  };
  for (const Case& c : refused) {
    const Mapping arguments{{c.argument, c.value}};
    EXPECT_THAT([&] { run(arguments); }, ::testing::ThrowsMessage<TypeError>(HasSubstr("'" + std::string(c.argument) + "'")))
        << pyjson::dumps(arguments);
  }
  // A key that is not text is refused as well.
  EXPECT_THROW(run(Mapping{{1, 2}}), TypeError);
  EXPECT_TRUE(product_.runs.empty());
  EXPECT_TRUE(product_.selections.empty()) << "arguments are checked before anything runs";

  // The smallest counts that fit ask for the solver's own count.
  for (const Value& steps : {Value(-0x1p63), Value(std::numeric_limits<int64_t>::min())}) {
    EXPECT_EQ(run(Mapping{{"steps", steps}}), kReport);
  }
  EXPECT_EQ(product_.runs.size(), 2u);
}

TEST_F(AeroRunTest, RunsThatDoNotSucceed) {
  product_.answer = Mapping{{"status", "ok"}, {"error", "diverged"}, {"cd", 0.5}};
  // A result with an "error" key is reported as that error, whatever its status.
  EXPECT_EQ(run({}), "Simulation error: diverged");
  EXPECT_EQ(agent_.ctx->last_aero_result, product_.answer) << "a failed run is the last result too";

  product_.answer = Mapping{{"status", "failed"}};
  // A failed status with no error text reports "unknown".
  EXPECT_EQ(run({}), "Simulation error: unknown");
  product_.answer = Mapping{{"status", "success"}};
  // A bare success prints Cd and Cl as 0.000000 and omits every other line.
  EXPECT_EQ(run({}), "SIMULATION COMPLETE (solver: a1):\n  Cd = 0.000000\n  Cl = 0.000000\n");

  // Failures before a result leave the last result alone.
  const std::optional<Mapping> last = agent_.ctx->last_aero_result;
  product_.run_fails = true;
  // An exception from simulate propagates before anything is stored.
  EXPECT_THROW(run({}), RuntimeError);
  EXPECT_EQ(agent_.ctx->last_aero_result, last);
  product_.run_fails = false;
  product_.refusal = "Unknown backend 'zz' for domain 'aero'. Options: ['a1', 'auto']";
  // A ValueError from set_solver propagates, and no run is recorded.
  EXPECT_THAT([&] { run(Mapping{{"solver", "zz"}}); }, ::testing::ThrowsMessage<ValueError>(HasSubstr("zz")));
  EXPECT_EQ(agent_.ctx->last_aero_result, last);
  product_.refusal.clear();

  // A run that answers nothing clears the last result.
  product_.answer = std::nullopt;
  // An empty answer raises "returned no result" and clears the last result.
  EXPECT_THAT([&] { run({}); }, ::testing::ThrowsMessage<RuntimeError>(HasSubstr("returned no result")));
  EXPECT_EQ(agent_.ctx->last_aero_result, std::nullopt);

  // With no product, the tool raises instead of returning text.
  agent_.ctx->platform = nullptr;
  EXPECT_THAT([&] { run({}); }, ::testing::ThrowsMessage<RuntimeError>(HasSubstr("No product is loaded")));
}

TEST_F(AeroRunTest, ReportLines) {
  struct Case {
    Mapping result;
    std::string lines;  // after the first line
  };
  // true prints as 1.000000, and padded text " 0.0125 " is read as a number. Converged and
  // timesteps print as given, wall time 83.25 shows as 83.2, a null solver prints None, and null
  // optional fields drop their lines.
  const Case cases[] = {
      {{{"solver", nullptr}, {"cd", true}, {"cl", 0}, {"cm_pitch", " 0.0125 "}},
       "  Cd = 1.000000\n  Cl = 0.000000\n  CmPitch = 0.012500\n"},
      {{{"cd", 0.0000005}, {"cl", 0.0000015}, {"cm_pitch", -1}, {"converged", "yes"}, {"timesteps_run", 2.5},
        {"wall_clock_seconds", 83.25}},
       "  Cd = 0.000000\n  Cl = 0.000002\n  CmPitch = -1.000000\n  Converged = yes\n  Timesteps run = 2.5\n"
       "  Wall time = 83.2s\n"},
      {{{"cm_pitch", nullptr}, {"converged", nullptr}, {"timesteps_run", nullptr}, {"wall_clock_seconds", nullptr}}, ""},
  };
  for (const Case& c : cases) {
    Mapping result{{"status", "success"}};
    for (const auto& [k, v] : c.result) result.set(k, v);
    product_.answer = result;
    const std::string first = c.result.contains("solver") ? "SIMULATION COMPLETE (solver: None):\n"
                                                          : "SIMULATION COMPLETE (solver: a1):\n";
    // Cd and Cl default to zero lines only when the result has no cd.
    const std::string defaults = c.result.contains("cd") ? "" : "  Cd = 0.000000\n  Cl = 0.000000\n";
    EXPECT_EQ(run({}), first + defaults + c.lines) << pyjson::dumps(result);
  }
  for (const char* field : {"cd", "cl", "cm_pitch", "wall_clock_seconds"}) {
    // Text that is not a number in any of these fields raises a ValueError that names the field.
    product_.answer = Mapping{{"status", "success"}, {field, "fast"}};
    EXPECT_THAT([&] { run({}); }, ::testing::ThrowsMessage<ValueError>(HasSubstr(field)));
  }
}

}  // namespace
}  // namespace velmor::aero
