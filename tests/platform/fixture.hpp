#pragma once
// What the platform tests share: environment variables set for one test and put back after,
// a temporary directory removed after, and services installed for one test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "velmor/platform/services.hpp"

namespace velmor::platform_test {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmor-platform-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    dir_ = std::filesystem::canonical(dir_);
    cwd_ = std::filesystem::current_path();
    for (const char* name : {"VELMOR_HOME", "VELMOR_ROOT", "VELMOR_PRODUCTS_DIR", "HOME"})
      unset(name);
  }

  void TearDown() override {
    std::filesystem::current_path(cwd_);
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    platform::install({});
    std::filesystem::remove_all(dir_);
  }

  // Sets (or, with std::nullopt, unsets) a variable until the test ends.
  void set_env(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  void unset(const std::string& name) { set_env(name, std::nullopt); }

  std::filesystem::path dir_;

 private:
  std::filesystem::path cwd_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velmor::platform_test
