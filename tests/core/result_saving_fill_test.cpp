/*
 * Tests _populate_design_intent_from_results, which sends design_intent saves per result domain
 * through SaveTest's fake client and prints one summary line. The record given to product() sets
 * target_* values and velmor_target_src_* origin markers. A KPI with a hand-set target is left
 * out, unless its marker counts as stale for the run's solver image; then the refresh policy
 * decides, and "ask" reads the answer from standard input. kpis_sent reads back which KPIs each
 * request carried, replies() scripts the server's answers, and console_out holds what was printed.
 */
#include <gtest/gtest.h>

#include "core/result_saving_testing.hpp"
#include "support/std_streams.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::result_saving::testing {
namespace {

using Strings = std::vector<std::string>;

// An aero run of the image "img-b" with values for cd and cl.
Mapping aero_run(Mapping extra = {}) {
  // The solver image img-b in provenance is what the origin markers are compared against.
  Mapping r{{"status", "success"}, {"cd", 0.29}, {"cl", 0.05}, {"solver", "cfd"},
            {"provenance", Mapping{{"solver_image", "img-b"}}}};
  // Entries in extra replace the defaults of the same key.
  for (const auto& [k, v] : extra) r.set(k, v);
  return r;
}

class TargetFill : public SaveTest {
 protected:
  // The KPIs of each design-intent save, as "domain: kpi kpi ...".
  Strings kpis_sent() const {
    Strings out;
    for (const Value& r : requests()) {
      std::string line = r.get("domain").as_string() + ":";
      for (const auto& [k, v] : r.get("kpis").as_mapping()) line += " " + k.as_string();
      out.push_back(line);
    }
    return out;
  }
};

// Printed without a newline; the answer is read from standard input.
const std::string kQuestion = "  Solver image changed for cd - refresh derived target from this run? [Y/n] ";

TEST_F(TargetFill, PolicyAgainstOriginMarker) {
  struct Case {
    const char* policy;
    std::optional<Value> marker;  // velmor_target_src_cd
    std::string run_image;
    bool cd_sent;
    bool asked;
  };
  const std::optional<Value> absent;
  // An absent or null marker means the target was set by hand, so cd is never sent. An empty
  // marker is stale against img-b but matches a run with no image. "img-a|img-b" counts as
  // matching img-b, while "img-b|img-a" counts as stale. For a stale marker, "auto" sends, "keep"
  // holds back, "ask" asks, and the unknown "sometimes" sends without asking.
  const Case cases[] = {
      {"auto", absent, "img-b", false, false},       {"keep", absent, "img-b", false, false},
      {"ask", absent, "img-b", false, false},        {"sometimes", absent, "img-b", false, false},
      {"auto", Value(), "img-b", false, false},      // null: set by hand as well
      {"auto", Value(""), "img-b", true, false},     {"keep", Value(""), "img-b", false, false},
      {"ask", Value(""), "img-b", true, true},       {"sometimes", Value(""), "img-b", true, false},
      {"auto", Value(""), "", false, false},         // an empty marker matches a run without image
      {"auto", Value("img-a|img-b"), "img-b", false, false}, {"keep", Value("img-a|img-b"), "img-b", false, false},
      {"ask", Value("img-a|img-b"), "img-b", false, false},  {"sometimes", Value("img-a|img-b"), "img-b", false, false},
      {"auto", Value("img-b|img-a"), "img-b", true, false},  {"keep", Value("img-b|img-a"), "img-b", false, false},
      {"ask", Value("img-b|img-a"), "img-b", true, true},    {"sometimes", Value("img-b|img-a"), "img-b", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + (c.marker ? pytext::repr(*c.marker) : "absent") + " " + c.run_image);
    reset();
    set_policy(c.policy);
    // Both bounds of cd are set, so cd is held back unless the marker makes it stale.
    Mapping record{{"target_cd_min", 0.25}, {"target_cd_max", 0.31}};
    if (c.marker) record.set("velmor_target_src_cd", *c.marker);
    const Mapping run = aero_run({{"provenance", Mapping{{"solver_image", c.run_image}}}});
    std::string asked;
    {
      // A bare newline answers the question with its default, Yes.
      testkit::StdStreams streams("\n");
      _populate_design_intent_from_results(product(record), Mapping{{"aero", run}});
      asked = streams.output();
    }
    EXPECT_EQ(kpis_sent(), Strings{c.cd_sent ? "aero: cd cl" : "aero: cl"});  // cl has no target: always sent
    EXPECT_EQ(asked, c.asked ? kQuestion : "");
    // Without force, the fill only asks the server to write targets that are missing.
    EXPECT_EQ(requests()[0].get("only_missing_targets"), Value(true));
  }
}

TEST_F(TargetFill, AnswersToTheQuestion) {
  set_policy("ask");
  const Mapping record{{"target_cd_nominal", 0.28}, {"velmor_target_src_cd", "img-a"}};
  struct Case {
    std::string input;
    bool sent;
    std::string output;
  };
  // Yes is an empty answer or "y"/"yes" in any case, with spaces trimmed, including a tab and an
  // ideographic space. "yep" and a stray byte decline. At end of input the answer is No, and a
  // newline is printed to end the prompt line.
  const Case cases[] = {
      {"\n", true, kQuestion},       {" Y \n", true, kQuestion},  {"yes\n", true, kQuestion},
      {"YES", true, kQuestion},      {"no\n", false, kQuestion},  {"yep\n", false, kQuestion},
      {"y\xff\n", false, kQuestion},  {"\t yes\u3000\n", true, kQuestion},
      {"", false, kQuestion + "\n"},  // end of input: declined, and the line ended
  };
  for (const Case& c : cases) {
    reset();
    std::string output;
    {
      testkit::StdStreams streams(c.input);
      _populate_design_intent_from_results(product(record), Mapping{{"aero", aero_run()}});
      output = streams.output();
    }
    EXPECT_EQ(kpis_sent(), Strings{c.sent ? "aero: cd cl" : "aero: cl"}) << pytext::repr(c.input);
    EXPECT_EQ(output, c.output) << pytext::repr(c.input);
  }
}

TEST_F(TargetFill, AskedOncePerStaleKpiAndDomain) {
  set_policy("ask");
  const Mapping record{{"target_cd_max", 0.3}, {"velmor_target_src_cd", "img-a"},
                       {"target_cl_min", 0.0}, {"velmor_target_src_cl", "img-a"}};
  std::string output;
  {
    // "no" declines cd, and the cl question then meets end of input and is declined too.
    testkit::StdStreams streams("no\n");  // then end of input for cl; asked again for the next domain
    _populate_design_intent_from_results(product(record),
                                         Mapping{{"aero", aero_run()}, {"wind", aero_run()}, {"dynamics", aero_run()}});
    output = streams.output();
  }
  const std::string cl_question = "  Solver image changed for cl - refresh derived target from this run? [Y/n] ";
  EXPECT_EQ(output, kQuestion + cl_question + "\n");  // "wind" and "dynamics" declare neither KPI
  // With both KPIs of aero declined, nothing is left to send, so no request is made.
  EXPECT_TRUE(requests().empty());
  // One client serves the whole call, even when it sends nothing.
  EXPECT_EQ(clients_made(), 1);
}

TEST_F(TargetFill, RangeTargetsAreFoundByTheirExactNames) {
  const Mapping record{{"target_cd_front_min", 0.2}, {"target_cd_tol", 0.01}, {"target_cl_nominal", 0.05},
                       {"velmor_target_src_cd_front", "img-a"}};
  _populate_design_intent_from_results(product(record), Mapping{{"aero", aero_run()}});
  // Only the exact names target_cd_min/max/nominal apply to cd. target_cd_front_min, target_cd_tol
  // and the cd_front marker do not, so cd goes out. target_cl_nominal marks cl as hand-set.
  EXPECT_EQ(kpis_sent(), Strings{"aero: cd"});  // cl has a hand-set range; cd_front says nothing of cd
}

TEST_F(TargetFill, ConvergenceAndTheForcedFill) {
  const Mapping hand_set{{"target_cd_min", 0.25}};
  const Mapping results{{"aero", aero_run({{"converged", false}})},
                        {"dynamics", Mapping{{"lap_s", 92.4}, {"converged", "no"}, {"executor_id", "vd-gpu"}}},
                        {"wind", aero_run()}};
  _populate_design_intent_from_results(product(hand_set), results);
  // Aero is skipped because converged is false. The text "no" is truthy, so dynamics counts as
  // converged.
  EXPECT_EQ(kpis_sent(), Strings{"dynamics: lap_s"});  // "wind" has no schema: no KPIs

  reset();
  // Force sends every KPI, including hand-set cd of an unconverged run, and turns
  // only_missing_targets off.
  _populate_design_intent_from_results(product(hand_set), results, /*force=*/true);
  EXPECT_EQ(kpis_sent(), (Strings{"aero: cd cl", "dynamics: lap_s"}));
  // The solver comes from executor_id. Provenance is empty because the dynamics result has none.
  EXPECT_EQ(pytext::repr(requests()[1]),
            "{'save': 'design_intent', 'product_name': 'car', 'domain': 'dynamics', 'kpis': {'lap_s': 92.4}, "
            "'solver': 'vd-gpu', 'provenance': {}, 'save_target': 'design_intent', 'only_missing_targets': False}");
  EXPECT_EQ(requests()[0].get("provenance"), Value(Mapping{{"solver_image", "img-b"}}));
  EXPECT_EQ(console_out, "  │ Design intent targets set (aero: 2 KPIs, dynamics: 1 KPI).\n");
}

TEST_F(TargetFill, SummaryAndFailedSaves) {
  struct Case {
    std::string name;
    std::deque<std::optional<Mapping>> replies;
    std::string transcript;
  };
  const Mapping results{{"dynamics", Mapping{{"lap_s", 92.4}}}, {"aero", aero_run()}};
  // written may be text ("2"). A count of 0 or a missing or null count leaves the domain out, and
  // a negative count is printed as it is. A failed status counts nothing and prints its message. A
  // missing reply prints "unknown error", and the remaining domains still run.
  const Case cases[] = {
      {"in the order processed, plural",
       {Mapping{{"status", "ok"}, {"written", 1}}, Mapping{{"status", "ok"}, {"written", 3}}},
       "  │ Design intent targets set (dynamics: 1 KPI, aero: 3 KPIs).\n"},
      {"a domain writing 0 is left out",
       {Mapping{{"status", "ok"}, {"written", 0}}, Mapping{{"status", "ok"}, {"written", "2"}}},
       "  │ Design intent targets set (aero: 2 KPIs).\n"},
      {"one with a count below 0 is not",
       {Mapping{{"status", "ok"}, {"written", 1}}, Mapping{{"status", "ok"}, {"written", -5}}},
       "  │ Design intent targets set (dynamics: 1 KPI, aero: -5 KPIs).\n"},
      {"nothing written, nothing printed", {Mapping{{"status", "ok"}}, Mapping{{"status", "ok"}, {"written", Value()}}}, ""},
      {"failures count 0 and are reported",
       {Mapping{{"status", "error"}, {"written", 5}, {"message", "layer locked"}}, std::nullopt},
       "  │ ⚠ Design intent save failed (dynamics): layer locked\n"
       "  │ ⚠ Design intent save failed (aero): unknown error\n"},
      {"a peer's long text is shown whole",
       {Mapping{{"status", "error"}, {"error", std::string(300, 'e') + std::string(1000, 'x')}}, std::nullopt},
       "  │ ⚠ Design intent save failed (dynamics): " + std::string(300, 'e') + std::string(1000, 'x') +
           "\n  │ ⚠ Design intent save failed (aero): unknown error\n"},
  };
  for (const Case& c : cases) {
    reset();
    replies() = c.replies;
    _populate_design_intent_from_results(product(), results);
    EXPECT_EQ(console_out, c.transcript) << c.name;
    // Both domains are sent in the order of the results mapping whatever the replies, so a failure
    // does not stop the next save.
    EXPECT_EQ(sent(), (Strings{"design_intent dynamics", "design_intent aero"})) << c.name;
  }
}

TEST_F(TargetFill, OneClientEvenWhenNothingIsSent) {
  // converged 0 is falsy, so nothing is sent, yet a client is still made.
  _populate_design_intent_from_results(product(), Mapping{{"aero", aero_run({{"converged", 0}})}});
  EXPECT_EQ(clients_made(), 1);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(console_out, "");
  // A result keyed by a non-text domain raises TypeError.
  EXPECT_THROW(_populate_design_intent_from_results(product(), Mapping{{2, aero_run()}}), TypeError);
}

}  // namespace
}  // namespace velmor::result_saving::testing
