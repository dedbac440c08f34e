/*
 * Runs pull_image and detail::pull_once against fake docker programs and checks what reaches the
 * caller: the PullResult, the percents given to on_progress and the layer counts given to
 * on_layers. Each fake answers calls whose arguments begin as given, and fakes.calls() records
 * every run, so tests can count pulls and see the order of calls. The PullTest fixture supplies a
 * registry answer with a two-layer plan, options that record every callback into a Seen, and a
 * filter over recorded calls. Its TearDown fails the test if any child process is left behind.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/image_tools_testing.hpp"
#include "support/fake_programs.hpp"
#include "velmor/core/image_tools.hpp"
#include "velmor/core/image_tools/internal.hpp"

using namespace velmor;
using namespace velmor::image_tools;
using test_support::foreign_arch;
using test_support::manifest_list;
using testkit::FakeChunk;
using testkit::FakePrograms;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

namespace {

// Twelve-character layer ids, as the progress lines name them. The plan's digests below are these
// ids plus four more characters, and the expected layer counts depend on lines for A and B being
// taken as the plan's layers.
const std::string A = "aaaaaaaaaaaa", B = "bbbbbbbbbbbb";

class PullTest : public ::testing::Test {
 protected:
  // waitpid with pid -1 and WNOHANG returns -1 only when this process has no child at all. A child
  // still running gives 0 and an exited, unreaped one gives its pid, so either case fails the
  // test.
  void TearDown() override { EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped"; }

  // A registry with a build for this host whose plan is layers A (70 MB) and B (30 MB).
  static void registry_with_host_build(FakePrograms& fakes) {
    // The verbose inspect answers the plan: two layers of 70,000,000 and 30,000,000 bytes, 100 MB
    // in all, so a layer's MB count is also its percent of the whole. The plain inspect lists only
    // this host's architecture, so the image is accepted.
    std::string host = host_machine_arch();
    fakes.add({.args = {"manifest", "inspect", "--verbose", "img"},
               .out = R"([{"Descriptor":{"platform":{"os":"linux","architecture":")" + host +
                      R"("}},"OCIManifest":{"layers":[{"digest":"sha256:)" + A +
                      R"(0000","size":70000000},{"digest":"sha256:)" + B + R"(1111","size":30000000}]}}])"});
    fakes.add({.args = {"manifest", "inspect", "img"}, .out = manifest_list({host})});
  }

  struct Seen {
    std::vector<double> percents;
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> layers;
  };
  // The callbacks hold seen by reference, so seen must outlive every pull run with these options.
  static PullOptions recording(Seen& seen, std::chrono::seconds timeout = 10s) {
    return {.timeout = timeout,
            .on_progress = [&seen](double p) { seen.percents.push_back(p); },
            .on_layers = [&seen](std::int64_t d, std::optional<std::int64_t> t) { seen.layers.emplace_back(d, t); }};
  }

  // Takes the last argument of each call whose first argument matches. For pull calls that is the
  // image reference, so the size of the result counts the pulls.
  static Strings program_calls(const FakePrograms& fakes, const std::string& first_arg) {
    Strings out;
    for (const auto& c : fakes.calls())
      if (!c.args.empty() && c.args[0] == first_arg) out.push_back(c.args.back());
    return out;
  }
};

// An image that lists only a foreign architecture fails after the manifest list alone, with no
// plan read, no pull and no callback. rfind at position 0 checks that the detail starts with the
// message.
TEST_F(PullTest, RefusedOrInvalidImageStartsNoPull) {
  FakePrograms fakes;
  fakes.add({.args = {"manifest"}, .out = manifest_list({foreign_arch()})});
  Seen seen;
  auto r = pull_image("img", recording(seen));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail.rfind("img has no " + host_machine_arch() + " build.", 0), 0u) << r.detail;
  auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 1u) << "no plan is read and no pull started";
  EXPECT_EQ(calls[0].args, (Strings{"manifest", "inspect", "img"}));
  EXPECT_TRUE(seen.percents.empty() && seen.layers.empty());

  // A reference that reads as an option is refused before any program runs, so the call count
  // stays at the one call made above.
  auto bad = pull_image("--all-tags", recording(seen));
  EXPECT_EQ(bad, (PullResult{false, "the image reference is not valid: '--all-tags'"}));
  EXPECT_EQ(fakes.calls().size(), 1u);
}

TEST_F(PullTest, TerminalProgressBecomesOnePercentAndALayerCount) {
  FakePrograms fakes;
  registry_with_host_build(fakes);
  // B's "Pulling fs layer" line is split across two chunks and is read as one line once its
  // newline arrives.
  fakes.add({.args = {"pull"},
             .chunks = {{"Using default tag: latest\n" + A + ": Pulling fs layer \n" + B + ": Pull", 0.05},
                        {"ing fs layer \n", 0.05},
                        // Docker redraws its bars in place: cursor up, erase line, carriage return.
                        {"\x1b[2A\x1b[2K\r" + A + ": Downloading [=>    ]  35MB/70MB\x1b[2B\r", 0.05},
                        {"\x1b[1A\x1b[2K\r" + B + ": Downloading [=====>]  30MB/30MB\x1b[1B\r", 0.05},
                        {"\x1b[1A\x1b[2K\r" + B + ": Download complete\x1b[1B\r", 0.05},
                        {"\x1b[2A\x1b[2K\r" + A + ": Downloading [=====>]  70MB/70MB\x1b[2B\r", 0.05},
                        {"\x1b[2A\x1b[2K\r" + A + ": Pull complete\x1b[2B\r\n", 0.05},
                        // The image configuration, which is no layer of the plan.
                        {"cccccccccccc: Pull complete\n", 0.05},
                        {"Digest: sha256:1234\nStatus: Downloaded newer image for img:latest\n", 0}}});
  Seen seen;
  auto r = pull_image("img", recording(seen));
  EXPECT_EQ(r, (PullResult{true, ""}));
  // Trace over the 100 MB plan: both "Pulling fs layer" lines give 0, A at 35MB gives 35, B at
  // 30MB adds 30 for 65, and A at 70MB gives 100. "Using default tag", "Digest" and "Status" give
  // no percent, so there are 8 percents for 11 kept lines.
  EXPECT_EQ(seen.percents, (std::vector<double>{0.0, 0.0, 35.0, 65.0, 65.0, 100.0, 100.0, 100.0}));
  using L = std::pair<std::int64_t, std::optional<std::int64_t>>;
  // The count reaches 1 at B's "Download complete" and 2 at A's "Pull complete". The cccccccccccc
  // line leaves it at 2, and the total stays at the plan's two throughout.
  EXPECT_EQ(seen.layers, (std::vector<L>{{0, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 2}, {1, 2}, {1, 2}, {2, 2}, {2, 2},
                                         {2, 2}, {2, 2}}));
  // There is exactly one pull, and it is the last call, so the plan is read before pulling.
  EXPECT_EQ(program_calls(fakes, "pull"), Strings{"img"});
  EXPECT_EQ(fakes.calls().back().args, (Strings{"pull", "img"}));
}

// The same output is read through both channels. The erase-line escape and blank space make no
// line, and lines end at \r\n or \n. Only the pipe keeps the trailing text that has no line end.
// Exit 1 makes the kept lines the failure detail.
TEST_F(PullTest, LineEndsOnTheTerminalAndOnThePipe) {
  FakePrograms fakes;
  fakes.add({.args = {"pull"}, .exit = 1, .chunks = {{"a\r\n\x1b[2K  \x1b[1A\r\nb\n", 0.05}, {"c", 0}}});
  struct Case {
    process::Channel channel;
    std::string detail;
  } cases[] = {{process::Channel::pseudo_terminal, "a\nb"},  // the unterminated "c" is dropped
               {process::Channel::pipe, "a\nb\nc"}};
  for (const auto& c : cases) {
    detail::PullAttempt attempt{.timeout = 10s, .channel = c.channel};
    EXPECT_EQ(detail::pull_once({"docker", "pull", "img"}, attempt), (PullResult{false, c.detail}));
  }
}

TEST_F(PullTest, FailureDetailIsTheCutTailWithTheCredentialHint) {
  std::string many;
  for (int i = 1; i <= 41; ++i) many += "line " + std::to_string(i) + "\n";
  std::string long_lines;
  for (int i = 0; i < 5; ++i) long_lines += std::string(99, char('a' + i)) + "\n";
  // Dereferenced at once. The end of this test expects a text containing "credentials" to give a
  // hint, and an unrelated error to give none.
  std::string hint = *credential_helper_hint("credentials");
  // A credential message that lies before the kept five lines adds no hint. Control bytes, the
  // two-byte C1 character among them, are shown as \x escapes and not passed on. A 100 KiB line
  // keeps only its first 64 KiB, so "END" is lost and the tail is all x.
  struct Case {
    const char* what;
    std::string output;
    std::string detail;
  } cases[] = {
      {"last five of the last forty", many, "line 37\nline 38\nline 39\nline 40\nline 41"},
      {"last 300 characters", long_lines, long_lines.substr(long_lines.size() - 301, 300)},
      {"hint in front", "pulling\nError getting Credentials - err: exit status 1\n",
       hint + "\npulling\nError getting Credentials - err: exit status 1"},
      {"marker before the last five lines", "credential helper broke\n1\n2\n3\n4\n5\n", "1\n2\n3\n4\n5"},
      {"escapes shown, not obeyed", "Error: \x1b]0;title\x07 \x1bP1$r\x1b\\ \xc2\x9b" "2J\n",
       "Error: \\x1b]0;title\\x07 \\x1bP1$r\\x1b\\ \\x9b2J"},
      {"a line keeps its first 64 KiB", std::string(100 << 10, 'x') + "END\n", std::string(300, 'x')},
  };
  // A fresh FakePrograms per case, so each pull sees only its own output.
  for (const auto& c : cases) {
    FakePrograms fakes;
    fakes.add({.args = {"pull"}, .exit = 1, .chunks = {{c.output, 0}}});
    auto r = pull_image("img");
    EXPECT_EQ(r, (PullResult{false, c.detail})) << c.what;
  }
  EXPECT_EQ(hint,
            "Docker's credential helper failed, so the pull never ran. This is not an image problem.\n"
            "   Try: docker logout <registry>, or clear ~/.docker/config.json and restart Docker Desktop.");
  EXPECT_EQ(credential_helper_hint("manifest unknown"), std::nullopt);
}

// The docker script exits with the given code while a background holder keeps its output open.
// pull_once must return on docker's exit rather than wait for the output to close, and it succeeds
// or fails by the exit code alone.
TEST_F(PullTest, ADockerThatExitedIsTakenAtItsWordWhateverItLeftHoldingTheOutput) {
  struct Case {
    int code;
    PullResult want;
  } cases[] = {{0, {true, ""}}, {3, {false, "Error: manifest unknown"}}};
  for (auto channel : {process::Channel::pseudo_terminal, process::Channel::pipe}) {
    for (const Case& c : cases) {
      test_support::DockerLeavingAHolder docker("Error: manifest unknown\n", c.code);
      EXPECT_EQ(detail::pull_once({"docker", "pull", "img"}, {.timeout = 30s, .channel = channel}), c.want);
      ASSERT_TRUE(docker.holder_pid());
      EXPECT_TRUE(testkit::process_gone_soon(*docker.holder_pid()));  // killed with docker's group
    }
  }
}

// Docker prints 10%, waits 0.2 s, prints 20%, starts the holder and exits 0. Both percents must
// still arrive, although the callback blocks until docker's group is gone.
TEST_F(PullTest, WhatDockerWroteBeforeItExitedReachesASlowCallback) {
  for (auto channel : {process::Channel::pseudo_terminal, process::Channel::pipe}) {
    test_support::DockerLeavingAHolder docker("10%\n", 0, "sleep 600", "20%\n");
    std::vector<double> seen;
    // The first percent is taken only once what docker left behind has been ended.
    auto slow = [&](double pct) {
      // Only the first call waits: once seen holds a value, the loop does not run. The wait is at
      // most 100 polls of 50 ms.
      for (int i = 0; seen.empty() && i < 100; ++i) {
        if (auto holder = docker.holder_pid(); holder && testkit::process_gone_soon(*holder)) break;
        std::this_thread::sleep_for(50ms);
      }
      seen.push_back(pct);
    };
    EXPECT_EQ(detail::pull_once({"docker", "pull", "img"}, {.timeout = 300s, .on_progress = slow, .channel = channel}),
              (PullResult{true, ""}));
    EXPECT_EQ(seen, (std::vector<double>{10.0, 20.0}));
  }
}

// 65,535 x's followed by the two bytes of é put the 64 KiB limit between é's bytes. The cut falls
// before é, so no half character reaches the detail, and its last 300 characters are all x.
TEST_F(PullTest, ALongLineIsCutOnAWholeCharacter) {
  FakePrograms fakes;
  fakes.add({.args = {"pull"}, .exit = 1, .chunks = {{std::string((64 << 10) - 1, 'x') + "\xC3\xA9yyy\n", 0}}});
  EXPECT_EQ(detail::pull_once({"docker", "pull", "img"}, {.timeout = 300s, .channel = process::Channel::pipe}),
            (PullResult{false, std::string(300, 'x')}));
}

// The fake's second chunk would come after 600 s, so only the 1 s stall bound can end the pull.
// The detail names the bound in seconds, and the recorded pid must be gone.
TEST_F(PullTest, SilentPullIsKilledAtTheBoundAndNotRetried) {
  for (auto channel : {process::Channel::pseudo_terminal, process::Channel::pipe}) {
    FakePrograms fakes;
    // It says one line, then nothing: its call is on record before it can be killed.
    fakes.add({.args = {"pull"}, .chunks = {{"Using default tag: latest\n", 600}}});
    auto t0 = Clock::now();
    auto r = detail::pull_once({"docker", "pull", "img"}, {.timeout = 1s, .channel = channel});
    EXPECT_LT(Clock::now() - t0, 300s) << "it waited for the silent child to end";
    EXPECT_EQ(r, (PullResult{false, "pull stalled (no output for 1s)"}));
    EXPECT_TRUE(testkit::process_gone_soon(fakes.calls().back().pid));
  }
  // A stall is never retried, whatever the silent child had said before.
  FakePrograms fakes;
  // An "unauthorized" line leads to the anonymous retry after an ordinary failure (see the test
  // below). After a stall it does not, so only one pull call is made.
  fakes.add({.args = {"pull"}, .chunks = {{"unauthorized: authentication required\n", 30}}});
  EXPECT_EQ(pull_image("img", {.timeout = 1s}), (PullResult{false, "pull stalled (no output for 1s)"}));
  EXPECT_EQ(program_calls(fakes, "pull").size(), 1u);
}

// With a 0 s bound, a fake that first answers after 0.2 s is already a stall at the first check.
TEST_F(PullTest, ZeroBoundStallsAtTheFirstLook) {
  FakePrograms fakes;
  fakes.add({.args = {"pull"}, .delay = 0.2});
  EXPECT_EQ(pull_image("img", {.timeout = 0s}), (PullResult{false, "pull stalled (no output for 0s)"}));
}

// The first pull gets the second entry and fails with "unauthorized". The retry, which carries
// DOCKER_CONFIG, gets the first entry, whose exit code decides the case. When the retry fails, the
// detail is the first pull's reason, not "anonymous failure".
TEST_F(PullTest, AnonymousRetryAfterARefusedLogin) {
  struct Case {
    const char* what;
    int retry_exit;
    PullResult want;
  } cases[] = {{"retry succeeds", 0, {true, ""}},
               {"retry fails: the first reason stands", 1, {false, "unauthorized: authentication required"}}};
  for (const auto& c : cases) {
    // The anonymous Docker configuration is made under TMPDIR, so it is removed along with this
    // directory.
    test_support::ScopedTmpdir tmp;
    FakePrograms fakes;
    // Logging every variable lets the two pulls' whole environments be compared.
    fakes.log_env({"*"});
    fakes.add({.args = {"pull"}, .exit = c.retry_exit, .chunks = {{"anonymous failure\n", 0}},
               .when_env = {{"DOCKER_CONFIG", std::nullopt}}});
    fakes.add({.args = {"pull"}, .exit = 1, .chunks = {{"unauthorized: authentication required\n", 0}}});
    EXPECT_EQ(pull_image("img"), c.want) << c.what;
    auto calls = fakes.calls();
    ASSERT_GE(calls.size(), 2u);
    // Only the last two calls are compared: the first pull and its retry.
    auto first = calls[calls.size() - 2], retry = calls.back();
    EXPECT_EQ(retry.args, (Strings{"pull", "img"}));
    std::string dir = retry.env.at("DOCKER_CONFIG");
    retry.env.erase("DOCKER_CONFIG");
    first.env.erase("DOCKER_CONFIG");
    EXPECT_EQ(retry.env, first.env) << "the parent's environment plus DOCKER_CONFIG only";
    EXPECT_EQ(program_calls(fakes, "pull").size(), 2u);
  }
}

// PATH holds only the fakes and none is registered, so no docker can be found.
TEST_F(PullTest, DockerMissing) {
  FakePrograms fakes({}, FakePrograms::Path::only_fakes);
  EXPECT_EQ(pull_image("img"), (PullResult{false, "Docker not found"}));
}

// The ANSI bold codes are removed and the blank line is dropped before echoing. on_layers is
// called once for each of the three kept lines, even though none carries a percent and no
// on_progress is set.
TEST_F(PullTest, CallbacksEchoAndTheirOrder) {
  FakePrograms fakes;
  fakes.add({.args = {"pull"},
             .chunks = {{"\x1b[1mlatest\x1b[0m: Pulling from x\n\n" + A + ": Waiting\nDigest:\tsha256:1\n", 0}}});
  // Only on_layers: it is called for every kept line, percent or not.
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> layers;
  ::testing::internal::CaptureStdout();
  auto r = pull_image("img", {.on_layers = [&](std::int64_t d, std::optional<std::int64_t> t) { layers.emplace_back(d, t); },
                              .echo = true});
  std::string echoed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(echoed, "latest: Pulling from x\n" + A + ": Waiting\nDigest:\tsha256:1\n");
  EXPECT_EQ(layers.size(), 3u);
}

// The second line would come only after 30 s. The exception thrown on the first percent ends the
// pull and leaves pull_image, and the child must then be gone.
TEST_F(PullTest, ACallbackThatThrowsEndsThePullAndReachesTheCaller) {
  FakePrograms fakes;
  fakes.add({.args = {"pull"}, .chunks = {{"50%\n", 0.1}, {"60%\n", 30}}});
  auto throwing = [](double) { throw std::runtime_error("display broke"); };
  EXPECT_THROW(pull_image("img", {.on_progress = throwing}), std::runtime_error);
  EXPECT_TRUE(testkit::process_gone_soon(fakes.calls().back().pid));
}

}  // namespace
