/*
 * Tests the release certification check, which sends a frozen release's facts and a regulation
 * text to a chat model and turns its JSON answer into findings with verdict counts. A scripted
 * model records every message list and tool list it receives and returns one fixed answer. That
 * lets the tests inspect the exact prompt and drive the answer reader through many answer shapes.
 * The tests also cover fact extraction, input checks made before any model is looked up, a full
 * HTTP round trip through the local client, and the rendered report text.
 */
#include "velmor/core/certification.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/releases_testing.hpp"
#include "solver_fixture.hpp"
#include "support/fake_programs.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"
#include "velmor/llm/local_llm.hpp"
#include "velmor/platform/services.hpp"
#include "velmor/support/errors.hpp"
#include "velmor/support/pyjson.hpp"

using namespace velmor;
using namespace velmor::certification;
using solver::testing::expect_golden;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A model that answers from a script and keeps what it was asked.
class ScriptedModel : public platform::LLMClient {
 public:
  explicit ScriptedModel(std::string answer) : answer_(std::move(answer)) {}
  // Each call appends to both records before answering, so a test can count calls and read what
  // was sent; the reply carries only the scripted text, with an empty second field.
  platform::LLMResponse chat(const List& messages, const List& tools) override {
    asked.push_back(messages);
    tools_given.push_back(tools);
    return {answer_, {}};
  }
  // One entry per chat call, in call order; each entry is the full message list of that call.
  std::vector<List> asked;
  std::vector<List> tools_given;

 private:
  std::string answer_;
};

// Built by hand rather than frozen from disk. The path is set so a test can show it never reaches
// the facts, and attributes are given both merged and per layer.
releases::ReleaseSnapshot snapshot() {
  releases::ReleaseSnapshot s;
  s.metadata.path = "/products/car/releases/1.2.usda";
  s.metadata.metadata = releases::ReleaseMetadata{
      .version = "1.2",
      .timestamp = "2026-03-05T14:00:00+00:00",
      .notes = "homologation candidate",
      .git_commit = "abc1234",
      .source = "products/car/car.usda",
      .validation_summary = "aero: 2/2 gates pass \u00b7 dynamics: not run",
      .layers = {"design_intent", "prototype"}};
  // A float, a text and a list, so fact serialization meets each value kind.
  s.attributes = Mapping{{"velmor:current:cd", 0.287}, {"velmor:product:domain", "aero"}, {"tags", List{"ev", "suv"}}};
  s.layer_attributes = Mapping{{"design_intent", Mapping{{"velmor:target:cd", 0.29}}},
                               {"prototype", Mapping{{"velmor:current:cd", 0.287}}}};
  return s;
}

// A fresh scripted model per call means its records are dropped; tests that inspect the prompt
// build their own model instead. The regulation always holds the single requirement R1.
CertificationReport check(const std::string& answer, const releases::ReleaseSnapshot& release = snapshot()) {
  return check_release(release, "R1: the drag coefficient shall not exceed 0.30.", std::make_shared<ScriptedModel>(answer));
}

TEST(Certification, TheSystemPromptIsTheFixedAnswerContract) {
  // Any edit to the prompt text changes these pinned figures (1342 bytes, 25 newlines), so a
  // prompt change must update them on purpose.
  EXPECT_EQ(SYSTEM_PROMPT.size(), 1342u);
  EXPECT_EQ(std::count(SYSTEM_PROMPT.begin(), SYSTEM_PROMPT.end(), '\n'), 25);
  EXPECT_TRUE(SYSTEM_PROMPT.ends_with("]}\n"));
  // Every byte must lie in 1..0x7e. Whether char is signed or unsigned, any byte of a multi-byte
  // UTF-8 sequence falls outside that range, so the prompt stays plain ASCII with no NUL or DEL.
  EXPECT_TRUE(std::all_of(SYSTEM_PROMPT.begin(), SYSTEM_PROMPT.end(), [](char c) { return c > 0 && c < 0x7f; }));
}

