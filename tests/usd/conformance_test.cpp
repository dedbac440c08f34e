// OpenUSD 24.08's own answers (tests/usd/conformance, see its README): every good layer read
// and written again gives OpenUSD's bytes, which are a fixed point; every bad layer is refused
// with an error that names the line OpenUSD names; every stack composes, through the
// usda_probe tool, to what OpenUSD's probe printed, with its exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/testkit.hpp"
#include "velmor/support/files.hpp"
#include "velmor/support/process.hpp"
#include "velmor/usd/layer.hpp"

namespace velmor::usd {
namespace {

namespace fs = std::filesystem;

fs::path layers_dir(const std::string& kind) { return fs::path(testkit::conformance_dir()) / "layers" / kind; }

// The NAME of every NAME.usda in a directory (expected outputs excluded), sorted.
std::vector<std::string> layer_names(const std::string& kind) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(layers_dir(kind))) {
    std::string file = entry.path().filename().string();
    if (entry.path().extension() != ".usda" || file.ends_with(".expected.usda")) continue;
    names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Reads `text` into a fresh layer and writes it again.
std::string round_trip(const std::string& text) {
  auto layer = Layer::CreateAnonymous();
  layer->ImportFromString(text);
  return layer->ExportToString();
}

class GoodLayer : public testing::TestWithParam<std::string> {};

TEST_P(GoodLayer, WritesWhatOpenUsdWritesAndIsAFixedPoint) {
  fs::path dir = layers_dir("good");
  std::string expected = files::read(dir / (GetParam() + ".expected.usda"));
  auto layer = Layer::FindOrOpen((dir / (GetParam() + ".usda")).string());
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->ExportToString(), expected);
  EXPECT_EQ(round_trip(expected), expected);
}

INSTANTIATE_TEST_SUITE_P(Conformance, GoodLayer, testing::ValuesIn(layer_names("good")), test_name);

class BadLayer : public testing::TestWithParam<std::string> {};

TEST_P(BadLayer, IsRefusedWithTheLine) {
  fs::path dir = layers_dir("bad");
  std::string openusd = files::read(dir / (GetParam() + ".error.txt"));
  // OpenUSD names the line of its first error; a file with no line at all (the empty file)
  // is reported at line 1.
  std::size_t at = openusd.find("on line ");
  std::string line = at == std::string::npos ? "1" : openusd.substr(at + 8, openusd.find_first_not_of("0123456789", at + 8) - at - 8);
  try {
    Layer::FindOrOpen((dir / (GetParam() + ".usda")).string());
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(": line " + line + ": "), std::string::npos)
        << e.what() << "\nOpenUSD: " << openusd;
  }
}

INSTANTIATE_TEST_SUITE_P(Conformance, BadLayer, testing::ValuesIn(layer_names("bad")), test_name);

std::vector<std::string> stack_cases() {
  std::vector<std::string> cases;
  for (const auto& entry : fs::directory_iterator(fs::path(testkit::conformance_dir()) / "stacks")) {
    cases.push_back(entry.path().filename().string());
  }
  std::sort(cases.begin(), cases.end());
  return cases;
}

std::string without_final_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class Stack : public testing::TestWithParam<std::string> {};

TEST_P(Stack, ComposesAsOpenUsdDoes) {
  fs::path dir = fs::path(testkit::conformance_dir()) / "stacks" / GetParam();
  std::string root = without_final_newlines(files::read(dir / "ROOT"));
  std::string expected = files::read(dir / "expected.compose.txt");
  for (std::size_t at; (at = expected.find("{CASE}")) != std::string::npos;) expected.replace(at, 6, dir.string());
  int expected_status = std::stoi(files::read(dir / "expected.rc"));

  auto run = process::run({testkit::tool_path("usda_probe"), "compose", "--source", (dir / root).string()},
                          {.timeout = std::chrono::seconds(60)});
  ASSERT_EQ(run.outcome, process::Outcome::completed) << run.err;
  EXPECT_EQ(run.out, expected) << run.err;
  EXPECT_EQ(run.returncode, expected_status) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Conformance, Stack, testing::ValuesIn(stack_cases()), test_name);

}  // namespace
}  // namespace velmor::usd
