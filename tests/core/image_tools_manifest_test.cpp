/*
 * Checks the image_tools calls that query a registry through docker manifest inspect, using fake
 * docker programs. They cover the anonymous retry of run_manifest_inspect and the private Docker
 * config that retry uses. They also cover reading Linux architectures from a manifest, planning
 * the layers of one build, and deciding whether a pull is refused. registry_linux_architectures
 * and resolve_pull read the plain output, while image_layer_plan reads the --verbose output. Each
 * of them treats unreadable or over-deep JSON as no information, not as an error. The anonymous
 * config lives under TMPDIR, which the tests point at a ScopedTmpdir.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/image_tools_testing.hpp"
#include "support/fake_programs.hpp"
#include "velmor/core/image_tools.hpp"
#include "velmor/core/image_tools/internal.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/process.hpp"

namespace fs = std::filesystem;
using namespace velmor;
using namespace velmor::image_tools;
using test_support::foreign_arch;
using test_support::manifest_list;
using test_support::ScopedTmpdir;
using testkit::FakePrograms;
using Strings = std::vector<std::string>;

namespace {

// Output nested far deeper than any manifest, deeper than the stack would survive if it were
// walked recursively.
const std::string kTooDeep = std::string(200'000, '[') + std::string(200'000, ']');

// Gives the permission bits of the path itself, through lstat so that a link is not followed. If
// lstat fails, the zeroed stat gives 0.
unsigned mode_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A retry happens only when the first attempt fails and a refusal word appears on stderr or
// stdout; a success is kept even with 'denied' on stderr. When the retry fails or times out, the
// first attempt's exit status and stderr are returned, as the last two cases show.
TEST(ManifestTest, RetryWithoutLoginOnlyAfterARefusal) {
  struct Case {
    const char* what;
    int first_exit;
    std::string first_out, first_err;
    int retry_exit;
    double retry_delay;
    bool retried;
    int want_exit;
    std::string want_err;
  } cases[] = {
      {"success at once", 0, "{}", "denied", 0, 0, false, 0, "denied"},
      {"Denied on stderr", 1, "", "Error: Denied: requested access", 0, 0, true, 0, "anonymous"},
      {"unauthorized on stdout only", 1, "unauthorized", "", 0, 0, true, 0, "anonymous"},
      {"no marker", 1, "", "manifest unknown", 0, 0, false, 1, "manifest unknown"},
      {"retry fails too", 1, "", "insufficient_scope", 1, 0, true, 1, "insufficient_scope"},
      {"retry times out", 1, "", "authentication required", 0, 30, true, 1, "authentication required"},
  };
  for (const auto& c : cases) {
    ScopedTmpdir tmp;
    FakePrograms fakes;
    fakes.log_env({"*"});
    // The rule with when_env answers the retry, which runs with DOCKER_CONFIG set. Its stderr,
    // 'anonymous', shows when the retry's answer was the one used.
    fakes.add({.args = {"manifest", "inspect"}, .exit = c.retry_exit, .err = "anonymous", .delay = c.retry_delay,
               .when_env = {{"DOCKER_CONFIG", std::nullopt}}});
    fakes.add({.args = {"manifest", "inspect"}, .out = c.first_out, .exit = c.first_exit, .err = c.first_err});
    // A delayed retry gets a 1 s limit so that it times out; the others get 30 s.
    auto r = run_manifest_inspect("img", false, c.retry_delay > 0 ? 1s : 30s);
    EXPECT_EQ(r.returncode, c.want_exit) << c.what;
    EXPECT_EQ(r.stderr_text, c.want_err) << c.what;
    EXPECT_EQ(r.args, (Strings{"docker", "manifest", "inspect", "img"}));
    auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), c.retried ? 2u : 1u) << c.what;
    if (!c.retried) continue;
    EXPECT_EQ(calls[1].args, calls[0].args);
    // The retry's environment is ours plus DOCKER_CONFIG, nothing else.
    auto env = calls[1].env;
    // The retry points DOCKER_CONFIG at a fresh directory under the temporary root. The directory
    // holds an empty config.json, is private to its owner and has a fixed name prefix.
    std::string dir = env.at("DOCKER_CONFIG");
    env.erase("DOCKER_CONFIG");
    auto ours = calls[0].env;
    ours.erase("DOCKER_CONFIG");
    EXPECT_EQ(env, ours) << c.what;
    EXPECT_EQ(files::read(dir + "/config.json"), "{}");
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(fs::path(dir).parent_path(), tmp.path());
    EXPECT_EQ(fs::path(dir).filename().string().rfind("velmor-anon-docker-", 0), 0u);
  }
}

// A missing docker and a timeout each raise on the first attempt, and the timed-out child is
// killed. The true argument adds --verbose before the reference.
TEST(ManifestTest, FirstAttemptRaisesForMissingDockerAndTimeOut) {
  {
    FakePrograms fakes({}, FakePrograms::Path::only_fakes);
    EXPECT_THROW(run_manifest_inspect("img"), DockerNotFound);
  }
  FakePrograms fakes;
  fakes.add({.args = {"manifest"}, .delay = 30});
  EXPECT_THROW(run_manifest_inspect("img", true, 1s), DockerTimedOut);
  auto calls = fakes.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Strings{"manifest", "inspect", "--verbose", "img"}));
  EXPECT_TRUE(testkit::process_gone_soon(calls[0].pid));
  // A reference that is not valid is answered without starting docker, and never retried.
  auto r = run_manifest_inspect("-oops");
  EXPECT_NE(r.returncode, 0);
  EXPECT_NE(r.stderr_text.find("not valid"), std::string::npos);
  EXPECT_EQ(fakes.calls().size(), 1u);
}

// The config directory is cached: a second call returns the same path. A new one is made once the
// directory's mode is widened or config.json gains content. A failure to make one, here because
// TMPDIR does not exist, is not cached.
TEST(ManifestTest, AnonymousConfigIsMadeOnceAndRemadeWhenNoLongerOurs) {
  ScopedTmpdir tmp;
  auto first = detail::anonymous_docker_config();
  ASSERT_TRUE(first);
  EXPECT_EQ(detail::anonymous_docker_config(), first);
  ::chmod(first->c_str(), 0755);  // no longer private
  auto second = detail::anonymous_docker_config();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  files::replace_atomically(*second + "/config.json", "{\"auths\":{}}", 0600);  // no longer empty
  auto third = detail::anonymous_docker_config();
  ASSERT_TRUE(third);
  EXPECT_NE(third, second);
  // A failed make answers none and is tried again on the next call.
  fs::remove_all(*third);
  ::setenv("TMPDIR", (tmp.path() / "absent").c_str(), 1);
  EXPECT_EQ(detail::anonymous_docker_config(), std::nullopt);
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto again = detail::anonymous_docker_config();
  ASSERT_TRUE(again);
  EXPECT_EQ(files::read(*again + "/config.json"), "{}");
}

// An entry counts only when its os is exactly 'linux', while its architecture is lowercased, so
// 'Linux' is dropped but 'AMD64' becomes amd64. Non-object entries, platforms that are not objects
// and empty architectures are skipped. A platform may sit at the top level or under Descriptor.
// Text that is not JSON, nesting that is too deep and a non-zero exit each give an empty set.
TEST(ManifestTest, RegistryLinuxArchitectures) {
  struct Case {
    const char* what;
    std::string out;
    int exit;
    std::set<std::string> want;
  } cases[] = {
      {"list with attestation",
       R"({"manifests":[{"platform":{"os":"linux","architecture":"amd64"}},
           {"platform":{"os":"linux","architecture":"arm64"}},
           {"platform":{"os":"unknown","architecture":"unknown"}}]})",
       0, {"amd64", "arm64"}},
      {"case of os and arch",
       R"({"manifests":[{"platform":{"os":"Linux","architecture":"s390x"}},
           {"platform":{"os":"linux","architecture":"AMD64"}}]})",
       0, {"amd64"}},
      {"entries without platform objects",
       R"({"manifests":[{"digest":"x"},"text",5,{"platform":"linux"},
           {"platform":{"os":"linux","architecture":""}},{"platform":{"os":"linux","architecture":"riscv64"}}]})",
       0, {"riscv64"}},
      {"single manifest", R"({"schemaVersion":2,"layers":[]})", 0, {}},
      {"single with platform", R"({"platform":{"os":"linux","architecture":"arm64"}})", 0, {"arm64"}},
      {"platform in Descriptor", R"([{"Descriptor":{"platform":{"os":"linux","architecture":"ppc64le"}}}, 7])", 0,
       {"ppc64le"}},
      {"not JSON", "no such manifest", 0, {}},
      {"nested too deep", kTooDeep, 0, {}},
      {"non-zero exit", manifest_list({"amd64"}), 1, {}},
  };
  for (const auto& c : cases) {
    FakePrograms fakes;
    fakes.add({.args = {"manifest", "inspect", "img"}, .out = c.out, .exit = c.exit});
    EXPECT_EQ(registry_linux_architectures("img"), c.want) << c.what;
  }
  // With no docker on PATH the answer is also an empty set, not an exception.
  FakePrograms none({}, FakePrograms::Path::only_fakes);
  EXPECT_EQ(registry_linux_architectures("img"), std::set<std::string>{});
}

// Builds one entry of verbose output: a linux platform, either under Descriptor or at the entry's
// top level, with the layers under OCIManifest.
std::string verbose_entry(const std::string& arch, const std::string& layers, bool in_descriptor = true) {
  std::string platform = R"({"os":"linux","architecture":")" + arch + R"("})";
  std::string where = in_descriptor ? R"("Descriptor":{"platform":)" + platform + "}" : R"("platform":)" + platform;
  return "{" + where + R"(,"OCIManifest":{"layers":)" + layers + "}}";
}

// In the first case the host's entry has three layers. The sizes 100 plus 50 give 150, and the
// layer without a size adds nothing. A sha256 digest shortens to its first 12 hex digits, a digest
// without the prefix stays whole, and a layer with no digest adds no id.
TEST(ManifestTest, LayerPlanOfTheHostsBuild) {
  std::string host = host_machine_arch(), foreign = foreign_arch();
  std::string digest = "sha256:" + std::string(64, 'a');
  std::string three = R"([{"digest":")" + digest + R"(","size":100},{"digest":"shortdigest"},{"size":50}])";
  struct Case {
    const char* what;
    std::string out;
    std::optional<std::string> arch;
    std::optional<LayerPlan> want;
  } cases[] = {
      {"host entry of a list",
       "[" + verbose_entry(foreign, R"([{"size":1}])") + "," + verbose_entry(host, three) + "]", std::nullopt,
       LayerPlan{3, 150, {"aaaaaaaaaaaa", "shortdigest"}}},
      {"platform at top level", "[" + verbose_entry(host, R"([{"size":7,"digest":"sha256:b"}])", false) + "]",
       std::nullopt, LayerPlan{1, 7, {"b"}}},
      {"single document without platform: fallback",
       R"({"OCIManifest":{"layers":[{"size":5},{"size":6}]}})", "s390x", LayerPlan{2, 11, {}}},
      {"only a foreign build: fallback to the first", "[" + verbose_entry(foreign, R"([{"size":9}])") + "]",
       std::nullopt, LayerPlan{1, 9, {}}},
      {"caller's name only lower-cased", "[" + verbose_entry("amd64", R"([{"size":9}])") + "," +
       verbose_entry("arm64", R"([{"size":8}])") + "]", "ARM64", LayerPlan{1, 8, {}}},
      {"x86_64 never matches amd64", "[" + verbose_entry("arm64", R"([{"size":9}])") + "," +
       verbose_entry("amd64", R"([{"size":8}])") + "]", "x86_64", LayerPlan{1, 9, {}}},
      {"empty layers", "[" + verbose_entry(host, "[]") + "]", std::nullopt, std::nullopt},
      {"layers that are not objects", "[" + verbose_entry(host, R"([1,"x"])") + "]", std::nullopt, std::nullopt},
      {"manifest under another member", R"([{"Descriptor":{"platform":{"os":"linux","architecture":")" + host +
       R"("}},"SchemaV2Manifest":{"layers":[{"size":1}]}}])", std::nullopt, std::nullopt},
      {"size that is not a count", "[" + verbose_entry(host, R"([{"size":"big"}])") + "]", std::nullopt,
       std::nullopt},
      {"not JSON", "error", std::nullopt, std::nullopt},
      {"nested too deep", kTooDeep, std::nullopt, std::nullopt},
  };
  // Without a given name the host's build is chosen. A given name is only lowercased, so x86_64
  // matches no amd64 entry and falls back to the first entry, as a list of only foreign builds
  // does. A document with no platform is used as it is. Empty layers, non-object layers, layers
  // not under OCIManifest, a size that is not a number, non-JSON text and over-deep output all
  // give none.
  for (const auto& c : cases) {
    FakePrograms fakes;
    fakes.add({.args = {"manifest", "inspect", "--verbose", "img"}, .out = c.out});
    EXPECT_EQ(image_layer_plan("img", c.arch), c.want) << c.what;
  }
}

// A list that lacks the host's build is refused, and the message lists its architectures sorted,
// hence the min and max of the foreign name and s390x. A list that has the host's build, a single
// manifest, or unreadable output leaves the choice to Docker. No case adds pull arguments.
TEST(ManifestTest, PullDecision) {
  std::string host = host_machine_arch(), foreign = foreign_arch();
  struct Case {
    std::string out;
    std::optional<std::string> refusal;
  } cases[] = {
      {manifest_list({"s390x", foreign}),
       "img has no " + host + " build. The registry ships: " + std::min(foreign, std::string("s390x")) + ", " +
           std::max(foreign, std::string("s390x")) +
           ". Velmor does not run a foreign architecture, so the pull is refused."},
      {manifest_list({host, foreign}), std::nullopt},
      {R"({"schemaVersion":2})", std::nullopt},  // undetermined: Docker decides
      {kTooDeep, std::nullopt},                  // unreadable: likewise
  };
  for (const auto& c : cases) {
    FakePrograms fakes;
    fakes.add({.args = {"manifest"}, .out = c.out});
    auto d = resolve_pull("img");
    EXPECT_EQ(d.refusal, c.refusal) << c.out.substr(0, 80);
    EXPECT_TRUE(d.extra_args.empty());
  }
  // With docker missing, resolve_pull still answers, and with no refusal.
  FakePrograms none({}, FakePrograms::Path::only_fakes);
  EXPECT_EQ(resolve_pull("img").refusal, std::nullopt);
}

}  // namespace
