/*
 * Tests the server settings record, which is built from environment variables, the user's
 * config.yaml and defaults, and which server_config() caches until cache_clear() is called. The
 * fixture works inside a TempHome with VELMOR_ROOT and VELMOR_PRODUCTS_DIR unset, and it clears
 * the cache before and after each test, so every test begins with a fresh build. Most cases call
 * ServerConfig::build() directly to bypass the cache. The cache tests go through server_config()
 * and compare the shared pointers it returns. Unparsable variables are expected to raise
 * ValueError, and given values outside their bounds to raise ValidationError.
 */
#include "velmor/core/server_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace velmor;
namespace sc = velmor::server_config;

namespace {

using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TempHome points VELMOR_ROOT and VELMOR_PRODUCTS_DIR at itself; the defaults need them unset.
    home_.env().unset("VELMOR_ROOT");
    home_.env().unset("VELMOR_PRODUCTS_DIR");
    // server_config() keeps its record across tests, so without this clear a record built under an
    // earlier test's environment would be returned here.
    sc::server_config.cache_clear();
  }
  void TearDown() override { sc::server_config.cache_clear(); }

  // Applies the pairs in order through the home's environment: a value sets the variable and
  // nullopt unsets it, so a later pair for the same name wins.
  void set(const Vars& vars) {
    for (const auto& [name, value] : vars) {
      if (value)
        home_.env().set(name, *value);
      else
        home_.env().unset(name);
    }
  }
  // Replaces config.yaml on each call; the stream is a temporary, so the file is flushed and
  // closed before the next statement reads it.
  void write_config(const std::string& text) { std::ofstream(home_.velmor_home() / "config.yaml") << text; }

  testkit::TempHome home_;
};

TEST_F(ServerConfigTest, DefaultsWithNothingSet) {
  auto c = sc::server_config();
  const fs::path logs = home_.velmor_home() / "logs";
  EXPECT_EQ(c->port, 8100);
  EXPECT_EQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->log_dir, logs);
  EXPECT_EQ(c->work_root, home_.velmor_home() / "work");
  // VELMOR_ROOT is unset in SetUp, so the default products folder comes from the canonical current
  // directory.
  EXPECT_EQ(c->products_dir, fs::canonical(fs::current_path()) / "products");
  EXPECT_EQ(c->stall_timeout, 600);
  EXPECT_EQ(c->cpu_idle_threshold, 1.0);
  EXPECT_EQ(c->max_run_seconds, 43200);
  EXPECT_EQ(c->circuit_breaker_failure_threshold, 3);
  EXPECT_EQ(c->circuit_breaker_reset_seconds, 300);
  EXPECT_EQ(c->target_refresh, "auto");
  EXPECT_EQ(c->dispatch_log(), logs / "dispatch.jsonl");
  EXPECT_EQ(c->server_log(), logs / "mcp-server.log");
  EXPECT_FALSE(fs::exists(logs));  // named, never created
  EXPECT_EQ(sc::kDescription, "MCP server configuration \u2014 all paths and thresholds in one place.");
}