TEST(Certification, TheFactsAreCopiesWithoutThePath) {
  const releases::ReleaseSnapshot s = snapshot();
  const ReleaseFacts facts = release_facts(s);
  EXPECT_EQ(facts.layers_captured, (std::vector<std::string>{"design_intent", "prototype"}));
  EXPECT_EQ(facts.git_commit, "abc1234");
  EXPECT_THAT(facts_json(facts), ::testing::Not(HasSubstr("/products/car/releases")));
  // A default snapshot has no metadata or attributes; its facts must still serialize, and the
  // result is compared with a stored expected text.
  expect_golden("certification_facts_empty.json", facts_json(release_facts(releases::ReleaseSnapshot{})));
}

// The fixture twin "car" given a second domain (a thermal result and its target), frozen as
// "1.2" and read back: a two-domain summary (a middle dot), floats, string arrays, two layers.
releases::ReleaseSnapshot frozen_car(const releases::testing::TwinFixture& twin) {
  using namespace releases::testing;
  // With only fakes on the path, the freeze can reach no real git. Its short-commit query answers
  // abc1234, which becomes the release's recorded commit.
  testkit::FakePrograms git{{"git"}, testkit::FakePrograms::Path::only_fakes};
  git.add({.program = "git", .args = {"rev-parse", "--short", "HEAD"}, .out = "abc1234\n"});
  // Works on a copy of the fixture twin, so the layer writes below never touch the shared fixture.
  const fs::path root = twin.copy("car");
  // Current values and a result history for two domains, aero and thermal, so the summary, floats
  // and string arrays all reach the frozen facts.
  twin.write("car/layers/prototype.usda", usda(R"(over "car"
{
    custom double velmor:current:cd = 0.287
    custom double velmor:current:t_max = 81.5
    custom string[] resultsHistory = ["2026-03-05T14:00:00+00:00|domain=aero|cd=0.287000|solver=cfd", "2026-03-06T09:00:00+00:00|domain=thermal|t_max=81.500000|solver=fea"]
})", {}, ""));
  // Targets for both domains sit in a second layer, giving the release two captured layers.
  twin.write("car/layers/design_intent.usda", usda(R"(over "car"
{
    custom double velmor:target:cd_max = 0.3
    custom double velmor:target:t_max_max = 85
})", {}, ""));
  // A fixed freeze time keeps the frozen timestamp, and so the expected user message, the same on
  // every run.
  const releases::FreezeTime at{std::chrono::local_days(std::chrono::year{2026} / 3 / 7) + std::chrono::hours(14),
                                std::chrono::minutes(0)};
  const releases::FreezeResult frozen = releases::freeze_release(root, "1.2", "homologation candidate", at);
  // EXPECT rather than ASSERT because the helper returns a value; on failure the freeze's error
  // text is printed.
  EXPECT_TRUE(frozen.ok()) << frozen.error;
  // The release is read back from disk, so the snapshot under test is the one a real caller would
  // load.
  return *releases::read_release(root, "1.2");
}

TEST(Certification, OneChatOfTwoMessagesCarriesTheTrimmedDocumentAndTheFacts) {
  releases::testing::TwinFixture twin;
  auto model = std::make_shared<ScriptedModel>(R"({"findings": []})");
  // Blank lines and spaces around the regulation should not reach the model; the stored user
  // message shows the trimmed form.
  check_release(frozen_car(twin), "\n\n  R1: the drag coefficient shall not exceed 0.30.\n\n", model);
  // The whole check is one chat call, with no tools offered and exactly a system and a user
  // message.
  ASSERT_EQ(model->asked.size(), 1u);
  EXPECT_TRUE(model->tools_given.at(0).empty());
  const List& messages = model->asked[0];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], Value(Mapping{{"role", "system"}, {"content", std::string(SYSTEM_PROMPT)}}));
  const Mapping& user = messages[1].as_mapping();
  // Read through entries() so the key order is checked too: role comes before content.
  EXPECT_EQ(user.entries().at(0).first, Value("role"));
  EXPECT_EQ(user.entries().at(0).second, Value("user"));
  expect_golden("certification_user_message.txt", user.find("content")->as_string());
}

