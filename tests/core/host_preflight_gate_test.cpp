// The advisory resource gate: one resource's comparison and lines, then whole gates over
// requirements that test registries declare, against given snapshots.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/solver_fixture.hpp"
#include "support/fake_programs.hpp"
#include "velmor/core/host_preflight.hpp"

namespace velmor::host_preflight {
namespace {

using solver::testing::SolverTest;
using Check = std::pair<std::string, std::string>;

// _check_resource returns a severity and a line. Availability at or above the requirement passes.
// At 90% or more, as with 900 of 1000, it is marginal; at 899 of 1000 it may be slow. Unknown
// availability, either nullopt or negative, warns only when a requirement exists, even a
// requirement of 0.
TEST(ResourceCheckTest, LinesAndConversions) {
  struct Case {
    std::optional<int64_t> available;
    Value required;
    Check check;
  };
  const Case cases[] = {
      {1000, 1000, {"pass", ""}},
      {5000, 1000, {"pass", ""}},
      {900, 1000, {"warn", "  RAM: 900 MB available, 1000 MB recommended \xe2\x80\x94 marginal"}},
      {899, 1000, {"warn", "  RAM: 899 MB available, 1000 MB recommended \xe2\x80\x94 may be slow or OOM"}},
      {std::nullopt, 1000, {"warn", "  RAM: cannot probe \xe2\x80\x94 1000+ MB needed"}},
      {std::nullopt, Value(), {"pass", ""}},
      {-1, Value(), {"pass", ""}},
      {0, 0, {"pass", ""}},
      {std::nullopt, 0, {"warn", "  RAM: cannot probe \xe2\x80\x94 0+ MB needed"}},
      {-5, 0, {"warn", "  RAM: cannot probe \xe2\x80\x94 0+ MB needed"}},
      {8192, 8192.7, {"pass", ""}},
      {100, 8192.7, {"warn", "  RAM: 100 MB available, 8192 MB recommended \xe2\x80\x94 may be slow or OOM"}},
      {0, true, {"warn", "  RAM: 0 MB available, 1 MB recommended \xe2\x80\x94 may be slow or OOM"}},
      {0, false, {"pass", ""}},
      {1, 1.9, {"pass", ""}},
      // The share is compared with the exact figure: 899999999999999999 is below 9e17.
      {899999999999999999, int64_t{1000000000000000000},
       {"warn", "  RAM: 899999999999999999 MB available, 1000000000000000000 MB recommended \xe2\x80\x94 "
                "may be slow or OOM"}},
  };
  for (const Case& c : cases) EXPECT_EQ(_check_resource("RAM", c.available, c.required), c.check) << c.check.second;
  // The unit is an optional last argument; here GiB replaces MB in the line.
  EXPECT_EQ(_check_resource("GPU", 1, 2, "GiB"),
            Check("warn", "  GPU: 1 GiB available, 2 GiB recommended \xe2\x80\x94 may be slow or OOM"));

  // A text, list, mapping or timestamp requirement is a TypeError whose message names the required
  // value and asks for an integer.
  for (const Value& bad : {Value("8G"), Value(List{1}), Value(Mapping{{"mb", 1}}), Value::timestamp("2024-01-01")}) {
    try {
      _check_resource("RAM", 1, bad);
      ADD_FAILURE() << "accepted " << pytext::repr(bad);
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find("required"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("integer"), std::string::npos) << e.what();
    }
  }
  // NaN, infinity, 1e30 and an integer past 64 bits are ValueErrors instead: they are numbers, but
  // not usable as a whole-number requirement.
  for (const Value& bad : {Value(std::nan("")), Value(std::numeric_limits<double>::infinity()), Value(1e30),
                           Value::integer("99999999999999999999")})
    EXPECT_THROW(_check_resource("RAM", 1, bad), ValueError) << pytext::repr(bad);
}

class ResourceGateTest : public SolverTest {
 protected:
  void SetUp() override {
    // One solver per requirements shape, including malformed ones for the refusal test; solvers
    // listed here are the only ones the gate can find.
    write_defaults(R"(solvers:
  bare: {name: bare}
  empty: {compute: {requirements: {}}}
  null-reqs: {compute: {requirements: null}}
  nothing-to-compare: {compute: {requirements: {gpu_required: false}}}
  ram: {compute: {requirements: {min_ram_mb: 1000}}}
  vram: {compute: {requirements: {min_vram_mb: 4096}}}
  vram-gpu: {compute: {requirements: {min_vram_mb: 4096, gpu_required: true}}}
  gpu-last: {compute: {requirements: {gpu_required: yes, min_ram_mb: 1000, arch: [arm64], min_disk_mb: 10}}}
  arch-x86: {compute: {requirements: {arch: [x86_64]}}}
  arch-empty: {compute: {requirements: {arch: []}}}
  arch-text: {compute: {requirements: {arch: linux/amd64}}}
  arch-text-other: {compute: {requirements: {arch: arm64 only}}}
  everything: {compute: {requirements: {min_ram_mb: 2000, min_vram_mb: 10, min_disk_mb: 100000, arch: [arm64, "it's"]}}}
  bad-compute: {compute: 5}
  bad-reqs: {compute: {requirements: [min_ram_mb]}}
  bad-arch: {compute: {requirements: {arch: 5}}}
  bad-ram: {compute: {requirements: {min_ram_mb: 8G}}}
)");
  }