// Each case sets its variables in its own EnvGuard scope. The cases show several rules: an empty
// MCP port or host falls back to the GATEWAY name; numbers are trimmed and accept a sign and
// underscores; the host is kept untrimmed; target_refresh is trimmed and lowercased.
TEST_F(ServerConfigTest, VariablesAsRead) {
  struct Case {
    Vars vars;
    std::function<void(const sc::ServerConfig&)> check;
  } cases[] = {
      {{{"VELMOR_MCP_PORT", ""}, {"VELMOR_GATEWAY_PORT", "9000"}}, [](auto& c) { EXPECT_EQ(c.port, 9000); }},
      {{{"VELMOR_MCP_PORT", "8300"}, {"VELMOR_GATEWAY_PORT", "9000"}}, [](auto& c) { EXPECT_EQ(c.port, 8300); }},
      {{{"VELMOR_MCP_PORT", " 8200\t"}}, [](auto& c) { EXPECT_EQ(c.port, 8200); }},
      {{{"VELMOR_MCP_PORT", "-1_000"}}, [](auto& c) { EXPECT_EQ(c.port, -1000); }},  // read, never checked
      {{{"VELMOR_MCP_HOST", " 0.0.0.0 "}}, [](auto& c) { EXPECT_EQ(c.host, " 0.0.0.0 "); }},
      {{{"VELMOR_MCP_HOST", ""}, {"VELMOR_GATEWAY_HOST", "::1"}}, [](auto& c) { EXPECT_EQ(c.host, "::1"); }},
      {{{"VELMOR_STALL_TIMEOUT", "0"}}, [](auto& c) { EXPECT_EQ(c.stall_timeout, 0); }},  // bounds not applied
      {{{"VELMOR_CPU_IDLE_THRESHOLD", " 250 "}}, [](auto& c) { EXPECT_EQ(c.cpu_idle_threshold, 250.0); }},
      {{{"VELMOR_MAX_RUN_SECONDS", "+7"}, {"VELMOR_CIRCUIT_BREAKER_FAILURES", "\u0665"},
        {"VELMOR_CIRCUIT_BREAKER_RESET_S", "12"}},
       [](auto& c) {
         EXPECT_EQ(c.max_run_seconds, 7);
         EXPECT_EQ(c.circuit_breaker_failure_threshold, 5);  // digits of any script
         EXPECT_EQ(c.circuit_breaker_reset_seconds, 12);
       }},
      {{{"VELMOR_LOG_DIR", ""}, {"VELMOR_WORK_ROOT", "~/w"}},
       [](auto& c) {
         // An empty VELMOR_LOG_DIR gives an empty path rather than the default, so dispatch_log()
         // shrinks to the bare file name.
         EXPECT_EQ(c.log_dir, fs::path());
         EXPECT_EQ(c.dispatch_log(), fs::path("dispatch.jsonl"));
         EXPECT_EQ(c.work_root, fs::path("~/w"));  // taken literally
       }},
      {{{"VELMOR_PRODUCTS_DIR", "rel/p"}, {"VELMOR_ROOT", "/abs"}},
       [](auto& c) { EXPECT_EQ(c.products_dir, fs::path("rel/p")); }},
      {{{"VELMOR_PRODUCTS_DIR", ""}, {"VELMOR_ROOT", "/abs/root"}},
       [](auto& c) { EXPECT_EQ(c.products_dir, fs::path("/abs/root/products")); }},
      {{{"VELMOR_TARGET_REFRESH", "  Keep \n"}}, [](auto& c) { EXPECT_EQ(c.target_refresh, "keep"); }},
      {{{"VELMOR_TARGET_REFRESH", "ASK"}}, [](auto& c) { EXPECT_EQ(c.target_refresh, "ask"); }},
      {{{"VELMOR_TARGET_REFRESH", "   "}}, [](auto& c) { EXPECT_EQ(c.target_refresh, ""); }},
      {{{"VELMOR_TARGET_REFRESH", "Sometimes"}}, [](auto& c) { EXPECT_EQ(c.target_refresh, "sometimes"); }},
  };
  // A configuration value that the variable must hide whenever it is set and not empty.
  write_config("target_refresh: never-read\n");
  // Every pair in these cases carries a value, because both the loop below and the trace
  // dereference it.
  for (const auto& c : cases) {
    testkit::EnvGuard scope;
    for (const auto& [name, value] : c.vars) scope.set(name, *value);
    SCOPED_TRACE(c.vars.front().first + "=" + *c.vars.front().second);
    // build() is used instead of server_config(), so a record cached by one case cannot answer for
    // the next.
    c.check(sc::ServerConfig::build());
  }
}

// With the variable empty, resolve_target_refresh() reads target_refresh from config.yaml. A
// string is lowercased, true becomes "true", 2.50 becomes "2.5" and a list is rendered as "['a']".
// Zero, an empty list, a blank string, a missing key or a missing file all give "auto".
TEST_F(ServerConfigTest, TargetRefreshFromTheUserConfiguration) {
  struct Case {
    std::optional<std::string> config;
    std::string want;
  } cases[] = {
      {"target_refresh: Keep\n", "keep"},  {std::nullopt, "auto"},         {"target_refresh: true\n", "true"},
      {"target_refresh: 0\n", "auto"},     {"target_refresh: []\n", "auto"}, {"target_refresh: ' '\n", "auto"},
      {"target_refresh: 2.50\n", "2.5"},   {"target_refresh: [A]\n", "['a']"}, {"other: ask\n", "auto"},
  };
  set({{"VELMOR_TARGET_REFRESH", ""}});  // empty: the configuration is asked
  for (const auto& c : cases) {
    // Removed first so that a case without a file does not see the previous case's configuration.
    fs::remove(home_.velmor_home() / "config.yaml");
    if (c.config) write_config(*c.config);
    EXPECT_EQ(sc::resolve_target_refresh(), c.want) << c.config.value_or("(no file)");
  }
  write_config("target_refresh: [unclosed\n");
  // Unclosed YAML makes the build fail, and the configuration's Error passes through
  // server_config() unchanged.
  EXPECT_THROW(sc::server_config(), Error);  // the configuration's error reaches the caller
}