TEST(Certification, TheAnswerIsReadStrictly) {
  struct Case {
    std::string name;
    std::string answer;
    // The error field is matched as a prefix because not-JSON errors append the parser's own
    // description.
    std::string error;                  // a CertificationError's start, or "" for findings
    std::vector<std::string> findings;  // "verdict|requirement|evidence|confidence"
  };
  // Errors with this prefix must carry the parser's ValueError as a nested cause; the no-list
  // error must not.
  const std::string not_json = "the model's answer was not JSON, so there are no findings to read: ";
  const std::string no_list = "the model's answer had no 'findings' list";
  const std::string one = R"({"requirement": "R1", "verdict": "met", "evidence": "cd 0.287", "confidence": "high"})";
  // 100000 levels, far past the parser's 1000-level limit, so the depth guard must stop it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string big = R"({"findings": [)";
  // 20000 copies of one finding, about 2 MB, to show a long answer is read in full.
  for (int i = 0; i < 20000; ++i) big += (i ? "," : "") + one;
  big += "]}";
  // The cases pin the reader's rules. The answer may be a bare object, or prose around a fenced
  // block that is untagged or tagged exactly lowercase json; only the first block counts.
  // Non-object list items are skipped. Verdicts are trimmed, non-breaking spaces included, and
  // lowercased, so Not_Met reads as not_met. A missing confidence becomes low, while a given one
  // is kept. Unknown verdicts become uncertain with low confidence, and their evidence quotes what
  // the model said. Non-text values keep a text form, so 42 reads as "42".
  for (const Case& c : std::vector<Case>{
           {"bare object", R"({"findings": [)" + one + "]}", "", {"met|R1|cd 0.287|high"}},
           {"empty list", R"({"findings": []})", "", {}},
           {"no objects", R"({"findings": [1, null, "x"]})", "", {}},
           {"prose then fenced json", "Here you go:\n```json\n{\"findings\": [" + one + "]}\n```\nThanks", "",
            {"met|R1|cd 0.287|high"}},
           {"untagged fence", "```{\"findings\": []}```", "", {}},
           {"two blocks, first counts", "```json {\"findings\": []}```\n```json {\"findings\": [" + one + "]}```", "", {}},
           {"JSON tag", "```JSON\n{\"findings\": []}\n```", not_json, {}},
           {"other tag", "```javascript\n{\"findings\": []}\n```", not_json, {}},
           {"unclosed fence", "```json\n{\"findings\": []}", not_json, {}},
           {"prose with an object", "The answer is {\"findings\": []}", not_json, {}},
           {"cut off", R"({"findings": [{"requirement": "R1", "verd)", not_json, {}},
           {"empty", "  \n ", not_json, {}},
           {"NaN", R"({"findings": [{"verdict": "met", "evidence": NaN}]})", not_json, {}},
           {"deep", R"({"findings": )" + deep + "}", not_json, {}},
           {"array", "[]", no_list, {}},
           {"findings object", R"({"findings": {"verdict": "met"}})", no_list, {}},
           {"no findings", R"({"result": []})", no_list, {}},
           {"verdict words",
            R"({"findings": [{"verdict": " MET "}, {"verdict": "Not_Met", "requirement": "R2"},
                             {"verdict": "\u00a0met\u00a0"}, {"verdict": "uncertain", "confidence": "fairly"}]})",
            "",
            {"met|||low", "not_met|R2||low", "met|||low", "uncertain|||fairly"}},
           {"verdicts outside the vocabulary",
            R"({"findings": [{"requirement": "R3", "verdict": "pass", "evidence": "e", "confidence": "high"},
                             {"requirement": "R4"}, {"verdict": true}, {"verdict": 1}, {"verdict": "not met"},
                             {"verdict": "it's"}]})",
            "",
            {"uncertain|R3|the model answered 'pass', which is not a verdict|low",
             "uncertain|R4|the model answered '', which is not a verdict|low",
             "uncertain||the model answered 'true', which is not a verdict|low",
             "uncertain||the model answered '1', which is not a verdict|low",
             "uncertain||the model answered 'not met', which is not a verdict|low",
             "uncertain||the model answered \"it's\", which is not a verdict|low"}},
           {"values in their text form",
            R"({"findings": [{"verdict": "met", "requirement": 42, "evidence": {"cd": 0.3}, "confidence": 0}]})", "",
            {"met|42|{'cd': 0.3}|low"}},
       }) {
    // A case either returns findings, and then must expect no error, or throws a
    // CertificationError whose message starts with the expected prefix.
    try {
      const CertificationReport r = check(c.answer);
      std::vector<std::string> got;
      for (const Finding& f : r.findings) got.push_back(f.verdict + "|" + f.requirement + "|" + f.evidence + "|" + f.confidence);
      EXPECT_EQ(c.error, "") << c.name;
      EXPECT_EQ(got, c.findings) << c.name;
    } catch (const CertificationError& e) {
      EXPECT_THAT(e.what(), StartsWith(c.error)) << c.name;
      EXPECT_NE(c.error, "") << c.name << ": " << e.what();
      bool has_cause = false;
      try {
        // rethrow_if_nested rethrows only if a cause was nested; otherwise has_cause stays false.
        std::rethrow_if_nested(e);
      } catch (const ValueError&) {
        has_cause = true;
      }
      // Only parse failures carry a cause, so a missing findings list must throw without one.
      EXPECT_EQ(has_cause, c.error == not_json) << c.name;
    }
  }
  // All 20000 findings are kept, so no cap applies at this size.
  EXPECT_EQ(check(big).findings.size(), 20000u);  // about 2 MB
  // The parser's own words: what it expected, and where.
  for (const auto& [answer, description] : std::vector<std::pair<std::string, std::string>>{
           {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1, "
                "column 1 (char 0)"},
           {"{\"findings\": [1,\n  2", "syntax error while parsing array - unexpected end of input; expected ']' at line 2, "
                                     "column 4 (char 20)"},
           {deep, "invalid JSON: nested deeper than 1000 levels"}}) {
    try {
      check(answer);
      ADD_FAILURE() << answer;
    } catch (const CertificationError& e) {
      EXPECT_EQ(e.what(), not_json + description);
    }
  }
}

