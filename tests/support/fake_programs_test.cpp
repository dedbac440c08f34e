/*
 * Checks the fake-program fixture end to end by running real child processes through process::run
 * and process::Stream. The first test adds four rules, runs five command lines and compares each
 * exit code and output, then matches the logged calls one for one against the cases. The second
 * test checks the timing of a streamed answer. The third shows that only_fakes hides every program
 * not faked and that leaving the scope puts PATH back and unsets the log variable.
 */
#include "support/fake_programs.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "velmor/support/process.hpp"

using namespace velmor;
using testkit::FakePrograms;
using testkit::FakeRule;

namespace {

using Strings = std::vector<std::string>;

TEST(FakeProgramsTest, FirstFittingRuleAnswersAndEveryCallIsLogged) {
  FakePrograms fakes;
  fakes.log_env({"DOCKER_CONFIG"});
  // Added before the failing pull rule, so it answers only runs where DOCKER_CONFIG is set; other
  // pulls fall through to the next rule.
  fakes.add({.program = "docker", .args = {"pull"}, .out = "anonymous\n", .when_env = {{"DOCKER_CONFIG", std::nullopt}}});
  fakes.add({.program = "docker", .args = {"pull"}, .exit = 1, .err = "unauthorized\n"});
  // The 0xff byte checks that output survives the hex encoding unchanged.
  fakes.add({.program = "docker", .args = {"image", "inspect"}, .out = std::string("\xff" "amd64\n")});
  fakes.add({.program = "lscpu", .args = {}, .out = "Core(s) per socket: 4\n"});

  struct Case {
    Strings argv;
    std::optional<std::string> docker_config;
    int code;
    std::string out, err;
  } cases[] = {
      {{"docker", "image", "inspect", "img", "--format", "{{.Architecture}}"}, {}, 0, "\xff" "amd64\n", ""},
      {{"docker", "pull", "img"}, {}, 1, "", "unauthorized\n"},
      {{"docker", "pull", "img"}, "/tmp/anon", 0, "anonymous\n", ""},
      {{"lscpu"}, {}, 0, "Core(s) per socket: 4\n", ""},
      {{"docker", "image"}, {}, 99, "", "fake_program: no rule for docker image\n"},
  };
  for (const auto& c : cases) {
    process::Options options;
    // Only the case with a DOCKER_CONFIG value passes its own environment; the others inherit the
    // test's.
    if (c.docker_config) {
      options.env = process::current_environment();
      (*options.env)["DOCKER_CONFIG"] = *c.docker_config;
    }
    auto r = process::run(c.argv, options);
    EXPECT_EQ(r.returncode, c.code) << c.argv[1];
    EXPECT_EQ(r.out, c.out) << c.argv[1];
    EXPECT_EQ(r.err, c.err) << c.argv[1];
  }
  auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].program, cases[i].argv[0]);
    EXPECT_EQ(calls[i].args, Strings(cases[i].argv.begin() + 1, cases[i].argv.end()));
    // log_env asked for DOCKER_CONFIG, which is logged only for the run that had it set.
    EXPECT_EQ(calls[i].env.count("DOCKER_CONFIG"), cases[i].docker_config ? 1u : 0u);
  }
  EXPECT_EQ(calls[2].env.at("DOCKER_CONFIG"), "/tmp/anon");
}

TEST(FakeProgramsTest, DelayChunksAndPauses) {
  FakePrograms fakes;
  fakes.add({.program = "docker", .args = {"pull"}, .delay = 0.2,
             .chunks = {{"a\r", 0.3}, {"b\n", 0.0}}});
  auto s = process::Stream::start({"docker", "pull", "x"}, process::Channel::pipe);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s->read_some(), "a\r");
  auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(s->read_some(), "b\n");
  auto second = std::chrono::steady_clock::now();
  // The 0.2 s delay and the 0.3 s pause are checked against 150 and 250 ms, a margin for timer and
  // scheduling slack.
  EXPECT_GE(first - t0, std::chrono::milliseconds(150));
  EXPECT_GE(second - first, std::chrono::milliseconds(250));
  EXPECT_EQ(s->wait(), 0);
}

TEST(FakeProgramsTest, OnlyFakesHidesEveryOtherProgramAndPathIsRestored) {
  std::string path = std::getenv("PATH");
  {
    FakePrograms fakes({"lsof"}, FakePrograms::Path::only_fakes);
    // PATH holds only the fake directory, so docker is not found at all.
    EXPECT_EQ(process::run({"docker", "version"}).outcome, process::Outcome::not_found);
    // lsof is faked but has no rules, so it answers with the no-rule exit code.
    EXPECT_EQ(process::run({"lsof"}).returncode, 99);
  }
  // The fixture's destructor has run at the closing brace.
  EXPECT_EQ(std::getenv("PATH"), path);
  EXPECT_EQ(std::getenv("VELMOR_FAKE_LOG"), nullptr);
}

}  // namespace