// Words, fractions, hex and a number too large for the field must all fail for every integer
// variable.
TEST_F(ServerConfigTest, UnreadableNumbersFailAndStoreNothing) {
  for (const char* name : {"VELMOR_MCP_PORT", "VELMOR_STALL_TIMEOUT", "VELMOR_CPU_IDLE_THRESHOLD",
                           "VELMOR_MAX_RUN_SECONDS", "VELMOR_CIRCUIT_BREAKER_FAILURES", "VELMOR_CIRCUIT_BREAKER_RESET_S"}) {
    for (const char* bad : {"eight", "1.5", "0x10", "99999999999999999999"}) {
      // For the floating CPU threshold only "eight" is tried, since 1.5 is a value that field can
      // hold.
      if (std::string(name) == "VELMOR_CPU_IDLE_THRESHOLD" && std::string(bad) != "eight") continue;
      testkit::EnvGuard scope;
      scope.set(name, bad);
      EXPECT_THROW(sc::server_config(), ValueError) << name << "=" << bad;
    }
  }
  // Empty counts as unset only where a legacy name exists.
  for (const char* name : {"VELMOR_STALL_TIMEOUT", "VELMOR_CPU_IDLE_THRESHOLD", "VELMOR_MAX_RUN_SECONDS"}) {
    testkit::EnvGuard scope;
    scope.set(name, "");
    EXPECT_THROW(sc::server_config(), ValueError) << name;
  }
  set({{"VELMOR_MCP_PORT", "word"}});
  // The message must name the field, here port, so that the bad variable can be traced from the
  // error alone.
  try {
    sc::server_config();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("port"), std::string::npos) << e.what();
  }
  set({{"VELMOR_MCP_PORT", "8101"}});  // corrected: read again without a cache clear
  // The failed build stored nothing in the cache, so this call builds again and sees 8101.
  EXPECT_EQ(sc::server_config()->port, 8101);
}

TEST_F(ServerConfigTest, GivenValuesAreCheckedAgainstTheirBounds) {
  struct Case {
    sc::Given given;
    const char* field;  // nullptr: accepted
  } cases[] = {
      {{.stall_timeout = 0}, "stall_timeout"},
      {{.stall_timeout = 1}, nullptr},
      {{.cpu_idle_threshold = -0.5}, "cpu_idle_threshold"},
      {{.cpu_idle_threshold = 100.0}, nullptr},
      {{.cpu_idle_threshold = 100.5}, "cpu_idle_threshold"},
      {{.cpu_idle_threshold = std::nan("")}, "cpu_idle_threshold"},
      {{.max_run_seconds = -3}, "max_run_seconds"},
      {{.circuit_breaker_failure_threshold = 0}, "circuit_breaker_failure_threshold"},
      {{.circuit_breaker_reset_seconds = 0}, "circuit_breaker_reset_seconds"},
      {{.port = -5, .host = ""}, nullptr},  // no bounds
  };
  for (const auto& c : cases) {
    // A null field marks a case that must build without error.
    if (!c.field) {
      EXPECT_NO_THROW(sc::ServerConfig::build(c.given));
      continue;
    }
    try {
      sc::ServerConfig::build(c.given);
      ADD_FAILURE() << c.field << " accepted";
    } catch (const sc::ValidationError& e) {
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
  set({{"VELMOR_MCP_PORT", "8123"}});
  // Fields left out of Given come from the environment, as port 8123 shows, and a given
  // target_refresh is not lowercased the way the variable is.
  sc::ServerConfig c = sc::ServerConfig::build({.stall_timeout = 30, .target_refresh = "Keep"});
  EXPECT_EQ(c.stall_timeout, 30);
  EXPECT_EQ(c.target_refresh, "Keep");  // given values are stored as given
  EXPECT_EQ(c.port, 8123);              // the rest from the environment
}

// Changes to the variables after the first call have no effect until cache_clear(). After the
// clear, the new record has port 8200 and a log folder under the new VELMOR_HOME.
TEST_F(ServerConfigTest, OneRecordUntilTheCacheIsCleared) {
  auto first = sc::server_config();
  set({{"VELMOR_MCP_PORT", "8200"}, {"VELMOR_HOME", (home_.root() / "elsewhere").string()}});
  // Equal shared pointers: the very same record is handed out again, not a rebuilt copy.
  EXPECT_EQ(sc::server_config(), first);
  EXPECT_EQ(sc::server_config()->port, 8100);
  sc::server_config.cache_clear();
  auto second = sc::server_config();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->port, 8200);
  EXPECT_EQ(second->log_dir, home_.root() / "elsewhere" / "logs");  // the home is read at each build
}

// Eight threads each fetch the record 200 times and clear the cache every 50 fetches. The last
// record each thread holds must be non-null and carry the default port.
TEST_F(ServerConfigTest, ThreadsShareOneRecord) {
  std::vector<std::shared_ptr<const sc::ServerConfig>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] {
      for (int i = 0; i < 200; ++i) {
        slot = sc::server_config();
        if (i % 50 == 0) sc::server_config.cache_clear();
      }
      slot = sc::server_config();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s->port, 8100);
}

}  // namespace
