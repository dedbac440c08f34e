/*
 * Tests stop_running_solvers(), which lists the velmor-solver containers through docker and stops
 * all of them with a single docker stop. Each case gives rules to a fake docker program and then
 * checks the returned names and the recorded command lines.
 */
#include "server_process_fixture.hpp"

using namespace velmor;
using namespace velmor::server_process_test;
namespace sp = velmor::server_process;

namespace {

// The listing command that must be the first call in every case.
const std::vector<std::string> kListing = {"ps", "--filter", "name=velmor-solver", "--format", "{{.Names}}", "--no-trunc"};

TEST(StopRunningSolversTest, StopsEveryListedContainerInOneCommand) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<testkit::FakeRule> rules;
    Args want;
    Args stop;  // the stop command's arguments; empty when it must not run
  } cases[] = {
      {"none running", {{.args = {"ps"}, .out = "\n"}}, {}, {}},
      {"two running",
       {{.args = {"ps"}, .out = "\nvelmor-solver-a \nvelmor-solver-b\n"}, {.args = {"stop"}}},
       {"velmor-solver-a ", "velmor-solver-b"},
       {"stop", "--time", "5", "velmor-solver-a ", "velmor-solver-b"}},
      {"the stop fails",
       {{.args = {"ps"}, .out = "velmor-solver-a\n"}, {.args = {"stop"}, .exit = 1}},
       {"velmor-solver-a"},
       {"stop", "--time", "5", "velmor-solver-a"}},
      {"no engine", {{.args = {"ps"}, .exit = 1, .err = "Cannot connect to the Docker daemon\n"}}, {}, {}},
      {"the stop overruns its limit",
       {{.args = {"ps"}, .out = "velmor-solver-a\n"}, {.args = {"stop"}, .delay = 3}},
       {},
       {"stop", "--time", "5", "velmor-solver-a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::FakePrograms fakes({"docker"});
    for (const auto& rule : c.rules) fakes.add(rule);
    // Names come back as listed, trailing space kept and blank lines dropped. A failed stop still
    // returns them, but a failed listing or a stop that overruns kFast's limit returns none.
    EXPECT_EQ(sp::stop_running_solvers(kFast), c.want);
    const auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), c.stop.empty() ? 1u : 2u);
    EXPECT_EQ(calls[0].args, kListing);
    if (!c.stop.empty()) {
      EXPECT_EQ(calls[1].args, c.stop);
    }
  }
  // Only a fake lsof is on the PATH, so docker cannot be found, and the result is an empty list
  // rather than an error.
  testkit::FakePrograms none({"lsof"}, testkit::FakePrograms::Path::only_fakes);
  EXPECT_EQ(sp::stop_running_solvers(kFast), std::vector<std::string>{}) << "docker missing";
}

}  // namespace
