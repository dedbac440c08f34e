/*
 * Checks the image_tools helpers that work with a local Docker, through fake docker programs:
 * normalizing machine names, reading a local image's architecture with docker image inspect, and
 * reading a file out of an image with docker run --entrypoint cat. docker_cat first asks
 * platform_flags_for_local_image, which inspects the image and adds --platform only when the
 * stored architecture differs from the host's; then it runs the container. Bad image names or
 * paths start no process. Output is capped and checked. A timeout or a lingering descendant of
 * docker does not hold up the answer.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/image_tools_testing.hpp"
#include "support/fake_programs.hpp"
#include "velmor/core/image_tools.hpp"

using namespace velmor;
using namespace velmor::image_tools;
using testkit::FakePrograms;
using Strings = std::vector<std::string>;

namespace {

// The exact inspect command expected each time an image's local architecture is asked for.
const Strings kInspectArch = {"image", "inspect", "img", "--format", "{{.Architecture}}"};

TEST(ImageToolsTest, MachineNamesInDockersVocabulary) {
  struct Case {
    std::string machine, want;
  } cases[] = {{"x86_64", "amd64"}, {"AMD64", "amd64"}, {"amd64", "amd64"}, {"aarch64", "arm64"},
               {"ARM64", "arm64"},  {"arm64", "arm64"}, {"armv7l", "armv7l"}, {"I386", "i386"},
               {"", ""}};
  // Unlike host_preflight's mapping, this one lowercases every name, so ARM64 becomes arm64 and
  // I386 becomes i386.
  for (const auto& c : cases) EXPECT_EQ(normalize_machine_arch(c.machine), c.want) << c.machine;
  EXPECT_TRUE(host_machine_arch() == "amd64" || host_machine_arch() == "arm64") << host_machine_arch();
}

// The answer is trimmed and lowercased, and the exit status is ignored, so ' arm64 ' with exit 1
// still counts. Blank output, 200 KiB of letters, two lines, a platform with a slash, an extra
// option word or control characters are all rejected.
TEST(ImageToolsTest, LocalImageArchitecture) {
  struct Case {
    std::string out;
    int exit;
    std::optional<std::string> want;
  } cases[] = {
      {"AMD64\n", 0, "amd64"},
      {"", 1, std::nullopt},         // absent image: Docker's message goes to stderr
      {" arm64 \n", 1, "arm64"},     // the exit status is not looked at
      {" \n", 0, std::nullopt},
      {"RISCV64\n", 0, "riscv64"},
      // Not an architecture's shape: none, so nothing of it reaches a command line.
      {std::string(200 << 10, 'a') + "\n", 0, std::nullopt},
      {"amd64\narm64\n", 0, std::nullopt},
      {"linux/amd64", 0, std::nullopt},
      {"arm64 --privileged", 0, std::nullopt},
      {"\x1b]0;title\x07", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    FakePrograms fakes;
    fakes.add({.args = {"image", "inspect"}, .out = c.out, .exit = c.exit, .err = "Error: No such image\n"});
    EXPECT_EQ(local_image_arch("img"), c.want) << c.out;
    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, kInspectArch);
  }
}

// Each case makes three docker calls: the inspect made by platform_flags_for_local_image, a second
// inspect made inside docker_cat, then the run. The run carries platform flags only when the
// stored architecture is foreign.
TEST(ImageToolsTest, DockerCatArgumentsWithAndWithoutPlatform) {
  std::string foreign = test_support::foreign_arch();
  struct Case {
    std::string local_arch;
    Strings flags;
  } cases[] = {
      {foreign + "\n", {"--platform", "linux/" + foreign}},
      {host_machine_arch() + "\n", {}},
      {"", {}},  // not stored locally
      {std::string(200 << 10, 'a') + "\n", {}},  // longer than one argument may be
  };
  for (const auto& c : cases) {
    FakePrograms fakes;
    fakes.add({.args = {"image", "inspect"}, .out = c.local_arch});
    fakes.add({.args = {"run"}, .out = "name: x\n"});
    EXPECT_EQ(platform_flags_for_local_image("img"), c.flags);
    EXPECT_EQ(docker_cat("img", "/solver/solver.yaml"), "name: x\n");
    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 3u);
    Strings want = {"run", "--rm"};
    want.insert(want.end(), c.flags.begin(), c.flags.end());
    want.insert(want.end(), {"--entrypoint", "cat", "img", "/solver/solver.yaml"});
    EXPECT_EQ(calls[1].args, kInspectArch);
    EXPECT_EQ(calls[2].args, want);
  }
}

// Bytes that are not UTF-8 become U+FFFD, and an empty file is an empty answer. Any non-zero exit
// gives none, even with output. Exactly 4 MiB is accepted, and one byte more gives none.
TEST(ImageToolsTest, DockerCatAnswers) {
  struct Case {
    const char* what;
    std::string out;
    int exit;
    std::optional<std::string> want;
  } cases[] = {
      {"file text", "caf\xC3\xA9\n", 0, "caf\xC3\xA9\n"},
      {"invalid UTF-8", "a\xFF" "b", 0, "a\xEF\xBF\xBD" "b"},
      {"empty file", "", 0, ""},
      {"missing file", "", 1, std::nullopt},
      {"exit 1 with some output", "partial", 1, std::nullopt},
      {"exactly 4 MiB", std::string(4 << 20, 'x'), 0, std::string(4 << 20, 'x')},
      {"over 4 MiB", std::string((4 << 20) + 1, 'x'), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    FakePrograms fakes;
    fakes.add({.args = {"run"}, .out = c.out, .exit = c.exit, .err = "cat: no such file\n"});
    // A limit no busy machine reaches: what is tried here is the answer, not the time it takes.
    EXPECT_EQ(docker_cat("img", "/solver/solver.yaml", 600s), c.want) << c.what;
  }
}

TEST(ImageToolsTest, DockerMissingOrRefusedInputStartsNothing) {
  {
    // With no docker on PATH, all three helpers answer none or no flags.
    FakePrograms fakes({}, FakePrograms::Path::only_fakes);
    EXPECT_EQ(local_image_arch("img"), std::nullopt);
    EXPECT_EQ(platform_flags_for_local_image("img"), Strings{});
    EXPECT_EQ(docker_cat("img", "/solver/solver.yaml"), std::nullopt);
  }
  FakePrograms fakes;
  // A fake that matches any arguments records every start, so the empty call list at the end
  // proves that none of the rejected inputs reached docker.
  fakes.add({.args = {}, .out = "amd64\n"});
  // Rejected names are empty, option-like, contain whitespace (including the Unicode NEL and the
  // ideographic space), a NUL or DEL, or hold a byte that is not UTF-8.
  for (std::string bad : Strings{"", "-v", "--help", "img name", "img\n", "img\t", std::string("img\0x", 5), "img\x7f",
                          "img\xC2\x85", "img\xE3\x80\x80", "img\xFF"}) {
    EXPECT_EQ(local_image_arch(bad), std::nullopt) << ::testing::PrintToString(bad);
    EXPECT_EQ(platform_flags_for_local_image(bad), Strings{});
    EXPECT_EQ(docker_cat(bad, "/solver/solver.yaml"), std::nullopt);
  }
  // A NUL byte would end the argument early, so cat would read another file than asked.
  for (std::string path : Strings{"", "solver/solver.yaml", "-n", std::string("/solver/solver.yaml\0/x", 22)})
    EXPECT_EQ(docker_cat("img", path), std::nullopt) << ::testing::PrintToString(path);
  EXPECT_TRUE(fakes.calls().empty());
}

TEST(ImageToolsTest, DockerCatTakesTheAnswerOfADockerThatExitedLeavingItsOutputHeld) {
  // Silent, or writing on: either way the answer is taken long before the limit, and the
  // holder goes with docker's group.
  for (const char* holder : {"sleep 600", "trap '' PIPE; while :; do echo more >&2; sleep 0.1; done"}) {
    test_support::DockerLeavingAHolder docker("name: x\n", 0, holder);
    const auto t0 = std::chrono::steady_clock::now();
    // The 120 s limit is far above the 60 s bound, so passing shows the answer came from docker's
    // exit and not from the limit.
    EXPECT_EQ(docker_cat("img", "/solver/solver.yaml", 120s), "name: x\n") << holder;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s) << holder;
    ASSERT_TRUE(docker.holder_pid());
    // The descendant left holding the output is gone soon after, so it does not outlive the call.
    EXPECT_TRUE(testkit::process_gone_soon(*docker.holder_pid())) << holder;
  }
}

TEST(ImageToolsTest, DockerCatTimeOutKillsTheClient) {
  FakePrograms fakes;
  fakes.add({.args = {"image", "inspect"}, .out = "\n"});
  fakes.add({.args = {"run"}, .out = "late", .delay = 600});
  auto t0 = std::chrono::steady_clock::now();
  // The blank inspect gives no platform flags. The run would answer only after 600 s, so the 1 s
  // limit must give none.
  EXPECT_EQ(docker_cat("img", "/solver/solver.yaml", 1s), std::nullopt);
  // Well before the client would have answered, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300s);
  auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The docker client started for the run must no longer exist after the timeout.
  EXPECT_TRUE(testkit::process_gone_soon(calls[1].pid));
}

}  // namespace
