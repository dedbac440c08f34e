// Hostile input for the .usda reader: random mutations of the conformance layers and of path
// expressions, for a bounded time, and a few pathological shapes. The reader must answer every
// input with a layer or a usd::Error (never a crash, a hang or a sanitizer report), and whatever
// it accepts must write out as text that reads back to the same text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <span>

#include "support/testkit.hpp"
#include "velmor/support/files.hpp"
#include "velmor/usd/layer.hpp"
#include "velmor/usd/path_expression.hpp"

namespace velmor::usd {
namespace {

namespace fs = std::filesystem;

// Path expressions near the edges of what reads: property parts, climbs to the root, globs.
constexpr const char* kExpressions[] = {
    "//foo ../anim//*bar", "/abs/path ./rel", ".a//", ".m/x*", ".*/anim", "../...L", "../../..", "..//.x",
    "x//{isa:Mesh}.points", "~(a+/b)&c - %_", "../x.*", "/A/[bc]*//", "%/Other:name", "//*.points", ".",
    "a.b:c", "/A{v=x}B"};

std::vector<std::string> seeds() {
  std::vector<std::string> texts;
  for (const char* kind : {"good", "bad"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(testkit::conformance_dir()) / "layers" / kind)) {
      if (entry.path().extension() == ".usda") texts.push_back(files::read(entry.path()));
    }
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

// A layer that holds each of kExpressions in an attribute of /A/B.
std::string expression_layer() {
  std::string text = "#usda 1.0\n\ndef \"A\"\n{\n    def \"B\"\n    {\n";
  for (std::size_t i = 0; i < std::size(kExpressions); ++i) {
    text += "        pathExpression e" + std::to_string(i) + " = \"" + kExpressions[i] + "\"\n";
  }
  return text + "    }\n}\n";
}

// Reads `text`; when it reads, checks that the written form is a fixed point of the reader
// and writer. Returns whether it read.
bool read_and_check(const std::string& text) {
  auto layer = Layer::CreateAnonymous();
  try {
    layer->ImportFromString(text);
  } catch (const Error&) {
    return false;
  }
  std::string written = layer->ExportToString();
  auto again = Layer::CreateAnonymous();
  try {
    again->ImportFromString(written);
  } catch (const Error& e) {
    ADD_FAILURE() << "written text does not read back: " << e.what() << "\n--- input\n" << text
                  << "\n--- written\n" << written;
    return true;
  }
  EXPECT_EQ(again->ExportToString(), written) << "--- input\n" << text;
  return true;
}

class Mutator {
 public:
  // Inserts characters of `syntax` and whole `words` among other edits.
  Mutator(std::uint64_t seed, std::string_view syntax, std::span<const char* const> words)
      : rng_(seed), syntax_(syntax), words_(words) {}

  std::string Mutate(std::string text, const std::vector<std::string>& others) {
    int edits = 1 + static_cast<int>(Pick(4));
    for (int i = 0; i < edits; ++i) {
      std::size_t at = text.empty() ? 0 : Pick(text.size());
      switch (Pick(7)) {
        case 0: if (!text.empty()) text[at] = static_cast<char>(Pick(256)); break;
        case 1: text.insert(at, 1, syntax_[Pick(syntax_.size())]); break;
        case 2: text.erase(at, 1 + Pick(16)); break;
        case 3: {  // duplicate a slice
          std::size_t len = std::min<std::size_t>(1 + Pick(64), text.size() - at);
          text.insert(at, text.substr(at, len));
          break;
        }
        case 4: {  // splice in a slice of another layer
          const std::string& other = others[Pick(others.size())];
          if (other.empty()) break;
          std::size_t from = Pick(other.size());
          text.insert(at, other.substr(from, 1 + Pick(128)));
          break;
        }
        case 5: text.resize(at); break;
        case 6: text.insert(at, words_[Pick(words_.size())]); break;
      }
    }
    return text;
  }

 private:
  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::mt19937_64 rng_;
  std::string_view syntax_;
  std::span<const char* const> words_;
};

constexpr std::string_view kLayerSyntax = "{}[]()<>@\"'\\#:;,=.-\n\t 0e9";
constexpr const char* kLayerWords[] = {
    "None", "def ", "over ", "class ", "rel ", "custom ", "uniform ", "add ", "reorder ", "\"\"\"",
    "@@@", "variantSet \"v\" = {", "dictionary d = {", "double[] ", "matrix4d ", "inf", "-inf", "nan",
    ".timeSamples = {", ".connect = ", "(offset = 1; scale = 2)", "\xc3\xa9", "\xff", "1e999",
    "18446744073709551616", "${X}", "</a{v=x}b>", "<../..>", "'''"};

TEST(Fuzz, MutatedConformanceLayersReadOrFailCleanly) {
  auto texts = seeds();
  texts.push_back(expression_layer());
  ASSERT_FALSE(texts.empty());
  Mutator mutator(20260419, kLayerSyntax, kLayerWords);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t runs = 0, accepted = 0;
  while (std::chrono::steady_clock::now() < deadline && runs < 200000) {
    const std::string& seed = texts[runs % texts.size()];
    if (seed.size() > 20000) {  // keep each run short so that many run
      ++runs;
      continue;
    }
    accepted += read_and_check(mutator.Mutate(seed, texts)) ? 1 : 0;
    ++runs;
    if (HasFailure()) break;
  }
  EXPECT_GT(runs, 500u);
  RecordProperty("runs", std::to_string(runs));
  RecordProperty("accepted", std::to_string(accepted));
}

// An expression that reads is written absolute; reading that text again must give it back.
TEST(Fuzz, MutatedPathExpressionsReadBackAsTheyAreWritten) {
  EXPECT_TRUE(read_and_check(expression_layer()));
  const std::vector<std::string> texts(std::begin(kExpressions), std::end(kExpressions));
  const Path anchors[] = {Path("/A"), Path("/A/B"), Path("/A/B/C")};
  constexpr const char* kWords[] = {"..", "../", "//", ".x", "{isa:Mesh}", "[ab]", "%_", " + ", "\xc3\xa9"};
  Mutator mutator(20261215, "/.*?[]{}()~+&-% ab:1_", kWords);
  std::size_t accepted = 0;
  auto check = [&](const std::string& text, const Path& anchor) {
    const std::optional<std::string> written = AnchorPathExpression(text, anchor);
    if (!written) return;
    ++accepted;
    EXPECT_EQ(AnchorPathExpression(*written, anchor), written) << "read \"" << text << "\" at " << anchor.GetString();
  };
  for (const std::string& text : texts) {
    for (const Path& anchor : anchors) check(text, anchor);
  }
  for (std::size_t run = 0; run < 200000 && !HasFailure(); ++run) {
    check(mutator.Mutate(texts[run % texts.size()], texts), anchors[run % std::size(anchors)]);
  }
  EXPECT_GT(accepted, 1000u);
  RecordProperty("accepted", std::to_string(accepted));
}

TEST(Fuzz, PathologicalShapesAreRefusedWithoutExhaustingTheStack) {
  const std::string deep = std::string(100000, '[');
  const std::vector<std::string> inputs = {
      "#usda 1.0\n(\n    x = " + deep + "\n)\n",
      "#usda 1.0\n(\n    customData = " + std::string(100000, '{') + "\n)\n",
      "#usda 1.0\n" + [] {
        std::string prims;
        for (int i = 0; i < 5000; ++i) prims += "def \"p\" {\n";
        return prims;
      }(),
      "#usda 1.0\ndef \"a\" {\n    double3 x = " + std::string(50000, '(') + "\n}\n",
      "#usda 1.0\n(\n    \"\"\"" + std::string(100000, 'x'),
      "#usda 1.0\ndef \"a\" {\n    int[] x = [" + std::string(100000, '-') + "]\n}\n",
      std::string("#usda 1.0\n\0\0\0", 13),
      "#usda 1.0\n(\n    doc = \"\xff\xfe\"\n)\n",
      "#usda 1.0",
      "#usda 1.0\n@@@",
      "#usda 1.0\ndef \"a\" (\n    references = @@@x\\@@@@@@</p>\n)\n{\n}\n",
  };
  for (const std::string& input : inputs) read_and_check(input);
}

}  // namespace
}  // namespace velmor::usd