TEST(Certification, CountsHoldEveryVerdictAndTheReleaseFallsBackToAQuestionMark) {
  const std::string answer =
      R"({"findings": [{"verdict": "met"}, {"verdict": "met"}, {"verdict": "nope"}, {"verdict": "uncertain"}]})";
  const CertificationReport r = check(answer);
  // The findings are compared with themselves, so only the release and the counts are checked.
  // "nope" falls to uncertain, giving 2 met and 2 uncertain, and not_met is still listed as 0.
  EXPECT_EQ(r.to_value(), Value(Mapping{{"release", "1.2"},
                                        {"findings", r.to_value().get("findings")},
                                        {"counts", Mapping{{"met", 2}, {"not_met", 0}, {"uncertain", 2}}}}));
  releases::ReleaseSnapshot bare;
  bare.metadata.path = "/x.usda";
  // A snapshot with a path but no metadata has no version, so the report's release reads "?".
  EXPECT_EQ(check(R"({"findings": []})", bare).release, "?");
}

TEST(Certification, TheDocumentIsCheckedBeforeAnyModelIsLookedUp) {
  int lookups = 0;
  // The override's model factory counts lookups and always throws, so any lookup shows up both in
  // the count and as a RuntimeError.
  platform::ScopedServices services([&] {
    platform::Services s;
    s.llm_client = [&]() -> std::shared_ptr<platform::LLMClient> {
      ++lookups;
      throw RuntimeError("no model configured");
    };
    return s;
  }());
  struct Case {
    std::string text;
    std::string error;
  };
  // Empty text, whitespace-only text and bytes that are not valid UTF-8 are refused with fixed
  // messages. The count staying 0 proves the text is checked first.
  for (const Case& c : std::vector<Case>{
           {" \n\t\n ", "the regulation text is empty - there is nothing to check against"},
           {"", "the regulation text is empty - there is nothing to check against"},
           {"R1 \xff", "the regulation text is not valid UTF-8 - there is nothing to check against"},
       }) {
    try {
      check_release(snapshot(), c.text);
      ADD_FAILURE() << c.error;
    } catch (const CertificationError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(lookups, 0);
  // Without a model argument, the factory is consulted once and its RuntimeError passes through
  // unchanged.
  EXPECT_THROW(check_release(snapshot(), "R1"), RuntimeError);
  EXPECT_EQ(lookups, 1);
  // A model passed in skips the lookup, so the count stays at 1.
  EXPECT_NO_THROW(check_release(snapshot(), "R1", std::make_shared<ScriptedModel>(R"({"findings": []})")));
  EXPECT_EQ(lookups, 1);
}

TEST(Certification, EndToEndThroughTheOllamaClient) {
  testkit::EnvGuard env;
  // Proxy and egress settings are cleared so the client's request goes straight to the local test
  // server.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "VELMOR_LLM_EGRESS"}) env.unset(name);
  testkit::HttpServer server;
  // Prose before a json fence, with the verdict capitalised as "Met", so the full path exercises
  // fence extraction and lowercasing.
  const std::string content =
      "Here is my check.\n```json\n{\"findings\": [{\"requirement\": \"R1\", \"verdict\": \"Met\", "
      "\"evidence\": \"velmor:current:cd = 0.287\", \"confidence\": \"high\"}]}\n```";
  server.on("POST", "/api/chat", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(pyjson::dumps(Mapping{{"message", Mapping{{"role", "assistant"}, {"content", content}}}, {"done", true}}),
                    "application/json");
  });
  releases::testing::TwinFixture twin;
  const releases::ReleaseSnapshot release = frozen_car(twin);
  auto client = std::make_shared<local_llm::OllamaClient>(platform::LLMConfig{"llama3:8b", server.url()});

  const CertificationReport r = check_release(release, "R1: the drag coefficient shall not exceed 0.30.", client);
  EXPECT_EQ(r.to_value(), Value(Mapping{{"release", "1.2"},
                                        {"findings", List{Finding{"R1", "met", "velmor:current:cd = 0.287", "high"}.to_value()}},
                                        {"counts", Mapping{{"met", 1}, {"not_met", 0}, {"uncertain", 0}}}}));
  // The request body holds the configured model name and the two messages, and no tools, options
  // or format keys.
  const Value sent = Value::parse_json(server.requests().at(0).body);
  EXPECT_EQ(sent.get("model"), Value("llama3:8b"));
  EXPECT_EQ(sent.get("messages").as_list().size(), 2u);
  for (const char* absent : {"tools", "options", "format"}) EXPECT_EQ(sent.find(absent), nullptr) << absent;

  // A 500 reply must reach the caller as the client's LLMUnavailableError, with its own message,
  // not as a CertificationError.
  server.on("POST", "/api/chat", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"error": "boom"})", "application/json");
  });
  try {
    check_release(release, "R1", client);
    ADD_FAILURE() << "no error";
  } catch (const LLMUnavailableError& e) {
    EXPECT_STREQ(e.what(), "Ollama error 500: boom");
  }
}

