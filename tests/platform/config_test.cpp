#include "velmor/platform/config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fixture.hpp"
#include "velmor/support/yaml.hpp"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

class ConfigTest : public platform_test::PlatformTest {
 protected:
  const fs::path config_ = home_.velmor_home() / "config.yaml";
  void write_config(const std::string& text) { std::ofstream(config_) << text; }
};

TEST_F(ConfigTest, ValuesComeBackAsWrittenElseTheDefault) {
  write_config(
      "target_refresh: Keep\n"
      "port: 8100\n"
      "ratio: 1.5\n"
      "enabled: yes\n"
      "nothing:\n"
      "hosts: [a, b]\n");
  struct Case {
    const char* key;
    Value expected;
  } cases[] = {
      {"target_refresh", "Keep"},
      {"port", 8100},
      {"ratio", 1.5},
      {"enabled", true},
      {"nothing", nullptr},  // present without a value: null, not the default
      {"hosts", List{"a", "b"}},
      {"absent", "fallback"},
      {"Target_Refresh", "fallback"},  // keys are matched exactly
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::get_config_value(c.key, "fallback"), c.expected) << c.key;
  }
}

TEST_F(ConfigTest, NoFileOrNoMappingGivesTheDefault) {
  EXPECT_EQ(platform::get_config_value("target_refresh", ""), Value(""));
  for (const char* text : {"", "# only a comment\n", "- a\n- b\n", "just text\n"}) {
    write_config(text);
    EXPECT_EQ(platform::get_config_value("target_refresh", 7), Value(7)) << text;
  }
}

TEST_F(ConfigTest, ErrorsReachTheCaller) {
  write_config("target_refresh: [unclosed\n");
  EXPECT_THROW(platform::get_config_value("target_refresh", ""), yaml::ParseError);
  fs::remove(config_);
  fs::create_directory(config_);  // there, but not readable as a file
  EXPECT_THROW(platform::get_config_value("target_refresh", ""), Error);
}

TEST_F(ConfigTest, HomeAndConfigCanBeReplaced) {
  fs::create_directories(dir_ / "other");
  std::ofstream(dir_ / "other" / "config.yaml") << "target_refresh: ask\n";
  platform::Services s;
  s.velmor_home = [this] { return dir_ / "other"; };
  {
    platform::ScopedServices scope(s);
    EXPECT_EQ(platform::get_config_value("target_refresh", ""), Value("ask"));
  }
  s.get_config_value = [](const std::string& key, const Value&) { return Value("host:" + key); };
  platform::ScopedServices scope(std::move(s));
  EXPECT_EQ(platform::get_config_value("target_refresh", ""), Value("host:target_refresh"));
}

}  // namespace
