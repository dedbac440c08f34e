// The real docker client, with no engine to talk to: the engine calls answer "unavailable"
// quickly. DOCKER_HOST points at a socket that does not exist, so no engine is ever reached.
// `docker manifest inspect` is never run here: it would talk to registries directly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "velmor/core/image_tools.hpp"
#include "velmor/core/image_tools/internal.hpp"
#include "velmor/support/process.hpp"

using namespace velmor;
using namespace velmor::image_tools;

namespace {

class DockerSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (process::run({"docker", "--version"}, {.timeout = std::chrono::seconds(10)}).outcome ==
        process::Outcome::not_found)
      GTEST_SKIP() << "no docker client on this machine";
    if (const char* h = std::getenv("DOCKER_HOST")) saved_ = h;
    ::setenv("DOCKER_HOST", kNoEngine, 1);
  }
  void TearDown() override { saved_ ? ::setenv("DOCKER_HOST", saved_->c_str(), 1) : ::unsetenv("DOCKER_HOST"); }
  static constexpr const char* kNoEngine = "unix:///nonexistent/velmor-no-engine.sock";
  std::optional<std::string> saved_;
};

TEST_F(DockerSmokeTest, EngineCallsAnswerUnavailableQuickly) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(local_image_arch("velmor-smoke/none:1"), std::nullopt);
  EXPECT_EQ(platform_flags_for_local_image("velmor-smoke/none:1"), std::vector<std::string>{});
  EXPECT_EQ(docker_cat("velmor-smoke/none:1", "/solver/solver.yaml"), std::nullopt);
  auto r = detail::pull_once({"docker", "pull", "velmor-smoke/none:1"}, {.timeout = std::chrono::seconds(20)});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.detail.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

}  // namespace
