// The outside clients and programs the library leans on: unconfigured, they fail clearly;
// installed, they are what the seams hand out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "velmor/platform/geometry_cache.hpp"
#include "velmor/platform/llm.hpp"
#include "velmor/platform/mcp_client.hpp"
#include "velmor/platform/mcp_server.hpp"
#include "velmor/support/errors.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

class ClientsTest : public platform_test::PlatformTest {};

template <typename Call>
std::string runtime_error_of(Call call) {
  try {
    call();
  } catch (const RuntimeError& e) {
    return e.what();
  }
  return "(no RuntimeError)";
}

TEST_F(ClientsTest, UnconfiguredClientsRaiseAClearRuntimeError) {
  EXPECT_THAT(runtime_error_of([] { platform::make_mcp_client(); }),
              ::testing::HasSubstr("No MCP client is configured"));
  EXPECT_THAT(runtime_error_of([] { platform::get_client(); }),
              ::testing::HasSubstr("No language model is configured"));
  EXPECT_FALSE(platform::mcp_client_installed());

  platform::Services s;
  s.mcp_client = [] { return std::unique_ptr<platform::SolverMCPClient>(); };
  s.llm_client = [] { return std::shared_ptr<platform::LLMClient>(); };
  platform::ScopedServices scope(std::move(s));
  EXPECT_TRUE(platform::mcp_client_installed());
  EXPECT_THAT(runtime_error_of([] { platform::make_mcp_client(); }),
              ::testing::HasSubstr("no client"));
  EXPECT_THAT(runtime_error_of([] { platform::get_client(); }), ::testing::HasSubstr("no client"));
}

class RecordingMcpClient : public platform::SolverMCPClient {
 public:
  explicit RecordingMcpClient(std::vector<std::string>* log) : log_(log) {}
  std::optional<Mapping> simulate(const platform::SimulateRequest& r) override {
    log_->push_back("simulate " + r.domain + " " + r.product_name + " " + r.solver);
    return Mapping{{"status", "success"}, {"cd", 0.3}};
  }
  std::optional<Mapping> save_results(const platform::ResultSaveRequest& r) override {
    log_->push_back("results " + r.domain + " " + r.save_target);
    return Mapping{{"status", "ok"}};
  }
  std::optional<Mapping> save_results(const platform::TargetSaveRequest& r) override {
    log_->push_back("targets " + r.domain + " " + r.save_target +
                    (r.only_missing_targets ? " missing-only" : " all"));
    return std::nullopt;
  }

 private:
  std::vector<std::string>* log_;
};

TEST_F(ClientsTest, InstalledMcpClientIsMadeAfreshForEachCaller) {
  std::vector<std::string> log;
  int made = 0;
  platform::Services s;
  s.mcp_client = [&] {
    ++made;
    return std::make_unique<RecordingMcpClient>(&log);
  };
  {
    platform::ScopedServices scope(std::move(s));
    auto client = platform::make_mcp_client();
    EXPECT_EQ(client->simulate({.domain = "aero", .product_name = "sedan", .solver = "aero-rans"}),
              (Mapping{{"status", "success"}, {"cd", 0.3}}));
    client->save_results(platform::ResultSaveRequest{.domain = "aero", .save_target = "prototype"});
    EXPECT_EQ(
        platform::make_mcp_client()->save_results(platform::TargetSaveRequest{.domain = "aero"}),
        std::nullopt);
  }
  EXPECT_EQ(made, 2);
  EXPECT_EQ(log,
            (std::vector<std::string>{"simulate aero sedan aero-rans", "results aero prototype",
                                      "targets aero design_intent missing-only"}));
  EXPECT_THROW(platform::make_mcp_client(), RuntimeError)
      << "the scope put the unconfigured state back";
}

class EchoModel : public platform::LLMClient {
 public:
  explicit EchoModel(platform::LLMConfig config) : config_(std::move(config)) {}
  platform::LLMResponse chat(const List& messages, const List& tools = {}) override {
    return {
        config_.model + "@" + config_.base_url + ": " + messages.back().get("content").as_string(),
        tools.empty() ? std::vector<platform::ToolCall>{}
                      : std::vector<platform::ToolCall>{{"tool", Mapping{}}}};
  }

 private:
  platform::LLMConfig config_;
};

TEST_F(ClientsTest, InstalledModelClientAnswersChats) {
  platform::Services s;
  s.llm_client = [] {
    return std::make_shared<EchoModel>(platform::LLMConfig{"llama3:8b", "http://127.0.0.1:11434"});
  };
  platform::ScopedServices scope(std::move(s));
  auto client = platform::get_client();
  platform::LLMResponse answer = client->chat(List{Mapping{{"role", "user"}, {"content", "hi"}}});
  EXPECT_EQ(answer.content, "llama3:8b@http://127.0.0.1:11434: hi");
  EXPECT_TRUE(answer.tool_calls.empty());
}

TEST_F(ClientsTest, McpServerCommandAndGeometryResolver) {
  EXPECT_EQ(
      platform::mcp_server_command(8100, "127.0.0.1"),
      (std::vector<std::string>{"velmor-mcp-server", "--port", "8100", "--host", "127.0.0.1"}));
  const fs::path product = home_.products_dir();
  platform::resolve_product_geometry(product);  // the default does nothing
  EXPECT_TRUE(fs::is_empty(product));

  std::vector<fs::path> resolved;
  platform::Services s;
  s.mcp_server_program = [] { return std::string("/opt/velmor/bin/server"); };
  s.resolve_product_geometry = [&](const fs::path& d) { resolved.push_back(d); };
  platform::ScopedServices scope(std::move(s));
  EXPECT_EQ(platform::mcp_server_command(9000, "0.0.0.0")[0], "/opt/velmor/bin/server");
  platform::resolve_product_geometry(product);
  EXPECT_EQ(resolved, std::vector<fs::path>{product});
}

}  // namespace