  // RAM 900 MB, no GPU, 8 cores, amd64, 50,000 MB of disk.
  static HardwareProbe host(std::optional<int64_t> vram = std::nullopt) { return {900, vram, 8, "amd64", 50000}; }
};

TEST_F(ResourceGateTest, LinesComeInTheOrderOfTheChecksAndNeverBlock) {
  const std::string dash = " \xe2\x80\x94 ";
  const std::string ram = "  RAM: 900 MB available, 1000 MB recommended" + dash + "marginal";
  const std::string gpu = "  GPU: required but none detected";
  const std::vector<std::string> none_declared{"  (no requirements declared)"};
  struct Case {
    std::string solver;
    std::optional<int64_t> vram;
    std::string severity;
    std::vector<std::string> lines;
  };
  // Unknown solvers and solvers with no, empty or null requirements pass with one "none declared"
  // line. gpu_required false counts as declared but checks nothing. With no GPU probed, a required
  // GPU gives its own line in place of the VRAM one. Lines follow the order RAM, VRAM, disk,
  // architecture, GPU. Every case expects the same second field and only pass or warn.
  const Case cases[] = {
      {"unknown", std::nullopt, "pass", none_declared},
      {"bare", std::nullopt, "pass", none_declared},
      {"empty", std::nullopt, "pass", none_declared},
      {"null-reqs", std::nullopt, "pass", none_declared},
      {"nothing-to-compare", std::nullopt, "pass", {}},
      {"ram", std::nullopt, "warn", {ram}},
      {"vram", std::nullopt, "warn", {"  VRAM: cannot probe" + dash + "4096+ MB needed"}},
      {"vram", 8000, "pass", {}},
      {"vram-gpu", std::nullopt, "warn", {gpu}},
      {"vram-gpu", 0, "warn", {"  VRAM: 0 MB available, 4096 MB recommended" + dash + "may be slow or OOM"}},
      {"gpu-last", std::nullopt, "warn",
       {ram, "  Architecture: amd64 not in ['arm64']" + dash + "may be incompatible", gpu}},
      {"gpu-last", 0, "warn", {ram, "  Architecture: amd64 not in ['arm64']" + dash + "may be incompatible"}},
      {"arch-x86", std::nullopt, "warn", {"  Architecture: amd64 not in ['x86_64']" + dash + "may be incompatible"}},
      {"arch-empty", std::nullopt, "pass", {}},
      {"arch-text", std::nullopt, "pass", {}},
      {"arch-text-other", std::nullopt, "warn", {"  Architecture: amd64 not in arm64 only" + dash + "may be incompatible"}},
      {"everything", std::nullopt, "warn",
       {"  RAM: 900 MB available, 2000 MB recommended" + dash + "may be slow or OOM",
        "  VRAM: cannot probe" + dash + "10+ MB needed",
        "  Disk: 50000 MB available, 100000 MB recommended" + dash + "may be slow or OOM",
        "  Architecture: amd64 not in ['arm64', \"it's\"]" + dash + "may be incompatible"}},
  };
  for (const Case& c : cases) {
    // Each gate run uses the fixed host with a 900 MB RAM figure, changing only the VRAM.
    EXPECT_EQ(gate_solver_resources(c.solver, std::nullopt, host(c.vram)), (GateResult{c.solver, true, c.severity, c.lines}))
        << c.solver;
  }
}

TEST_F(ResourceGateTest, MalformedRequirementsNameTheSolverAndTheEntry) {
  // Shape errors name the solver and the dotted path to the bad entry; a bad RAM value surfaces
  // through the resource check's own message.
  const std::pair<const char*, const char*> cases[] = {
      {"bad-compute", "'bad-compute': compute must be a mapping"},
      {"bad-reqs", "'bad-reqs': compute.requirements must be a mapping"},
      {"bad-arch", "'bad-arch': compute.requirements.arch must be a list or a text"},
      {"bad-ram", "required must be an integer"},
  };
  for (const auto& [solver, message] : cases) {
    try {
      gate_solver_resources(solver, std::nullopt, host());
      ADD_FAILURE() << solver << " passed";
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST_F(ResourceGateTest, RequirementsAreKeptAsWritten) {
  write_defaults(
      "solvers:\n  s: {compute: {requirements: {min_ram_mb: 8192.7, min_disk_mb: '10', arch: [amd64], gpu_required: 1, x: 1}}}\n");
  // Caches are reset so the rewritten defaults are read in place of those from SetUp.
  solver::testing::reset_caches();
  EXPECT_EQ(SolverRequirements::from_solver("s"),
            (SolverRequirements{8192.7, Value(), "10", List{"amd64"}, true}));
  EXPECT_EQ(SolverRequirements::from_solver("nobody"), std::nullopt);
}

TEST_F(ResourceGateTest, TheHostIsProbedOnlyWhenRequirementsAreDeclaredAndNoSnapshotIsGiven) {
  testkit::FakePrograms fakes;
  // Faked probe programs record their calls, so the test can count how often the host is probed.
  fakes.add({.program = "lscpu", .out = "Core(s) per socket: 1\n"});
  fakes.add({.program = "nvidia-smi", .out = "100\n"});

  gate_solver_resources("bare");
  gate_solver_resources("unknown");
  EXPECT_EQ(gate_solver_resources("ram", home_.root() / "missing", host()).messages,
            std::vector<std::string>{"  RAM: 900 MB available, 1000 MB recommended \xe2\x80\x94 marginal"})
      << "a given snapshot is used as it is";
  // No probe ran: two solvers declare nothing, and the third got a snapshot.
  EXPECT_TRUE(fakes.calls().empty());

  // With no snapshot, the host is probed; the VRAM figure of 100 comes from the faked GPU
  // program's output.
  const GateResult probed = gate_solver_resources("vram", home_.root() / "missing");
  EXPECT_EQ(probed.messages,
            std::vector<std::string>{"  VRAM: 100 MB available, 4096 MB recommended \xe2\x80\x94 may be slow or OOM"});
  EXPECT_EQ(fakes.calls().size(), 2u) << "one snapshot: nvidia-smi and lscpu once each";
}

}  // namespace
}  // namespace velmor::host_preflight