TEST(CertificationRender, ReportsRenderWithTheirCaveats) {
  // Builds reports with release "1.2"; the counts are passed separately from the findings, so a
  // case can render counts that do not match its findings.
  auto report = [](std::vector<Finding> findings, std::map<std::string, int> counts) {
    return CertificationReport{.release = "1.2", .findings = std::move(findings), .counts = std::move(counts)};
  };
  const Finding met{"R1: cd <= 0.30", "met", "velmor:current:cd = 0.287", "high"};
  const Finding failed{"R2: mass <= 1900 kg", "not_met", "velmor:product:mass = 1950", "medium"};
  const Finding unsure{"R3: range >= 400 km", "uncertain", "", "low"};
  struct Case {
    std::string golden;
    CertificationReport report;
  };
  // Covers no findings, all met, one of each verdict, a verdict outside the vocabulary with empty
  // counts, line breaks and tabs inside fields, terminal escape and control bytes in every text
  // field, and a default-constructed report.
  for (const Case& c : std::vector<Case>{
           {"none", report({}, {{"met", 0}, {"not_met", 0}, {"uncertain", 0}})},
           {"all_met", report({met, met}, {{"met", 2}, {"not_met", 0}, {"uncertain", 0}})},
           {"mixed", report({met, failed, unsure}, {{"met", 1}, {"not_met", 1}, {"uncertain", 1}})},
           {"unknown_verdict", report({{"R9", "compliant", "x", "low"}}, {})},
           {"line_breaks", report({{"R1\nsecond line", "met", "ev\n\tmore", "high"}}, {{"met", 1}})},
           {"escape", CertificationReport{.release = "1.\x1b[2J", .findings = {{"R1\x1b[31m\r", "met", "ok\x1b]0;x\x07", "high"}},
                                          .counts = {{"met", 1}}}},
           {"by_hand", CertificationReport{}},
       }) {
    expect_golden("certification_render_" + c.golden + ".txt", render_certification(c.report));
  }
}

}  // namespace
