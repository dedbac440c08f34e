#pragma once
// What the platform tests share: a private home and workspace (testkit::TempHome) whose
// environment a test may change, the current directory put back, and the services reset.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_home.hpp"
#include "velmor/platform/services.hpp"

namespace velmor::platform_test {

class PlatformTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    platform::install({});
  }

  // Sets the variable, or unsets it for std::nullopt, until the test ends.
  void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      home_.env().set(name, *value);
    else
      home_.env().unset(name);
  }

  testkit::TempHome home_;
  const std::filesystem::path dir_ = home_.root();

 private:
  const std::filesystem::path cwd_ = std::filesystem::current_path();
};

}  // namespace velmor::platform_test
