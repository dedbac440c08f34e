/*
 * Tests prompt_save_usd, the gate that sends one "results" request to the MCP server for each
 * successful domain result. For the prototype target it then runs the design-intent fill on a
 * second client. Each case scripts replies(), calls the gate with SaveGateOptions, and checks the
 * returned flag, the console transcript, the requests sent and how many clients were made. Further
 * tests pin the exact request fields, refusal of malformed input before anything is printed or
 * sent, and how provenance is forwarded or built. The built provenance comes from fake docker
 * calls for registered solvers, and case_text renders a result as sorted JSON.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/result_saving_testing.hpp"
#include "support/fake_programs.hpp"
#include "velmor/core/provenance.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/support/pytext.hpp"

namespace velmor::result_saving::testing {
namespace {

using Strings = std::vector<std::string>;

// A non-empty provenance is forwarded as it is in both the results and the design_intent requests.
const Mapping kProvenance{{"fingerprint", "sha256:9f2c4e1ab37d"}, {"solver_image", "img-b"}};

Mapping aero(Mapping extra = {}) {
  Mapping r{{"status", "success"}, {"cd", 0.29}, {"cl", 0.05}, {"solver", "cfd"}, {"provenance", kProvenance}};
  for (const auto& [k, v] : extra) r.set(k, v);
  return r;
}

Mapping dynamics() {
  // manoeuvre is a schema key of dynamics, so it ends up in extra_meta.
  return Mapping{{"status", "success"}, {"lap_s", 92.4}, {"manoeuvre", "dlc"}, {"solver", "vd"}, {"provenance", kProvenance}};
}

class SaveGate : public SaveTest {};

TEST_F(SaveGate, TranscriptsOfTheSaves) {
  struct Case {
    std::string name;
    Mapping results;
    SaveGateOptions options;
    std::deque<std::optional<Mapping>> replies;
    std::string transcript;
    bool saved;
    Strings sent;
    int clients;
  };
  // A successful status but no KPI values.
  const Mapping no_kpis{{"status", "success"}, {"converged", true}};
  // The headline depends on the options: all_gates_passed beats force_targets, and the default is
  // "Saving results". True is returned once any results save succeeds. A reply status of "OK"
  // counts as a failure, a non-empty error beats message, and an empty error falls back to it.
  // Server text is not read as markup, and control characters show as \x escapes. A save target
  // other than prototype skips the fill, so only one client is made.
  const Case cases[] = {
      {"first fails, second saved",
       Mapping{{"aero", aero()}, {"dynamics", dynamics()}},
       {},
       {Mapping{{"status", "error"}, {"error", "disk full"}, {"message", "ignored"}}},
       "\n  │ Saving results ...\n"
       "  │ ⚠ Save failed (aero): disk full\n"
       "  │ Results saved (prototype).\n"
       "  │ Design intent targets set (aero: 2 KPIs, dynamics: 1 KPI).\n",
       true,
       {"results aero", "results dynamics", "design_intent aero", "design_intent dynamics"},
       2},
      {"a lone domain without KPIs still ends with the fill",
       Mapping{{"aero", no_kpis}},
       {},
       {},
       "\n  │ Saving results ...\n  │ ⚠ No KPIs in aero result — skipping save\n",
       false,
       {},
       2},
      {"all gates passed wins over forced targets",
       Mapping{{"dynamics", dynamics()}},
       {.all_gates_passed = true, .force_targets = true},
       {},
       "\n  │ All gates passed — saving ...\n  │ Results saved (prototype).\n"
       "  │ Design intent targets set (dynamics: 1 KPI).\n",
       true,
       {"results dynamics", "design_intent dynamics"},
       2},
      {"forced targets",
       Mapping{{"dynamics", dynamics()}},
       {.force_targets = true},
       {},
       "\n  │ --set-targets — saving + updating targets ...\n  │ Results saved (prototype).\n"
       "  │ Design intent targets set (dynamics: 1 KPI).\n",
       true,
       {"results dynamics", "design_intent dynamics"},
       2},
      {"benchmark: no fill",
       Mapping{{"aero", aero()}},
       {.all_gates_passed = true, .save_target = "benchmark"},
       {},
       "\n  │ All gates passed — saving ...\n  │ Results saved (benchmark).\n",
       true,
       {"results aero"},
       1},
      {"every save fails; message, then unknown error",
       Mapping{{"aero", aero()}, {"dynamics", dynamics()}},
       {},
       {Mapping{{"status", "error"}, {"error", ""}, {"message", "no space"}}, Mapping{{"status", "OK"}, {"written", 1}}},
       "\n  │ Saving results ...\n"
       "  │ ⚠ Save failed (aero): no space\n"
       "  │ ⚠ Save failed (dynamics): unknown error\n"
       "  │ Design intent targets set (aero: 2 KPIs, dynamics: 1 KPI).\n",
       false,
       {"results aero", "results dynamics", "design_intent aero", "design_intent dynamics"},
       2},
      {"a server's text shows as it is",
       Mapping{{"aero", aero()}},
       {.save_target = "bench[mark]"},
       {Mapping{{"status", "error"}, {"error", "[red]boom\x1b[2J\\[x]"}}},
       "\n  │ Saving results ...\n  │ ⚠ Save failed (aero): [red]boom\\x1b[2J\\[x]\n",
       false,
       {"results aero"},
       1},
      {"a server's long text is shown whole, its controls escaped",
       Mapping{{"aero", aero()}},
       {.save_target = "benchmark"},
       {Mapping{{"status", "error"}, {"error", "\u00e9" + std::string(299, 'a') + std::string(1000, 'b') + "\a."}}},
       "\n  │ Saving results ...\n  │ ⚠ Save failed (aero): \u00e9" + std::string(299, 'a') + std::string(1000, 'b') +
           "\\x07.\n",
       false,
       {"results aero"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    replies() = c.replies;
    // A copy is taken so that each case's results can be set without touching the case table.
    SaveGateOptions options = c.options;
    options.results = c.results;
    EXPECT_EQ(prompt_save_usd(product(), options), c.saved);
    EXPECT_EQ(console_out, c.transcript);
    EXPECT_EQ(sent(), c.sent);
    EXPECT_EQ(clients_made(), c.clients);
  }
}

TEST_F(SaveGate, NothingSucceededIsFalseWithNoOutputAndNoClient) {
  // None of these holds a result whose status is exactly "success", so the gate returns false
  // before printing anything or making a client. An integer key is tolerated here, while a
  // successful result under one raises.
  for (const Mapping& results :
       {Mapping{}, Mapping{{"aero", Mapping{{"status", "ok"}, {"cd", 0.3}}}},
        Mapping{{"aero", Mapping{{"status", "error"}, {"cd", 0.3}}}, {"dynamics", Mapping{{"lap_s", 90}}}},
        Mapping{{"aero", Mapping{{"status", "Success"}}}, {"dynamics", Value()}, {"x", Mapping{}}},
        Mapping{{1, Mapping{{"status", "error"}}}}}) {
    EXPECT_FALSE(prompt_save_usd(product(), {.results = results, .all_gates_passed = true})) << pytext::repr(results);
  }
  EXPECT_EQ(console_out, "");
  EXPECT_EQ(clients_made(), 0);
}

TEST_F(SaveGate, OneResultsSaveCarriesEveryField) {
  const Mapping gates{{"all_passed", true}, {"summary", "1 passed"}};
  Mapping result = dynamics();
  result.set("executor_id", "vd-gpu");
  result.set("assumptions", List{"dry track"});
  result.set("run_id", 42);
  result.set("converged", 0);
  // An override_<name> entry goes to extra_meta only when override is truthy: speed (true) and
  // grip (1, null value, sent as None). Mass (false) and yaw (no override) are left out.
  result.set("parameters", Mapping{{"speed", Mapping{{"value", 80}, {"override", true}}},
                                   {"mass", Mapping{{"value", 1500}, {"override", false}}},
                                   {"yaw", Mapping{{"value", 2}}},
                                   {"grip", Mapping{{"value", Value()}, {"override", 1}}}});
  EXPECT_TRUE(prompt_save_usd(product(), {.results = Mapping{{"dynamics", result}},
                                          .all_gates_passed = true,
                                          .gates_payload = gates}));
  ASSERT_EQ(requests().size(), 1u);  // not converged: the fill sends nothing
  // run_id is sent as text. converged 0 becomes False. tag_baseline follows all_gates_passed, and
  // gates carries gates_payload unchanged.
  EXPECT_EQ(pytext::repr(requests()[0]),
            "{'save': 'results', 'product_name': 'car', 'domain': 'dynamics', 'kpis': {'lap_s': 92.4}, "
            "'solver': 'vd-gpu', 'provenance': {'fingerprint': 'sha256:9f2c4e1ab37d', 'solver_image': 'img-b'}, "
            "'assumptions': ['dry track'], 'extra_meta': {'manoeuvre': 'dlc', 'override_speed': 80, "
            "'override_grip': None}, 'save_target': 'prototype', 'tag_baseline': True, 'converged': False, "
            "'gates': {'all_passed': True, 'summary': '1 passed'}, 'run_id': '42'}");
}

TEST_F(SaveGate, FieldsByTheTruthOfTheirValues) {
  struct Case {
    Mapping extra;
    const char* field;
    Value sent;
  };
  // A falsy run_id is sent as "". converged defaults to true and otherwise follows truthiness, so
  // "no" is true. extra_meta is null when nothing qualifies. An empty executor_id falls back to
  // solver, and a null solver becomes "".
  const Case cases[] = {
      {{}, "run_id", ""},
      {{{"run_id", Value()}}, "run_id", ""},
      {{{"run_id", 0}}, "run_id", ""},
      {{{"run_id", 42}}, "run_id", "42"},
      {{{"run_id", "run_20260305T140709"}}, "run_id", "run_20260305T140709"},
      {{}, "converged", true},
      {{{"converged", false}}, "converged", false},
      {{{"converged", 0}}, "converged", false},
      {{{"converged", ""}}, "converged", false},
      {{{"converged", "no"}}, "converged", true},
      {{}, "extra_meta", Value()},
      {{{"parameters", Mapping{{"speed", Mapping{{"value", 80}, {"override", false}}}}}}, "extra_meta", Value()},
      {{{"parameters", Mapping{{"speed", Mapping{{"value", 80}, {"override", "yes"}}}}}}, "extra_meta",
       Mapping{{"override_speed", 80}}},
      {{{"manoeuvre", "dlc"}}, "extra_meta", Value()},  // not a schema key of aero
      {{}, "assumptions", Value()},
      {{{"executor_id", ""}}, "solver", "cfd"},
      {{{"executor_id", "cfd-gpu"}}, "solver", "cfd-gpu"},
      {{{"solver", Value()}}, "solver", ""},
      {{}, "tag_baseline", false},
      {{}, "gates", Value()},
  };
  for (const Case& c : cases) {
    reset();
    // The benchmark target skips the fill, so exactly one request is made.
    prompt_save_usd(product(), {.results = Mapping{{"aero", aero(c.extra)}}, .save_target = "benchmark"});
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(pytext::repr(requests()[0].get(c.field)), pytext::repr(c.sent)) << c.field << " " << pytext::repr(c.extra);
  }
  Mapping no_solver = aero();
  no_solver.erase("solver");
  reset();
  prompt_save_usd(product(), {.results = Mapping{{"aero", no_solver}}, .all_gates_passed = true});
  EXPECT_EQ(requests()[0].get("solver"), Value(""));
  // A missing solver key also becomes "", and all_gates_passed sets tag_baseline.
  EXPECT_EQ(requests()[0].get("tag_baseline"), Value(true));
}

TEST_F(SaveGate, ADomainWithoutSchemaDeclaresAnEmptyMapping) {
  std::vector<Value> specs;
  platform::Services services = *platform::services();
  // Records each KPI spec and returns no KPIs, so nothing is saved.
  services.extract_kpis = [&specs](const Value&, const Value& kpis_spec) {
    specs.push_back(kpis_spec);
    return Mapping{};
  };
  const platform::ScopedServices installed(services);
  EXPECT_FALSE(prompt_save_usd(product(), {.results = Mapping{{"wind", Mapping{{"status", "success"}}}}}));
  // An empty mapping is passed once by the gate and once by the fill.
  EXPECT_EQ(specs, (std::vector<Value>{Mapping{}, Mapping{}}));  // the gate's and the fill's
}

TEST_F(SaveGate, RefusedInputRaisesBeforeAnythingIsDone) {
  EXPECT_THROW(prompt_save_usd(product(), {.results = Mapping{{1, aero()}}}), TypeError);
  // A result that is a list instead of a mapping is refused too.
  EXPECT_THROW(prompt_save_usd(product(), {.results = Mapping{{"aero", List{1}}}}), TypeError);
  EXPECT_EQ(console_out, "");
  EXPECT_EQ(clients_made(), 0);

  for (const Value& name : {Value(5), Value(List{"cfd"})}) {  // the solver name must be text
    reset();
    try {
      prompt_save_usd(product(), {.results = Mapping{{"aero", aero({{"solver", name}})}}});
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()), "The solver name of the 'aero' result is not text");
    }
    EXPECT_TRUE(requests().empty());
  }
  reset();
  // An override without a value raises ValueError.
  Mapping bad = aero({{"parameters", Mapping{{"speed", Mapping{{"override", true}}}}}});
  EXPECT_THROW(prompt_save_usd(product(), {.results = Mapping{{"aero", bad}}}), ValueError);
}

TEST_F(SaveGate, NoReplyEndsTheCallAfterTheDomainsSentBefore) {
  // Dynamics is answered ok and aero gets no reply.
  replies() = {Mapping{{"status", "ok"}}, std::nullopt};
  try {
    prompt_save_usd(product(), {.results = Mapping{{"dynamics", dynamics()}, {"aero", aero()}}});
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    // A missing reply to a results save raises, naming the domain. The fill treats a missing reply
    // as a failure instead.
    EXPECT_EQ(std::string(e.what()), "The MCP server gave no reply to the results save of 'aero'");
  }
  EXPECT_EQ(sent(), (Strings{"results dynamics", "results aero"}));
  // The call ends before "Results saved", so the success of dynamics is never printed.
  EXPECT_EQ(console_out, "\n  │ Saving results ...\n");
  EXPECT_EQ(clients_made(), 1);  // no fill
}

TEST_F(SaveGate, ProductNameIsTheDirectoryAndTheRootFileIsNeverOpened) {
  for (const char* rel : {"ghost/ghost.usda", "car/sedan-v2.usda"}) {
    reset();
    // The root files do not exist; the gate never reads them.
    ASSERT_FALSE(fs::exists(products() / rel));
    EXPECT_TRUE(prompt_save_usd(product({}, rel), {.results = Mapping{{"aero", aero()}}}));
    ASSERT_EQ(requests().size(), 2u);
    const std::string dir = fs::path(rel).parent_path().string();
    // The product name is the parent directory ("ghost", "car"), not the file stem "sedan-v2".
    EXPECT_EQ(requests()[0].get("product_name"), Value(dir));
    EXPECT_EQ(requests()[1].get("product_name"), Value(dir));
  }
}

TEST_F(SaveGate, ProvenanceForwardedOrBuiltForTheRun) {
  testkit::FakePrograms docker;  // no rule: any call would be logged and fail
  prompt_save_usd(product(), {.results = Mapping{{"aero", aero()}}});
  EXPECT_EQ(requests()[0].get("provenance"), Value(kProvenance));
  EXPECT_EQ(requests()[1].get("provenance"), Value(kProvenance));
  EXPECT_TRUE(docker.calls().empty());

  for (const Value& empty : {Value(), Value(Mapping{})}) {
    // With null or empty provenance and no solver name, provenance is built from the run. The
    // fingerprint hashes case_text(result) with cert "missing", the image is "unknown", and there
    // is no version, so docker is never called.
    reset();
    Mapping result = aero({{"provenance", empty}});
    result.erase("solver");
    prompt_save_usd(product(), {.results = Mapping{{"aero", result}}});
    const Value& built = requests()[0].get("provenance");
    const std::string case_yaml = case_text(result);
    EXPECT_EQ(built.get("fingerprint"),
              Value("sha256:" + provenance::compute_run_fingerprint({.solver_cert = "missing", .case_yaml = case_yaml})));
    EXPECT_EQ(built.get("solver_image"), Value("unknown"));
    EXPECT_EQ(built.get("case_yaml"), Value(case_yaml));
    EXPECT_EQ(built.get("solver_cert"), Value("missing"));
    EXPECT_EQ(built.find("solver_version"), nullptr);
    EXPECT_EQ(requests()[1].get("provenance"), Value(Mapping{}));  // the fill sends the result's: none
  }
  EXPECT_TRUE(docker.calls().empty());
}

TEST_F(SaveGate, ProvenanceOfARegisteredSolverNamesItsImageVersionAndCertificate) {
  write_defaults(std::string(product_twin::testing::kWriteSolvers) +
                 "  cfd-img:\n    image: velmor/cfd:1.2\n    tier: builtin\n    version: 1.2\n    domains: [aero]\n");
  solver::testing::reset_caches();
  testkit::FakePrograms docker;
  docker.add({.args = {"image", "inspect", "velmor/cfd:1.2", "--format", "{{index .RepoDigests 0}}"},
              .out = "velmor/cfd@sha256:abc\n"});
  // The second rule makes any other image inspect fail, so only the exact digest query succeeds.
  docker.add({.args = {"image", "inspect"}, .exit = 1, .err = "No such image\n"});
  prompt_save_usd(product(), {.results = Mapping{{"aero", aero({{"solver", "cfd-img"}, {"provenance", Value()}})}}});
  const Value& built = requests()[0].get("provenance");
  // The image is the repo digest that docker inspect reports; the version and the cert (the tier)
  // come from the registry entry.
  EXPECT_EQ(built.get("solver_image"), Value("velmor/cfd@sha256:abc"));
  EXPECT_EQ(built.get("solver_version"), Value("1.2"));
  EXPECT_EQ(built.get("solver_cert"), Value("builtin"));
}

TEST(CaseText, TheWholeResultAsSortedJson) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value result;
    std::string text;
  };
  const Case cases[] = {
      {Mapping{{"b", 1}, {"a", 2.0}}, R"({"a": 2.0, "b": 1})"},
      {Mapping{{"a", 2.0}, {"b", 1}}, R"({"a": 2.0, "b": 1})"},
      {Mapping{{"z", Mapping{{"y", List{1, Mapping{{"b", true}, {"a", Value()}}}}}}, {"c", Mapping{}}},
       R"({"c": {}, "z": {"y": [1, {"a": null, "b": true}]}})"},
      {Mapping{{"name", "é 𝄞 \"q\""}}, R"({"name": "\u00e9 \ud834\udd1e \"q\""})"},
      {Mapping{{"x", List{nan, inf, -inf}}}, R"({"x": [NaN, Infinity, -Infinity]})"},
      {Mapping{{"x", List{1e16, 12345.0, 1e-05, 3.0, 0.1}}}, R"({"x": [1e+16, 12345.0, 1e-05, 3.0, 0.1]})"},
      {Mapping{{"at", Value::timestamp("2026-03-05T14:07:09Z")}, {"day", Value::timestamp("2026-3-5")}},
       R"({"at": "2026-03-05 14:07:09+00:00", "day": "2026-03-05"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(case_text(c.result), c.text);
}

}  // namespace
}  // namespace velmor::result_saving::testing
