// Stripping solver-owned parameters: the returned texts byte for byte, and each reads back as
// the input less the removed keys.
#include <gtest/gtest.h>

#include "core/solver_fixture.hpp"
#include "velmor/core/host_preflight.hpp"

namespace velmor::host_preflight {
namespace {

// Each solver in the written defaults gives filter_overrides a different shape of
// overrides.reject: a list, a list naming nprocs twice, a key that accept lists too, a bare
// string, non-string scalars, a list where a mapping is expected, a mapping, an empty list, and no
// overrides at all.
class OverrideFilterTest : public solver::testing::SolverTest {
 protected:
  void SetUp() override {
    write_defaults(R"(solvers:
  owns-nprocs: {overrides: {reject: [nprocs]}}
  owns-two: {overrides: {reject: [mesh, nprocs, nprocs]}}
  owns-accepted: {overrides: {reject: [manoeuvre], accept: [manoeuvre]}}
  owns-text: {overrides: {reject: nprocs}}
  owns-numbers: {overrides: {reject: [1, true, 2.5]}}
  overrides-list: {overrides: [nprocs]}
  reject-mapping: {overrides: {reject: {nprocs: 1}}}
  reject-nothing: {overrides: {reject: []}}
  no-overrides: {name: plain}
)");
  }
};

TEST_F(OverrideFilterTest, OwnedTopLevelKeysGoAndTheRestIsWrittenInOrder) {
  struct Case {
    std::string solver, in, out;
    List removed;  // in document order
  };
  // What the cases show: once a key goes, a leading comment is not kept; removing every key leaves
  // the flow mapping {}; reject wins over accept; a bare string rejects that one key; the entries
  // 1 and 2.5 match only the number keys, not the quoted '1' or 'true'; a key named twice in
  // reject gives one warning; warnings follow the order in which keys appear in the input.
  const Case cases[] = {
      {"owns-nprocs", "# run case\nnprocs: 8\nmanoeuvre: step_steer\n", "manoeuvre: step_steer\n", {"nprocs"}},
      {"owns-two", "nprocs: 2\nspeed: 30\nmesh: coarse\n", "speed: 30\n", {"nprocs", "mesh"}},
      {"owns-nprocs", "nprocs: 8\n", "{}\n", {"nprocs"}},
      {"owns-accepted", "manoeuvre: x\nspeed: 1.5\n", "speed: 1.5\n", {"manoeuvre"}},
      {"owns-text", "nprocs: 8\nwhen: 2024-01-01\n", "when: 2024-01-01\n", {"nprocs"}},
      {"owns-numbers", "1: a\n'true': b\n'1': c\n2.5: d\n", "'true': b\n'1': c\n", {1, 2.5}},
      {"owns-nprocs",
       "nprocs: 8\ndriver: Zo\xc3\xab\nsign: \"\xe2\x82\xac \xf0\x9f\x98\x80\"\nnote: " + [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "na\xc3\xafve ";
         return s;
       }() + "\n",
       "driver: \"Zo\\xEB\"\nsign: \"\\u20AC \\U0001F600\"\n"
       "note: \"na\\xEFve na\\xEFve na\\xEFve na\\xEFve na\\xEFve na\\xEFve na\\xEFve na\\xEFve na\\xEF\\\n"
       "  ve na\\xEFve na\\xEFve na\\xEFve na\\xEFve na\\xEFve na\\xEFve na\\xEFve na\\xEFve na\\xEF\\\n"
       "  ve na\\xEFve na\\xEFve\"\n",
       {"nprocs"}},
  };
  for (const Case& c : cases) {
    const FilteredCase got = filter_overrides(c.solver, c.in);
    EXPECT_EQ(got.case_yaml, c.out) << c.in;
    // The reference is built apart from filter_overrides: load the input, then erase each removed
    // key by value, so number keys are erased as numbers.
    Value rest = yaml::load(c.in);
    std::vector<std::string> warnings;
    for (const Value& key : c.removed) {
      rest.as_mapping().erase(key);
      warnings.push_back("stripped rejected param '" + pytext::str(key) + "' from case.yaml (solver owns it)");
    }
    EXPECT_EQ(got.warnings, warnings) << c.in;
    EXPECT_EQ(yaml::load(got.case_yaml), rest) << "reads back as the input less the removed keys";
  }
}

// In these cases no top-level key matches: nprocs is nested, inside a sequence, in unparseable
// text or a bare scalar, or differs by a trailing space or by case. Or nothing is rejected: reject
// is not a list or a string, is empty or absent, or the solver is unknown. Comments and blank
// lines then survive unchanged.
TEST_F(OverrideFilterTest, TheInputComesBackByteForByteWhenNothingGoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"owns-nprocs", "# keep me\nmanoeuvre: x   # and me\n\n"},
      {"owns-nprocs", "solver:\n  nprocs: 4\nmesh: fine\n"},
      {"owns-nprocs", "nprocs: [unclosed\n"},
      {"owns-nprocs", "- nprocs\n- 8\n"},
      {"owns-nprocs", ""},
      {"owns-nprocs", "nprocs\n"},
      {"owns-text", "'nprocs ': 1\nNPROCS: 2\n"},
      {"overrides-list", "nprocs: 8\n"},
      {"reject-mapping", "nprocs: 8\n"},
      {"reject-nothing", "nprocs: 8\n"},
      {"no-overrides", "nprocs: 8\n"},
      {"unknown", "nprocs: 8\n"},
  };
  for (const auto& [solver, in] : cases) EXPECT_EQ(filter_overrides(solver, in), (FilteredCase{in, {}})) << solver << ": " << in;
}

}  // namespace
}  // namespace velmor::host_preflight
